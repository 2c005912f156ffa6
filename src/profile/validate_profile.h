#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"
#include "base/time.h"

namespace pelmar {

// The largest profile any part of the system accepts or reads.
inline constexpr size_t kMaxProfileSize = 131072;

// What a profile that passed validateProfile says, read in that one pass;
// only that check makes one.
struct CheckedProfile {
  std::string Remote;  // the remote line's host
  int Port = 0;        // the remote line's port
  std::string ServerName;
  // The device line's number; 0 when its digits are not the canonical form of
  // a positive 64-bit number (a leading zero, too many), so that it equals no
  // device's number.
  std::int64_t DeviceID = 0;
  // SHA-256 of the CA certificate's DER, hex; empty when a "</ca>" inside a
  // line ahead of the certificate hides it from the trust match.
  std::string CAFingerprint;
  // The DER bytes of the three blocks.
  Secret CA;
  Secret Cert;
  Secret Key;

 private:
  CheckedProfile() = default;
  friend Result<CheckedProfile> validateProfile(std::string_view data, Time now);
};

// Checks that a profile has the one fixed client template (sixteen header lines,
// then "<ca>", "<cert>" and "<key>" PEM blocks and nothing else) and that its
// key material belongs together: the SEC 1 key is the device certificate's,
// the certificate names the device line's device, and it chains to the
// profile's own CA for client authentication at `now`. Every failure is one
// fixed text, the first check that fails.
//
// Beyond the template, it refuses what would make OpenVPN read other lines
// than the ones checked here: NUL bytes, lines of 255 bytes or more (OpenVPN
// splits them), and block content lines that begin with "</" after leading
// white space (OpenVPN would end the block there).
Result<CheckedProfile> validateProfile(std::string_view data, Time now);

}  // namespace pelmar
