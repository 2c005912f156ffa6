/*
 * Creates certificate authorities with OpenSSL, signs server and device certificates with them,
 * and writes OpenVPN client profiles as text. New certificates, whether for an authority, a server
 * or a device, are built and signed in makeCert from a CertRequest. An Authority keeps its
 * certificate and key in a shared State that isn't changed once built. issueProfile joins the
 * steps: it issues a device pair, adds the CA certificate and passes the PEM texts to
 * formatProfile. DeviceFaults lets a caller ask for pairs and profiles that are wrong in a chosen
 * way.
 */
#include "pki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "base/text.h"

namespace pelmar::pki {

namespace {

// One deleter with an overload per OpenSSL type, so that early returns release whatever was
// already made.
struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(OSSL_ENCODER_CTX* p) const { OSSL_ENCODER_CTX_free(p); }
};
using X509Ptr = std::unique_ptr<X509, Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;

// In seconds, the unit X509_gmtime_adj takes. Ten years come to 315360000, which fits a 32-bit
// long.
constexpr long kHour = 3600;
constexpr long kDay = 24 * kHour;

// Reports the oldest queued OpenSSL error and clears the rest, so that a later failure doesn't
// pick up a stale one. With an empty queue the message is what alone.
Unexpected<Error> sslFail(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fail(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return fail(std::string(what) + ": " + buf);
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied before the caller frees the BIO.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

Result<KeyPtr> ecKey(const std::string& curve) {
  KeyPtr key(EVP_EC_gen(curve.c_str()));
  if (!key) return sslFail("cannot make EC key on " + curve);
  return key;
}

// Any form but Pkcs8 takes the type-specific path, where the key's type and not the form decides
// the output.
Result<std::string> keyToPem(EVP_PKEY* key, KeyForm form) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (form == KeyForm::Pkcs8) {
    // The null cipher leaves the key unencrypted, so no passphrase is needed to read it.
    if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
      return sslFail("cannot write PKCS #8 key");
    return bioText(bio.get());
  }
  // "type-specific" gives SEC 1 for EC keys and PKCS #1 for RSA keys.
  std::unique_ptr<OSSL_ENCODER_CTX, Free> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr));
  if (!ctx || OSSL_ENCODER_to_bio(ctx.get(), bio.get()) != 1) return sslFail("cannot write private key");
  return bioText(bio.get());
}

std::string certToPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bioText(bio.get());
}

// The value uses OpenSSL's configuration syntax, in which a leading "critical," sets the critical
// flag. The certificate must have its public key by now, since "hash" for the subject key
// identifier is computed from it.
Result<void> addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  // X509_add_ext stores a copy, so ext still frees its own; -1 appends.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return sslFail("cannot add certificate extension " + value);
  return {};
}

// The pointers are borrowed and must stay valid until makeCert returns. Issuer and IssuerKey go
// together: both set, or both null for a self-signed certificate. Lifetime counts only for
// Validity::Current.
struct CertRequest {
  std::string CommonName;
  EVP_PKEY* SubjectKey = nullptr;
  X509* Issuer = nullptr;  // nullptr: self-signed
  EVP_PKEY* IssuerKey = nullptr;
  Validity When = Validity::Current;
  long Lifetime = 365 * kDay;
  std::vector<std::pair<int, std::string>> Extensions;
};

// The order matters: the subject name comes before the issuer name, the key before the extensions,
// and the signature last because it covers all the rest.
Result<X509Ptr> makeCert(const CertRequest& spec) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return sslFail("cannot make certificate");

  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return sslFail("cannot make serial number");
  // Clearing the top bit keeps the number positive, and setting the lowest bit keeps the first
  // byte from being zero: 0x80 becomes 0x01 and 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  serial[0] |= 0x01;  // positive and of full length
  std::unique_ptr<BIGNUM, Free> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())))
    return sslFail("cannot set serial number");

  // Offsets from now. A current certificate starts an hour back, so a peer whose clock is a little
  // slow still accepts it. An expired one ran from two days ago to one day ago; one not yet valid
  // runs from tomorrow to the day after.
  long from = -kHour, until = spec.Lifetime;
  if (spec.When == Validity::Expired) from = -2 * kDay, until = -kDay;
  if (spec.When == Validity::NotYetValid) from = kDay, until = 2 * kDay;
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), from) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), until))
    return sslFail("cannot set validity");

  X509_NAME* name = X509_get_subject_name(cert.get());
  // OpenSSL limits a common name to 64 characters, so a longer one fails here.
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(spec.CommonName.data()),
                                 static_cast<int>(spec.CommonName.size()), -1, 0) != 1)
    return sslFail("cannot set common name");
  // A self-signed certificate is its own issuer and copies the subject name that was just set.
  X509* issuer = spec.Issuer ? spec.Issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) != 1 ||
      X509_set_pubkey(cert.get(), spec.SubjectKey) != 1)
    return sslFail("cannot set issuer or key");

  for (const auto& [nid, value] : spec.Extensions) {
    if (auto r = addExtension(cert.get(), issuer, nid, value); !r) return fail(r.error());
  }
  EVP_PKEY* signer = spec.IssuerKey ? spec.IssuerKey : spec.SubjectKey;
  // X509_sign returns the signature's length, not 1, on success.
  if (X509_sign(cert.get(), signer, EVP_sha256()) <= 0) return sslFail("cannot sign certificate");
  return cert;
}

