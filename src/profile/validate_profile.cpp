#include "profile/validate_profile.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "base/patterns.h"
#include "base/secret.h"
#include "base/text.h"
#include "base/time.h"
#include "profile/profile_text.h"

namespace pelmar {

namespace {

// OpenVPN reads its configuration through a 256-byte line buffer: a line of
// 255 bytes or more (the line feed needs the last byte) is split in two.
constexpr size_t kMaxLineLength = 254;
constexpr size_t kMinLines = 28;
constexpr size_t kHeaderLines = 16;

constexpr std::array<std::string_view, kHeaderLines> kTemplate = {
    "client",
    "dev tun",
    "proto udp",
    "",  // remote line
    "nobind",
    "persist-key",
    "persist-tun",
    "remote-cert-tls server",
    "",  // server-name line
    "auth-user-pass",
    "static-challenge \"Authenticator code\" 1",
    "auth-nocache",
    "tls-version-min 1.2",
    "data-ciphers AES-256-GCM",
    "verb 3",
    "",  // device line
};
constexpr size_t kRemoteLine = 3, kServerNameLine = 8, kDeviceLine = 15;  // zero-based
constexpr std::string_view kDevicePrefix = "# Device: ";

struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
  void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// Step 1: size, line endings, and lines OpenVPN would read differently.
bool sizeAndLineEndingsOK(std::string_view data) {
  if (data.empty() || data.size() > kMaxProfileSize) return false;
  size_t lineStart = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (c == '\r' || c == '\0') return false;
    if (c == '\n') {
      if (i - lineStart > kMaxLineLength) return false;
      lineStart = i + 1;
    }
  }
  return data.size() - lineStart <= kMaxLineLength;
}

std::vector<std::string_view> splitLines(std::string_view data) {
  if (data.ends_with('\n')) data.remove_suffix(1);
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = data.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(data.substr(start));
      return lines;
    }
    lines.push_back(data.substr(start, nl - start));
    start = nl + 1;
  }
}

Result<void> checkHeader(const std::vector<std::string_view>& lines) {
  for (size_t i = 0; i < kHeaderLines; ++i) {
    if (i == kRemoteLine || i == kServerNameLine || i == kDeviceLine) continue;
    if (lines[i] != kTemplate[i]) return fail("unsupported profile directive at line " + std::to_string(i + 1));
  }
  const Patterns& p = patterns();
  auto remote = whiteSpaceFields(lines[kRemoteLine]);
  if (remote.size() != 3 || remote[0] != "remote" || !isSafeName(remote[1])) return fail("invalid VPN endpoint");
  if (!parsePort(remote[2])) return fail("invalid VPN port");
  auto name = whiteSpaceFields(lines[kServerNameLine]);
  if (name.size() != 3 || name[0] != "verify-x509-name" || !isSafeName(name[1]) || name[2] != "name")
    return fail("missing server identity check");
  std::string_view device = lines[kDeviceLine];
  if (!device.starts_with(kDevicePrefix) || !fullMatch(p.safeDevice, device.substr(kDevicePrefix.size())))
    return fail("invalid device identity");
  return {};
}

using Payloads = CheckedProfile;

struct PemObject {
  char* Name = nullptr;
  char* Header = nullptr;
  unsigned char* Data = nullptr;
  long Length = 0;
  ~PemObject() {
    OPENSSL_free(Name);
    OPENSSL_free(Header);
    OPENSSL_clear_free(Data, static_cast<size_t>(Length));  // may be key bytes
  }
};

// OpenVPN hands a block's text to OpenSSL's PEM reader, which differs from the
// strict decoder in what it takes for a BEGIN line (it strips a byte-order mark
// from the first line, for one). The block passes only when that reader finds
// exactly one object there, of the same type, without headers, and with the
// same bytes, so what OpenVPN loads is what was checked.
bool openSSLReadsOnly(std::string_view content, const PemBlock& pem) {
  Owned<BIO> bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  if (!bio) return false;
  int objects = 0;
  bool same = true;
  while (true) {
    PemObject object;
    if (PEM_read_bio(bio.get(), &object.Name, &object.Header, &object.Data, &object.Length) != 1) break;
    ++objects;
    same = same && object.Name == pem.Type && *object.Header == '\0' &&
           std::string_view(reinterpret_cast<const char*>(object.Data), static_cast<size_t>(object.Length)) ==
               pem.Bytes.view();
  }
  // The reader stops at the end of its input, or at text it cannot read.
  bool atEnd = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  return objects == 1 && same && atEnd;
}

