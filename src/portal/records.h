#pragma once

// Records the portal sends and receives.

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/secret.h"
#include "base/time.h"

namespace pelmar {

// One server the account may use.
struct ServerChoice {
  std::string ID;
  std::string Name;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("id", self.ID);
    f("name", self.Name);
  }
};

// One entry of the trust catalog: what a profile for this server must name.
struct ProfileTrustEntry {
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
struct IssuedDevice {
  std::int64_t ID = 0;
  std::string ServerID;
  Secret Profile;  // holds the device's private key
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("id", self.ID);
    f("server_id", self.ServerID);
    f("profile", self.Profile);
  }
};

// A short-lived permission to start one tunnel.
struct ConnectionGrant {
  Secret Grant;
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

// The sign-in body, POST /api/login; keys in this order. Carries a password.
struct SignInRequest {
  Secret Code;
  Secret Password;
  std::string Username;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("code", self.Code);
    f("password", self.Password);
    f("username", self.Username);
  }
};

// The sign-in reply.
struct SignInReply {
  std::string Username;
  std::string Role;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("username", self.Username);
    f("role", self.Role);
  }
};

// The enrolment body, POST /api/devices.
struct DeviceRequest {
  std::string Label;
  std::string ServerID;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("label", self.Label);
    f("server_id", self.ServerID);
  }
};

// The owned-device reply, GET /api/my/devices/N.
struct OwnedDevice {
  std::int64_t ID = 0;
  std::string ServerID;
  std::string Status;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("id", self.ID);
    f("server_id", self.ServerID);
    f("status", self.Status);
  }
};

// The revocation reply, POST /api/my/devices/N/revoke.
struct DeviceRevocation {
  bool Revoked = false;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("revoked", self.Revoked);
  }
};

}  // namespace pelmar
