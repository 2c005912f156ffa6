#include "ops/progress.h"

namespace pelmar {

namespace {

// Carriage return, then "erase to the end of the line".
constexpr std::string_view kEraseLine = "\r\x1b[K";

class NoProgress final : public Progress {
 public:
  void step(std::string_view) override {}
  void clear() override {}
};

}  // namespace

Progress& noProgress() {
  static NoProgress none;
  return none;
}

void TerminalProgress::step(std::string_view text) {
  terminal_ << kEraseLine << text << '\r' << std::flush;
  shown_ = true;
}

void TerminalProgress::clear() {
  if (!shown_) return;
  terminal_ << kEraseLine << std::flush;
  shown_ = false;
}

}  // namespace pelmar
