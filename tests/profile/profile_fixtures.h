#pragma once

// Profiles for the profile-check tests, made by the development PKI.

#include <cstdint>
#include <string>
#include <string_view>

#include "pki.h"

namespace pelmar::testing {

inline constexpr std::string_view kRemote = "vpn.example.net";
inline constexpr int kPort = 1194;
inline constexpr std::string_view kServerName = "vpn1.example.net";

// The CA every profile here is issued by (made once per test program).
const pki::Authority& testCA();
// A profile for device-7 with the given faults, from the given CA.
std::string issueProfile(const pki::DeviceFaults& faults = {}, const pki::Authority& ca = testCA());
// A sound profile (made once per test program).
const std::string& goodProfile();

// The profile with its 1-based line n replaced by text.
std::string withLine(std::string_view profile, int n, std::string_view text);
// The profile with text inserted right after the first occurrence of marker.
std::string insertAfter(std::string_view profile, std::string_view marker, std::string_view text);
// The profile with the first occurrence of from replaced by to.
std::string replaceFirst(std::string_view profile, std::string_view from, std::string_view to);

}  // namespace pelmar::testing
