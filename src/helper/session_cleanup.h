#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace pelmar {

// The directories of this many starts stay in the runtime directory (the one
// about to start included), each with its openvpn.log for diagnosis.
inline constexpr size_t kKeptSessionDirs = 5;

// /run/pelmar is a tmpfs, so memory: called under the helper lock, before a
// new start makes its own directory, this removes every "session-" directory
// whose OpenVPN no longer runs except the kKeptSessionDirs - 1 most recent
// (latest modification first, then name). A directory whose OpenVPN runs is
// never touched nor counted. Errors are ignored: a directory that cannot be
// removed now is tried again at the next start.
void removeFinishedSessions(const std::string& runtimeDir,
                            const std::function<bool(const std::string& sessionDir)>& running);
void removeFinishedSessions(const std::string& runtimeDir);

}  // namespace pelmar
