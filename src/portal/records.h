#pragma once

// Records the portal sends and receives.

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/time.h"

namespace pelmar {

// One server the account may use.
struct serverChoice {
  std::string ID;
  std::string Name;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("id", self.ID);
    f("name", self.Name);
  }
};

// One entry of the trust catalog: what a profile for this server must name.
struct profileTrustEntry {
  std::string ID;
  std::string Remote;
  std::int64_t Port = 0;
  std::string ServerCN;
  std::string CAFingerprint;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("id", self.ID);
    f("remote", self.Remote);
    f("port", self.Port);
    f("server_cn", self.ServerCN);
    f("ca_fingerprint", self.CAFingerprint);
  }
};

// A device the portal enrolled, with its profile.
struct issuedDevice {
  std::int64_t ID = 0;
  std::string ServerID;
  std::string Profile;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("id", self.ID);
    f("server_id", self.ServerID);
    f("profile", self.Profile);
  }
};

// A short-lived permission to start one tunnel.
struct connectionGrant {
  std::string Grant;  // secret
  std::string ServerID;
  std::int64_t DeviceID = 0;
  Time ExpiresAt{};
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("grant", self.Grant);
    f("server_id", self.ServerID);
    f("device_id", self.DeviceID);
    f("expires_at", self.ExpiresAt);
  }
};

}  // namespace pelmar
