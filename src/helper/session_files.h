#pragma once

#include <array>

// The names inside the helper's runtime directory: one session directory per
// tunnel start, holding the three runtime credentials until OpenVPN is
// connected, and OpenVPN's log for as long as the tunnel lives.
namespace pelmar {

// mkdtemp's pattern; a session directory is this prefix and letters and digits.
inline constexpr const char* kSessionDirPrefix = "session-";
inline constexpr const char* kProfileFile = "profile.ovpn";
inline constexpr const char* kAuthFile = "auth.txt";
inline constexpr const char* kControlFile = "control.txt";
inline constexpr const char* kOpenVPNLogFile = "openvpn.log";
// Which process is the session's OpenVPN (helper/session_process.h); root's, for as long as the directory lives.
inline constexpr const char* kOpenVPNProcessFile = "openvpn.process";
// Whose tunnel it is: the uid the helper ran for and the server (helper/lost_tunnels.h); root's, 0600.
inline constexpr const char* kSessionOwnerFile = "openvpn.owner";

// Written before OpenVPN starts and discarded once it is connected; a session
// directory that still holds one of them was left by a helper that was killed.
inline constexpr std::array<const char*, 3> kRuntimeCredentialFiles = {kProfileFile, kAuthFile, kControlFile};

}  // namespace pelmar
