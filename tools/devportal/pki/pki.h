#pragma once

// The development portal's certificate authority: it makes VPN CAs, issues
// device profiles of the client template and server certificates for a test
// OpenVPN server. Knobs in DeviceFaults produce the broken profiles that tests
// of the profile checks need; a default DeviceFaults gives a sound profile.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmar::pki {

// A certificate and its private key, both PEM.
struct CertAndKey {
  std::string CertPem;
  std::string KeyPem;  // SEC 1 "EC PRIVATE KEY"
};

// Options for a new CA. The defaults give a proper self-signed VPN CA.
struct AuthorityOptions {
  std::string CommonName = "Pelmar Development VPN CA";
  // When not empty, the CA carries an extendedKeyUsage extension with this
  // OpenSSL value list, e.g. "clientAuth", "serverAuth", "anyExtendedKeyUsage".
  std::string ExtendedKeyUsage;
};

enum class Validity {
  Current,      // valid from an hour ago for a year
  Expired,      // valid from two days ago until yesterday
  NotYetValid,  // valid from tomorrow
};

enum class KeyForm {
  Sec1,   // "EC PRIVATE KEY" (the template's form)
  Pkcs8,  // "PRIVATE KEY"
  Rsa,    // "RSA PRIVATE KEY" of a fresh RSA key
};

class Authority;

// Faults for the device part of a profile; the defaults give a sound profile.
struct DeviceFaults {
  Validity DeviceValidity = Validity::Current;
  // Sign the device certificate with this CA instead (the profile still embeds
  // the issuing CA's certificate).
  const Authority* SignedBy = nullptr;
  bool ServerAuthOnly = false;  // extendedKeyUsage serverAuth instead of clientAuth
  bool RsaCertificate = false;  // the device certificate holds an RSA key; the key block stays EC
  bool KeyOfOtherPair = false;  // the key block holds a key of another EC pair
  KeyForm KeyBlock = KeyForm::Sec1;
  bool CAChain = false;         // "<ca>" holds the CA certificate followed by a second certificate
  std::string CommonName;       // device certificate CN; empty means "device-N"
  std::string Curve = "P-256";  // device key curve: "P-224", "P-256", "P-384", "P-521"
};

// What a device profile names.
struct ProfileRequest {
  std::string Remote;      // line 4 host
  int Port = 1194;         // line 4 port
  std::string ServerName;  // line 9 name
  std::int64_t DeviceID = 1;
  DeviceFaults Faults;
};

// A VPN CA (EC P-256). Copies share the same certificate and key.
class Authority {
 public:
  // A new self-signed CA.
  static Result<Authority> create(const AuthorityOptions& options = {});
  // A CA kept as PEM (as written by certPem and keyPem).
  static Result<Authority> fromPem(std::string_view certPem, std::string_view keyPem);

  // A new CA certificate signed by this CA (an intermediate).
  Result<Authority> createIntermediate(const AuthorityOptions& options = {}) const;

  std::string certPem() const;
  std::string keyPem() const;  // SEC 1 "EC PRIVATE KEY"; a secret
  // SHA-256 of the certificate's DER as 64 lower-case hex digits.
  std::string fingerprint() const;

  // The whole client profile text, ending with a line feed.
  Result<std::string> issueProfile(const ProfileRequest& request) const;
  // A server certificate (CN = serverName, serverAuth) and its key.
  Result<CertAndKey> issueServer(std::string_view serverName) const;
  // A device certificate and key alone (CN = commonName, clientAuth).
  Result<CertAndKey> issueDevice(std::string_view commonName, const DeviceFaults& faults = {}) const;

  struct State;

 private:
  explicit Authority(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// The template text around the given PEM blocks (each a PEM text ending with
// a line feed): sixteen header lines, then "<ca>", "<cert>" and "<key>" blocks.
std::string formatProfile(std::string_view remote, int port, std::string_view serverName, std::int64_t deviceID,
                          std::string_view caPem, std::string_view certPem, std::string_view keyPem);

}  // namespace pelmar::pki
