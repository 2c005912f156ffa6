#include "profile_fixtures.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace pelmar::testing {

const pki::Authority& testCA() {
  static const pki::Authority ca = [] {
    auto made = pki::Authority::create();
    if (!made) throw std::runtime_error(made.error().text());
    return *made;
  }();
  return ca;
}

std::string issueProfile(const pki::DeviceFaults& faults, const pki::Authority& ca) {
  auto profile = ca.issueProfile({.Remote = std::string(kRemote),
                                  .Port = kPort,
                                  .ServerName = std::string(kServerName),
                                  .DeviceID = 7,
                                  .Faults = faults});
  if (!profile) throw std::runtime_error(profile.error().text());
  return *profile;
}

const std::string& goodProfile() {
  static const std::string profile = issueProfile();
  return profile;
}

std::string withLine(std::string_view profile, int n, std::string_view text) {
  size_t start = 0;
  for (int i = 1; i < n; ++i)
    start = profile.find('\n', start) + 1;
  size_t end = profile.find('\n', start);
  std::string out(profile.substr(0, start));
  out += text;
  if (end != std::string_view::npos) out += profile.substr(end);
  return out;
}

std::string insertAfter(std::string_view profile, std::string_view marker, std::string_view text) {
  size_t at = profile.find(marker);
  if (at == std::string_view::npos) throw std::runtime_error("marker not found: " + std::string(marker));
  at += marker.size();
  return std::string(profile.substr(0, at)) + std::string(text) + std::string(profile.substr(at));
}

std::string replaceFirst(std::string_view profile, std::string_view from, std::string_view to) {
  size_t at = profile.find(from);
  if (at == std::string_view::npos) throw std::runtime_error("text not found: " + std::string(from));
  return std::string(profile.substr(0, at)) + std::string(to) + std::string(profile.substr(at + from.size()));
}

}  // namespace pelmar::testing
