/*
 * Makes the short texts and colours that show a state: mark names, server names and the lines
 * about the session and connection. Sentences are translated first and then filled in, so a
 * translation keeps its placeholders in the text.
 */
#include "desktop/state_view.h"

#include <ctime>

#include "desktop/i18n.h"

namespace pelmar::desktop {

namespace {

struct MarkLook {
  std::string_view name;
  std::string_view colour;
};

// N_ leaves the names untranslated here; markLabel translates them, while markName returns them as
// they stand.
MarkLook look(Mark mark) {
  switch (mark) {
    case Mark::kGreen:
      return {N_("green"), "#2e7d32"};
    case Mark::kAmber:
      return {N_("amber"), "#f9a825"};
    case Mark::kRed:
      return {N_("red"), "#c62828"};
    case Mark::kGrey:
      break;
  }
  return {N_("grey"), "#8a8a8a"};
}

}  // namespace

std::string_view markName(Mark mark) {
  return look(mark).name;
}
std::string markLabel(Mark mark) {
  return fill(_("State mark {}"), {_(look(mark).name.data())});
}

std::string_view markColour(Mark mark) {
  return look(mark).colour;
}

std::string serverName(const std::vector<AgentServer>& servers, std::string_view id) {
  for (const auto& s : servers) {
    // An entry with an empty name is passed over, so the ID is shown instead.
    if (s.ID == id && !s.Name.empty()) return s.Name;
  }
  return std::string(id);
}

std::string fill(std::string_view text, std::initializer_list<std::string_view> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < text.size(); ++i) {
    // Arguments go in from left to right: "{} until {}" with "ann" and "14:05" gives "ann until
    // 14:05". Inserted text is not scanned again, and a placeholder beyond the last argument stays
    // as "{}".
    if (text[i] == '{' && i + 1 < text.size() && text[i + 1] == '}' && next != args.end()) {
      out += *next++;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

namespace {

std::string hourMinute(WallTime at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  ::localtime_r(&t, &local);
  char hhmm[16];
  std::strftime(hhmm, sizeof hhmm, "%H:%M", &local);
  return hhmm;
}

}  // namespace

std::string sessionLine(std::string_view username, WallTime expiresAt) {
  // The temporary string from hourMinute lives until fill returns, so viewing it is enough.
  return fill(_("Signed in as {} until {}"), {username, hourMinute(expiresAt)});
}

std::string connectedSinceLine(WallTime since) {
  return fill(_("Connected since {}"), {hourMinute(since)});
}

}  // namespace pelmar::desktop
