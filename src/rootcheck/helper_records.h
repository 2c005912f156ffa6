#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"

namespace pelmar {

// The request that crosses the sudo boundary, user side to helper, as one
// compact JSON object with the keys in this order. Profile (it embeds the
// device key), Grant and Cookie are secrets: zeroed when the record goes.
struct PrivilegedProfileRequest {
  Secret Profile;
  std::string Username;
  Secret Grant;
  std::string PortalOrigin;
  Secret Cookie;
  std::string ServerID;
  std::int64_t DeviceID = 0;

  PrivilegedProfileRequest() = default;
  PrivilegedProfileRequest(const PrivilegedProfileRequest&) = delete;
  PrivilegedProfileRequest& operator=(const PrivilegedProfileRequest&) = delete;

  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("profile", self.Profile);
    f("username", self.Username);
    f("grant", self.Grant);
    f("portal_origin", self.PortalOrigin);
    f("cookie", self.Cookie);
    f("server_id", self.ServerID);
    f("device_id", self.DeviceID);
  }
};

// The helper's reply: the management port on 127.0.0.1 and its password.
struct HelperReply {
  std::int64_t Port = 0;
  pelmar::Secret Secret;

  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("port", self.Port);
    f("secret", self.Secret);
  }
};

// The helper's exit status when the VPN server refused the sign-in
// (OpenVPN's AUTH_FAILED): the server turned down this device's grant, so the
// user side names that, not a failed start. Any other failure exits 1.
inline constexpr int kHelperExitGrantRefused = 3;

// The other request the helper takes: stop what an interrupted start left
// of the caller's tunnels (helper/lost_tunnels.h). Stop is "lost-tunnels";
// KeepPort is the management port of the caller's own record, 0 for none.
inline constexpr std::string_view kStopLostTunnels = "lost-tunnels";
struct LostTunnelsRequest {
  std::string Stop;
  std::int64_t KeepPort = 0;

  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("stop", self.Stop);
    f("keep_port", self.KeepPort);
  }
};

// Its reply: the servers of the tunnels it stopped.
struct LostTunnelsReply {
  std::vector<std::string> Stopped;

  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("stopped", self.Stopped);
  }
};

// A request about lockdown (helper/lockdown.h): "check" asks how the rules
// in force compare with the administrator's policy; "captive-portal" opens
// the exception the policy allows for a network's sign-in page.
inline constexpr std::string_view kLockdownCheck = "check";
inline constexpr std::string_view kLockdownCaptivePortal = "captive-portal";
struct LockdownRequest {
  std::string Lockdown;

  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("lockdown", self.Lockdown);
  }
};

// Its reply: "matches", "differs" or "missing" (no table), and the minutes
// of a captive-portal exception opened.
struct LockdownReply {
  std::string InForce;
  std::int64_t Minutes = 0;

  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("in_force", self.InForce);
    f("minutes", self.Minutes);
  }
};

// The largest helper request; the helper reads one byte more to tell.
inline constexpr size_t kHelperRequestCap = 135168;
// The largest reply the user side accepts.
inline constexpr size_t kHelperReplyCap = 4096;

}  // namespace pelmar