Result<void> readBlocks(const std::vector<std::string_view>& lines, Payloads& out) {
  struct Block {
    std::string_view Open, Close, Type;
    Secret* Into;
  };
  const std::array<Block, 3> blocks = {{
      {"<ca>", "</ca>", "CERTIFICATE", &out.CA},
      {"<cert>", "</cert>", "CERTIFICATE", &out.Cert},
      {"<key>", "</key>", "EC PRIVATE KEY", &out.Key},
  }};
  size_t next = kHeaderLines;
  Secret content;  // the key block's text is a secret
  for (const Block& b : blocks) {
    if (next >= lines.size() || lines[next] != b.Open) return fail("missing profile certificate or key");
    size_t close = next + 1;
    while (close < lines.size() && lines[close] != b.Close)
      ++close;
    if (close >= lines.size() || close == next + 1) return fail("incomplete profile certificate or key");

    content.clear();
    for (size_t i = next + 1; i < close; ++i) {
      // OpenVPN ends an inline block at the first line that begins with the
      // closing tag after leading white space; refuse anything like it.
      std::string_view line = lines[i];
      line.remove_prefix(std::min(line.find_first_not_of(" \t\v\f"), line.size()));
      if (line.starts_with("</")) return fail("invalid PEM block");
      content.str() += lines[i];
      content.str() += '\n';
    }
    auto pem = decodePem(content.view());
    if (!pem || !onlyWhiteSpace(pem->Rest) || !openSSLReadsOnly(content.view(), *pem)) {
      return fail("invalid PEM block");
    }
    if (pem->Type != b.Type) return fail("unexpected PEM block");
    *b.Into = std::move(pem->Bytes);
    next = close + 1;
  }
  if (next != lines.size()) return fail("extra OpenVPN directives are not allowed");
  return {};
}

// A DER certificate that fills its bytes exactly.
Owned<X509> parseCertificate(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  Owned<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
  return cert;
}

// SEC 1 ECPrivateKey opens with SEQUENCE { INTEGER 1, OCTET STRING ... }.
// OpenSSL's decoders also unwrap PKCS #8 (whose version 1 is followed by a
// SEQUENCE), so the form is checked here.
bool hasSec1Shape(std::string_view der) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(der[i]); };
  if (der.size() < 2 || byte(0) != 0x30) return false;
  size_t at = 2;
  if (byte(1) & 0x80) at += byte(1) & 0x7F;  // long-form length
  return der.size() >= at + 4 && der.substr(at, 4) == std::string_view("\x02\x01\x01\x04", 4);
}

// A DER SEC 1 EC private key that fills its bytes exactly.
Owned<EVP_PKEY> parseSec1Key(const std::string& der) {
  if (!hasSec1Shape(der)) return nullptr;
  EVP_PKEY* key = nullptr;
  Owned<OSSL_DECODER_CTX> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "EC", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!ctx) return nullptr;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  bool ok = OSSL_DECODER_from_data(ctx.get(), &p, &left) == 1;
  Owned<EVP_PKEY> owned(key);
  if (!ok || left != 0) return nullptr;
  return owned;
}

// The key is the certificate's: same curve and point, and the private scalar
// belongs to that point (a SEC 1 key may carry any public point beside it).
bool keyMatches(EVP_PKEY* key, X509* cert) {
  EVP_PKEY* certKey = X509_get0_pubkey(cert);
  if (!key || !certKey || EVP_PKEY_get_base_id(certKey) != EVP_PKEY_EC) return false;
  if (EVP_PKEY_eq(certKey, key) != 1) return false;
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  return ctx && EVP_PKEY_pairwise_check(ctx.get()) == 1;
}

// The subject's one common name as UTF-8.
std::optional<std::string> commonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at < 0 || X509_NAME_get_index_by_NID(subject, NID_commonName, at) >= 0) return std::nullopt;
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
  if (n < 0) return std::nullopt;
  Owned<unsigned char> owned(utf8);
  return std::string(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
}

