#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmar {

// The native-messaging host name the extension calls.
inline constexpr std::string_view kNativeHostName = "com.pelmar.access";

// True when id is a browser extension ID: exactly 32 letters a to p.
bool isExtensionID(std::string_view id);

// The host manifest for the executable at exePath, callable only by the
// extension id: the five keys in their fixed order, two-space indentation and
// a final newline.
std::string hostManifest(std::string_view exePath, std::string_view id);

// Registers the running executable as the native-messaging host for the
// extension id: writes <home>/.config/google-chrome/NativeMessagingHosts/
// com.pelmar.access.json (missing directories created 0700, a new file 0600,
// an existing file truncated in place with its mode kept) and returns the
// manifest's path. Nothing is written when id is refused.
Result<std::string> install(std::string_view id);

}  // namespace pelmar
