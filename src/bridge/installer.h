#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/env.h"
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

// Told the browser ("Chrome" or "Chromium") and the manifest's path right
// after each manifest is written.
using InstalledReporter = std::function<void(std::string_view browser, const std::string& path)>;

// Registers the running executable as the native-messaging host for the
// extension id: writes <home>/.config/google-chrome/NativeMessagingHosts/
// com.pelmar.access.json and, when <home>/.config/chromium is a directory,
// the same bytes as <home>/.config/chromium/NativeMessagingHosts/
// com.pelmar.access.json (missing directories created 0700, a new file 0600,
// an existing file truncated in place with its mode kept), in that order.
// Nothing is written when id is refused; a failure stops at the manifest it
// concerns, after the ones already reported.
Result<void> install(std::string_view id, const InstalledReporter& reportInstalled, const Env& env);

}  // namespace pelmar