// Every certificate of the path that lists extended key usages must allow
// client authentication (or any usage).
bool allowsClientAuth(X509* cert) {
  if ((X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) == 0) return true;
  return (X509_get_extended_key_usage(cert) & (XKU_SSL_CLIENT | XKU_ANYEKU)) != 0;
}

// The device certificate chains to the profile CA, the only trust anchor
// (also when it is not self-signed), at the given time.
bool chainVerifies(X509* ca, X509* device, Time now) {
  Owned<X509_STORE> store(X509_STORE_new());
  Owned<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  if (!store || !ctx || X509_STORE_add_cert(store.get(), ca) != 1) return false;
  if (X509_STORE_CTX_init(ctx.get(), store.get(), device, nullptr) != 1) return false;
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(now));
  if (X509_verify_cert(ctx.get()) != 1) return false;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    if (!allowsClientAuth(sk_X509_value(chain, i))) return false;
  }
  return true;
}

Result<void> checkKeyMaterial(const Payloads& payloads, std::string_view device, Time now) {
  Owned<X509> ca = parseCertificate(payloads.CA.str());
  if (!ca) return fail("invalid CA certificate");
  Owned<X509> cert = parseCertificate(payloads.Cert.str());
  if (!cert) return fail("invalid device certificate");
  Owned<EVP_PKEY> key = parseSec1Key(payloads.Key.str());
  if (!keyMatches(key.get(), cert.get())) return fail("device key does not match certificate");
  auto cn = commonName(cert.get());
  if (!cn || *cn != device) return fail("device identity does not match certificate");
  if (!chainVerifies(ca.get(), cert.get(), now))
    return fail("device certificate is expired or not signed by profile CA");
  return {};
}

Result<std::string> sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr) != 1) {
    return fail("cannot compute the profile CA fingerprint");
  }
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

// The CA as the trust match reads it: the text from the first "<ca>" line
// feed to the next "</ca>", wherever that stands. A "</ca>" inside a line
// ahead of the certificate leaves no certificate there: empty.
Result<std::string> caFingerprint(std::string_view data) {
  constexpr std::string_view kOpen = "<ca>\n";
  size_t open = data.find(kOpen);
  std::string_view caText = open == std::string_view::npos ? std::string_view() : data.substr(open + kOpen.size());
  caText = caText.substr(0, caText.find("</ca>"));
  auto pem = decodePem(caText);
  if (!pem) return std::string();
  return sha256Hex(pem->Bytes.view());
}

// The number of a checked device line ("device-" and digits), 0 unless it is
// written the one way a device's own line is.
std::int64_t deviceNumber(std::string_view device) {
  const std::string_view digits = device.substr(device.find('-') + 1);
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size() || id <= 0 || digits.front() == '0') return 0;
  return id;
}

// The fields of the remote, server-name and device lines that checkHeader passed.
void readHeader(const std::vector<std::string_view>& lines, CheckedProfile& out) {
  auto remote = whiteSpaceFields(lines[kRemoteLine]);
  out.Remote = remote[1];
  out.Port = parsePort(remote[2]).value_or(0);
  out.ServerName = whiteSpaceFields(lines[kServerNameLine])[1];
  out.DeviceID = deviceNumber(lines[kDeviceLine].substr(kDevicePrefix.size()));
}

}  // namespace

Result<CheckedProfile> validateProfile(std::string_view data, Time now) {
  if (!sizeAndLineEndingsOK(data)) return fail("invalid profile size or line endings");
  auto lines = splitLines(data);
  if (lines.size() < kMinLines) return fail("incomplete Pelmar profile");
  if (auto r = checkHeader(lines); !r) return fail(r.error());
  CheckedProfile checked;
  if (auto r = readBlocks(lines, checked); !r) return fail(r.error());
  auto result = checkKeyMaterial(checked, lines[kDeviceLine].substr(kDevicePrefix.size()), now);
  ERR_clear_error();  // leave no failure behind on this thread's OpenSSL error queue
  if (!result) return fail(result.error());
  auto fingerprint = caFingerprint(data);
  if (!fingerprint) return fail(fingerprint.error());
  checked.CAFingerprint = std::move(*fingerprint);
  readHeader(lines, checked);
  return checked;
}

}  // namespace pelmar