// No path length is set, so an authority made this way may sign intermediates. The extended key
// usage is added only when the options name one.
std::vector<std::pair<int, std::string>> caExtensions(const AuthorityOptions& options) {
  std::vector<std::pair<int, std::string>> ext{
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,keyCertSign,cRLSign"},
      {NID_subject_key_identifier, "hash"},
  };
  if (!options.ExtendedKeyUsage.empty()) ext.emplace_back(NID_ext_key_usage, options.ExtendedKeyUsage);
  return ext;
}

}  // namespace

// The key belongs to the certificate: makeAuthority creates them together and fromPem checks that
// they match.
struct Authority::State {
  X509Ptr Cert;
  KeyPtr Key;
};

namespace {

// A new CA, self-signed when issuer is null.
Result<std::shared_ptr<const Authority::State>> makeAuthority(const AuthorityOptions& options,
                                                              const Authority::State* issuer) {
  auto key = ecKey("P-256");
  if (!key) return fail(key.error());
  // A root lasts 3650 days and an intermediate 1825. Without an issuer both pointers are null, and
  // makeCert signs with the new key itself.
  auto cert = makeCert({.CommonName = options.CommonName,
                        .SubjectKey = key->get(),
                        .Issuer = issuer ? issuer->Cert.get() : nullptr,
                        .IssuerKey = issuer ? issuer->Key.get() : nullptr,
                        .Lifetime = (issuer ? 5 : 10) * 365 * kDay,
                        .Extensions = caExtensions(options)});
  if (!cert) return fail(cert.error());
  auto state = std::make_shared<Authority::State>();
  state->Cert = std::move(*cert);
  state->Key = std::move(*key);
  return std::shared_ptr<const Authority::State>(std::move(state));
}

}  // namespace

Result<Authority> Authority::create(const AuthorityOptions& options) {
  auto state = makeAuthority(options, nullptr);
  if (!state) return fail(state.error());
  return Authority(std::move(*state));
}

// The BIOs read straight from the caller's text without copying it. Only the first certificate in
// certPem is used; a chain after it is ignored.
Result<Authority> Authority::fromPem(std::string_view certPem, std::string_view keyPem) {
  BioPtr certBio(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
  BioPtr keyBio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  auto state = std::make_shared<State>();
  state->Cert.reset(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!state->Cert) return sslFail("cannot read CA certificate");
  state->Key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!state->Key) return sslFail("cannot read CA key");
  // A mismatched key would sign without an error, yet nothing it signed would verify against this
  // certificate.
  if (X509_check_private_key(state->Cert.get(), state->Key.get()) != 1) {
    ERR_clear_error();
    return fail("CA key does not match CA certificate");
  }
  return Authority(std::move(state));
}

// The new authority holds only its own certificate, so its certPem leaves out the issuer's; a
// caller who needs the chain must join the two.
Result<Authority> Authority::createIntermediate(const AuthorityOptions& options) const {
  auto state = makeAuthority(options, state_.get());
  if (!state) return fail(state.error());
  return Authority(std::move(*state));
}

std::string Authority::certPem() const {
  return certToPem(state_->Cert.get());
}

// Returns an empty string when the key can't be written; the error itself is dropped.
std::string Authority::keyPem() const {
  auto pem = keyToPem(state_->Key.get(), KeyForm::Sec1);
  return pem ? *pem : std::string();
}

// SHA-256 over the DER form of the certificate, as 64 hex digits; empty if the digest fails.
std::string Authority::fingerprint() const {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(state_->Cert.get(), EVP_sha256(), md, &n) != 1) return std::string();
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

// Valid for the default 365 days. The serverAuth usage and the common name are what a profile's
// remote-cert-tls and verify-x509-name lines check.
Result<CertAndKey> Authority::issueServer(std::string_view serverName) const {
  auto key = ecKey("P-256");
  if (!key) return fail(key.error());
  auto cert = makeCert({.CommonName = std::string(serverName),
                        .SubjectKey = key->get(),
                        .Issuer = state_->Cert.get(),
                        .IssuerKey = state_->Key.get(),
                        .Extensions = {{NID_basic_constraints, "critical,CA:FALSE"},
                                       {NID_key_usage, "critical,digitalSignature"},
                                       {NID_ext_key_usage, "serverAuth"}}});
  if (!cert) return fail(cert.error());
  auto keyPem = keyToPem(key->get(), KeyForm::Sec1);
  if (!keyPem) return fail(keyPem.error());
  return CertAndKey{certToPem(cert->get()), std::move(*keyPem)};
}

