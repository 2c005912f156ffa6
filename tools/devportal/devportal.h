#pragma once

// The local development portal: the portal's JSON interface on loopback, over
// http or https, with accounts, authenticator codes, servers, a trust catalog,
// device enrolment with real profiles, grants and revocation. Tests run it
// in-process; they can script any reply and read every request it received.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "pki/pki.h"

namespace pelmar::devportal {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Account {
  std::string Username;
  std::string Password;
  std::string Role = "user";
  std::string TotpSecret;  // raw bytes; a random one when empty
};

struct Server {
  std::string ID;
  std::string Name;
  std::string Remote = "127.0.0.1";
  int Port = 1194;
  std::string ServerCN;  // the name the server's certificate carries
};

struct Options {
  std::string Host = "127.0.0.1";
  int Port = 0;  // 0: any free port
  // https with this certificate and key when set, else plain http.
  std::optional<pki::CertAndKey> Tls;
  std::vector<Account> Accounts;
  std::vector<Server> Servers;
  // Accepted in place of the current authenticator code (scripted runs).
  std::optional<std::string> FixedCode;
  std::chrono::seconds GrantLifetime{300};
  // The CA that signs device profiles; a new one when absent.
  std::optional<pki::Authority> VpnCA;
  // Told of every request once it is answered: "METHOD PATH STATUS". Called
  // on the serving threads, one call at a time.
  std::function<void(const std::string& line)> OnAnswered;
};

struct RecordedRequest {
  std::string Method;
  std::string Path;
  HeaderList Headers;  // names as received; order by name
  std::string Body;

  // The first value of the header (ASCII case ignored), if present.
  std::optional<std::string> header(std::string_view name) const;
};

// A reply a test puts in place of an endpoint's own.
struct ScriptedReply {
  int Status = 200;
  HeaderList Headers;
  std::string Body;
  std::string ContentType = "application/json";
  std::chrono::milliseconds Delay{0};  // wait this long before answering
  bool Never = false;                  // hold the request until the portal stops
};

struct DeviceRecord {
  std::int64_t ID = 0;
  std::string Username;
  std::string ServerID;
  std::string Label;
  std::string Status = "active";  // "active", "revoked", "pending"
  std::string Profile;
};

struct GrantRecord {
  std::string Username;
  std::string ServerID;
  std::int64_t DeviceID = 0;
  Time ExpiresAt{};
};

class DevPortal {
 public:
  // Binds (port 0: a free port) and starts serving on a background thread.
  static Result<std::unique_ptr<DevPortal>> start(Options options);
  ~DevPortal();
  DevPortal(const DevPortal&) = delete;
  DevPortal& operator=(const DevPortal&) = delete;

  // Stops serving; held ("never") requests are released first.
  void stop();

  int port() const;
  // "http://127.0.0.1:PORT" or "https://HOST:PORT".
  std::string origin() const;
  const pki::Authority& vpnCA() const;
  // An account's authenticator secret in base32; empty for an unknown account.
  std::string totpSecret(std::string_view username) const;

  // Scripted replies, matched on method and exact path (query left out).
  void script(std::string method, std::string path, ScriptedReply reply);
  void clearScripts();

  std::vector<RecordedRequest> requests() const;
  void clearRequests();

  void setServers(std::vector<Server> servers);

  // A session cookie for an account, as a sign-in would create.
  Result<std::string> createSession(std::string_view username);

  // Devices: add one directly (e.g. a profile of an older layout), read,
  // change the status, or make the owned-device lookup answer 404.
  Result<DeviceRecord> addDevice(std::string_view username, std::string_view serverID, std::string status = "active");
  std::optional<DeviceRecord> device(std::int64_t id) const;
  void setDeviceStatus(std::int64_t id, std::string status);
  void setDeviceMissing(std::int64_t id, bool missing);
  // Forgets every device, as a portal rebuilt from scratch would: each later
  // request about one answers 404 "device not found".
  void forgetDevices();

  // The grant's record if the portal issued it, it has not expired and its
  // device is still active.
  std::optional<GrantRecord> checkGrant(std::string_view grant) const;

  struct Impl;

 private:
  explicit DevPortal(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelmar::devportal
