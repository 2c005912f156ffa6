#pragma once

#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"

namespace pelmar {

// The parts of an absolute URL that the origin rules look at.
struct ParsedURL {
  std::string scheme;  // lower-cased
  bool hasUserinfo = false;
  std::string host;  // host and optional ":port", as written
  std::string path;
  bool hasQuery = false;
  bool hasFragment = false;

  // The host without its port; an IPv6 literal loses its brackets.
  std::string hostname() const;
  // scheme "://" host path, with the query and fragment markers left out.
  std::string recompose() const;
};

// Parses scheme://[userinfo@]host[:port][/path][?query][#fragment].
Result<ParsedURL> parseURL(std::string_view text);

// The portal origin for this env: its PELMAR_PORTAL setting when set and non-empty,
// else the approved origin. Only the approved HTTPS origin or plain http on
// 127.0.0.1 or localhost (any port) is allowed.
Result<std::string> portalOrigin(const Env& env);

// The same rule applied to a given value (empty means the approved origin).
Result<std::string> portalOriginFrom(std::string_view value);

}  // namespace pelmar