// Without faults one EC key serves both the certificate and the key block. certKey replaces it in
// the certificate and blockKey in the key block, so setting either one alone breaks the pair.
Result<CertAndKey> Authority::issueDevice(std::string_view commonName, const DeviceFaults& faults) const {
  auto key = ecKey(faults.Curve);
  if (!key) return fail(key.error());
  KeyPtr certKey;
  if (faults.RsaCertificate) {
    certKey.reset(EVP_RSA_gen(2048));
    if (!certKey) return sslFail("cannot make RSA key");
  }
  // With SignedBy another authority signs, while issueProfile still puts this one's certificate in
  // the CA block, so the device certificate doesn't chain to it.
  const State& signer = faults.SignedBy ? *faults.SignedBy->state_ : *state_;
  auto cert = makeCert({.CommonName = std::string(commonName),
                        .SubjectKey = certKey ? certKey.get() : key->get(),
                        .Issuer = signer.Cert.get(),
                        .IssuerKey = signer.Key.get(),
                        .When = faults.DeviceValidity,
                        .Extensions = {{NID_basic_constraints, "critical,CA:FALSE"},
                                       {NID_key_usage, "critical,digitalSignature"},
                                       {NID_ext_key_usage, faults.ServerAuthOnly ? "serverAuth" : "clientAuth"}}});
  if (!cert) return fail(cert.error());

  KeyPtr blockKey;
  // This case comes before an RSA key block when both are asked for. The other key is on the same
  // curve, so only comparing it with the certificate shows the mismatch.
  if (faults.KeyOfOtherPair) {
    auto other = ecKey(faults.Curve);
    if (!other) return fail(other.error());
    blockKey = std::move(*other);
  } else if (faults.KeyBlock == KeyForm::Rsa) {
    blockKey.reset(EVP_RSA_gen(2048));
    if (!blockKey) return sslFail("cannot make RSA key");
  }
  // KeyForm::Rsa names a kind of key rather than an encoding; written as Sec1, an RSA key comes
  // out as PKCS #1.
  KeyForm form = faults.KeyBlock == KeyForm::Rsa ? KeyForm::Sec1 : faults.KeyBlock;
  auto keyPem = keyToPem(blockKey ? blockKey.get() : key->get(), form);
  if (!keyPem) return fail(keyPem.error());
  return CertAndKey{certToPem(cert->get()), std::move(*keyPem)};
}

Result<std::string> Authority::issueProfile(const ProfileRequest& request) const {
  const DeviceFaults& faults = request.Faults;
  // Device 42 gets the common name "device-42" unless a fault sets another. The "# Device:" line
  // is built from the ID either way, so the two then differ.
  std::string cn = faults.CommonName.empty() ? "device-" + std::to_string(request.DeviceID) : faults.CommonName;
  auto device = issueDevice(cn, faults);
  if (!device) return fail(device.error());
  std::string caPem = certPem();
  // Appends the certificate of an unrelated new CA, which leaves two certificates in the CA block
  // with the real one first.
  if (faults.CAChain) {
    auto second = Authority::create({.CommonName = "Pelmar Development Second CA"});
    if (!second) return fail(second.error());
    caPem += second->certPem();
  }
  return formatProfile(request.Remote, request.Port, request.ServerName, request.DeviceID, caPem, device->CertPem,
                       device->KeyPem);
}

// The closing tags follow the PEM texts directly, so each text must end in a newline, as OpenSSL's
// PEM output does.
std::string formatProfile(std::string_view remote, int port, std::string_view serverName, std::int64_t deviceID,
                          std::string_view caPem, std::string_view certPem, std::string_view keyPem) {
  std::string out;
  // Only a size hint to save reallocations; 400 stands for the text around the PEM blocks, and a
  // longer result still fits.
  out.reserve(400 + caPem.size() + certPem.size() + keyPem.size());
  out += "client\ndev tun\nproto udp\nremote ";
  out += remote;
  out += ' ';
  out += std::to_string(port);
  out += "\nnobind\npersist-key\npersist-tun\nremote-cert-tls server\nverify-x509-name ";
  out += serverName;
  // The first line ends verify-x509-name: "name" compares the server's common name, not its whole
  // subject. The 1 after the challenge text lets the code show while it is typed.
  out +=
      " name\n"
      "auth-user-pass\n"
      "static-challenge \"Authenticator code\" 1\n"
      "auth-nocache\n"
      "tls-version-min 1.2\n"
      "data-ciphers AES-256-GCM\n"
      "verb 3\n"
      "# Device: device-";
  out += std::to_string(deviceID);
  out += "\n<ca>\n";
  out += caPem;
  out += "</ca>\n<cert>\n";
  out += certPem;
  out += "</cert>\n<key>\n";
  out += keyPem;
  out += "</key>\n";
  return out;
}

}  // namespace pelmar::pki
