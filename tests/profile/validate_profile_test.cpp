#include "profile/validate_profile.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <string>

#include "profile/profile_text.h"
#include "profile_fixtures.h"

namespace pelmar::testing {
namespace {

// The text between "<tag>\n" and "</tag>\n" of a profile.
std::string blockContent(std::string_view profile, std::string_view tag) {
  std::string open = "<" + std::string(tag) + ">\n", close = "</" + std::string(tag) + ">\n";
  size_t from = profile.find(open) + open.size();
  return std::string(profile.substr(from, profile.find(close, from) - from));
}

std::string block(std::string_view profile, std::string_view tag) {
  return "<" + std::string(tag) + ">\n" + blockContent(profile, tag) + "</" + std::string(tag) + ">\n";
}

std::string header(std::string_view profile) {
  return std::string(profile.substr(0, profile.find("<ca>\n")));
}

// Explanatory lines after "<ca>" that grow the profile to exactly size bytes.
std::string padTo(const std::string& profile, size_t size) {
  std::string pad;
  size_t left = size - profile.size();
  while (left > 0) {
    size_t line = std::min<size_t>(left, 201);
    if (left - line == 1) --line;
    pad += std::string(line - 1, 'x') + "\n";
    left -= line;
  }
  return insertAfter(profile, "<ca>\n", pad);
}

std::string pemOf(std::string_view type, std::string_view base64) {
  return "-----BEGIN " + std::string(type) + "-----\n" + std::string(base64) + "\n-----END " + std::string(type) +
         "-----\n";
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A SEC 1 P-256 key that carries the certificate's public point beside the
// private scalar of another pair.
std::string keyWithBorrowedPublicPoint() {
  auto own = decodePem(blockContent(goodProfile(), "key"));
  auto other = decodePem(blockContent(issueProfile({.KeyOfOtherPair = true}), "key"));
  std::string der = other->Bytes.str();
  // OpenSSL writes the uncompressed 65-byte point last.
  der.replace(der.size() - 65, 65, own->Bytes.str().substr(own->Bytes.size() - 65));
  return replaceFirst(goodProfile(), blockContent(goodProfile(), "key"), pemOf("EC PRIVATE KEY", base64(der)));
}

struct Case {
  const char* name;
  std::function<std::string()> profile;
  const char* error;  // nullptr: the profile passes
};

void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string profile = c.profile();
    auto result = validateProfile(profile, std::chrono::system_clock::now());
    if (c.error == nullptr) {
      EXPECT_TRUE(result) << result.error().text();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), c.error);
    }
  }
}

// Every failure of the template, in the order the checks run.
TEST(ValidateProfile, RefusesEachFaultWithItsText) {
  const std::string& good = goodProfile();
  const pki::Authority& ca = testCA();
  runCases({
      // size and line endings
      {"empty", [] { return std::string(); }, "invalid profile size or line endings"},
      {"131073 bytes", [&] { return padTo(good, 131073); }, "invalid profile size or line endings"},
      {"CR LF", [&] { return withLine(good, 1, "client\r"); }, "invalid profile size or line endings"},
      {"NUL byte", [&] { return insertAfter(good, "<ca>\n", std::string("a\0b\n", 4)); },
       "invalid profile size or line endings"},
      {"255-byte line", [&] { return insertAfter(good, "<ca>\n", std::string(255, 'x') + "\n"); },
       "invalid profile size or line endings"},
      {"255-byte last line", [&] { return good + std::string(255, 'x'); }, "invalid profile size or line endings"},
      {"long remote line", [&] { return withLine(good, 4, "remote" + std::string(249, ' ') + "vpn.example.net 1194"); },
       "invalid profile size or line endings"},
      // line count comes before the header
      {"27 lines, bad header", [] { return "clientx\n" + std::string(26, '\n'); }, "incomplete Pelmar profile"},
      // fixed lines
      {"line 1 trailing space", [&] { return withLine(good, 1, "client "); },
       "unsupported profile directive at line 1"},
      {"lines 2 and 5 wrong", [&] { return withLine(withLine(good, 2, "dev tap"), 5, "bind"); },
       "unsupported profile directive at line 2"},
      {"line 11 without quotes", [&] { return withLine(good, 11, "static-challenge Authenticator code 1"); },
       "unsupported profile directive at line 11"},
      {"line 15 wrong", [&] { return withLine(good, 15, "verb 4"); }, "unsupported profile directive at line 15"},
      {"fixed line upper case", [&] { return withLine(good, 13, "TLS-version-min 1.2"); },
       "unsupported profile directive at line 13"},
      // remote line
      {"host starts with hyphen", [&] { return withLine(good, 4, "remote -vpn.example.net 1194"); },
       "invalid VPN endpoint"},
      {"two fields", [&] { return withLine(good, 4, "remote vpn.example.net"); }, "invalid VPN endpoint"},
      {"four fields", [&] { return withLine(good, 4, "remote vpn.example.net 1194 udp"); }, "invalid VPN endpoint"},
      {"IPv6 host", [&] { return withLine(good, 4, "remote ::1 1194"); }, "invalid VPN endpoint"},
      {"not remote", [&] { return withLine(good, 4, "Remote vpn.example.net 1194"); }, "invalid VPN endpoint"},
      {"port 0", [&] { return withLine(good, 4, "remote vpn.example.net 0"); }, "invalid VPN port"},
      {"port 65536", [&] { return withLine(good, 4, "remote vpn.example.net 65536"); }, "invalid VPN port"},
      {"port -1194", [&] { return withLine(good, 4, "remote vpn.example.net -1194"); }, "invalid VPN port"},
      {"port huge", [&] { return withLine(good, 4, "remote vpn.example.net 99999999999999999999999"); },
       "invalid VPN port"},
      {"port sign only", [&] { return withLine(good, 4, "remote vpn.example.net +"); }, "invalid VPN port"},
      {"port hex", [&] { return withLine(good, 4, "remote vpn.example.net 0x4aa"); }, "invalid VPN port"},
      // server-name line
      {"name-prefix", [&] { return withLine(good, 9, "verify-x509-name vpn1.example.net name-prefix"); },
       "missing server identity check"},
      {"two name fields", [&] { return withLine(good, 9, "verify-x509-name vpn1.example.net"); },
       "missing server identity check"},
      {"bad server name", [&] { return withLine(good, 9, "verify-x509-name vpn1_example name"); },
       "missing server identity check"},
      // device line
      {"device without digits", [&] { return withLine(good, 16, "# Device: device-"); }, "invalid device identity"},
      {"device trailing space", [&] { return withLine(good, 16, "# Device: device-7 "); }, "invalid device identity"},
      {"device two spaces", [&] { return withLine(good, 16, "# Device:  device-7"); }, "invalid device identity"},
      // blocks
      {"cert, ca, key", [&] { return header(good) + block(good, "cert") + block(good, "ca") + block(good, "key"); },
       "missing profile certificate or key"},
      {"blank line between blocks", [&] { return insertAfter(good, "</ca>\n", "\n"); },
       "missing profile certificate or key"},
      {"no key block", [&] { return header(good) + block(good, "ca") + block(good, "cert") + "\n\n\n\n"; },
       "missing profile certificate or key"},
      {"empty ca block", [&] { return replaceFirst(good, block(good, "ca"), "<ca>\n</ca>\n"); },
       "incomplete profile certificate or key"},
      {"no </cert>", [&] { return replaceFirst(good, "</cert>\n", ""); }, "incomplete profile certificate or key"},
      {"two certificates in <ca>", [] { return issueProfile({.CAChain = true}); }, "invalid PEM block"},
      {"text after END", [&] { return insertAfter(good, "-----END CERTIFICATE-----\n", "trailing\n"); },
       "invalid PEM block"},
      {"no PEM in block", [&] { return replaceFirst(good, blockContent(good, "ca"), "nothing here\n"); },
       "invalid PEM block"},
      {"PEM header", [&] { return insertAfter(good, "-----BEGIN EC PRIVATE KEY-----\n", "Proc-Type: 4,ENCRYPTED\n"); },
       "invalid PEM block"},
      {"END of another type", [&] { return replaceFirst(good, "-----END CERTIFICATE-----", "-----END X509 CRL-----"); },
       "invalid PEM block"},
      {"bad padding", [&] { return replaceFirst(good, "\n-----END CERTIFICATE-----", "=\n-----END CERTIFICATE-----"); },
       "invalid PEM block"},
      {"PKCS #8 key", [] { return issueProfile({.KeyBlock = pki::KeyForm::Pkcs8}); }, "unexpected PEM block"},
      {"RSA key", [] { return issueProfile({.KeyBlock = pki::KeyForm::Rsa}); }, "unexpected PEM block"},
      {"key in cert block", [&] { return replaceFirst(good, blockContent(good, "cert"), blockContent(good, "key")); },
       "unexpected PEM block"},
      {"two final line feeds", [&] { return good + "\n"; }, "extra OpenVPN directives are not allowed"},
      {"comment after </key>", [&] { return good + "# comment\n"; }, "extra OpenVPN directives are not allowed"},
      // key material
      {"CA not X.509", [&] { return replaceFirst(good, blockContent(good, "ca"), pemOf("CERTIFICATE", "AAAA")); },
       "invalid CA certificate"},
      {"device not X.509",
       [&] { return replaceFirst(good, blockContent(good, "cert"), pemOf("CERTIFICATE", "MAMCAQE=")); },
       "invalid device certificate"},
      {"key of another pair", [] { return issueProfile({.KeyOfOtherPair = true}); },
       "device key does not match certificate"},
      {"RSA device certificate", [] { return issueProfile({.RsaCertificate = true}); },
       "device key does not match certificate"},
      {"PKCS #8 DER labelled SEC 1",
       [] {
         std::string p = issueProfile({.KeyBlock = pki::KeyForm::Pkcs8});
         p = replaceFirst(p, "-----BEGIN PRIVATE KEY-----", "-----BEGIN EC PRIVATE KEY-----");
         return replaceFirst(p, "-----END PRIVATE KEY-----", "-----END EC PRIVATE KEY-----");
       },
       "device key does not match certificate"},
      {"borrowed public point", keyWithBorrowedPublicPoint, "device key does not match certificate"},
      {"CN device-8", [] { return issueProfile({.CommonName = "device-8"}); },
       "device identity does not match certificate"},
      {"device-007 against CN device-7", [&] { return withLine(good, 16, "# Device: device-007"); },
       "device identity does not match certificate"},
      {"expired", [] { return issueProfile({.DeviceValidity = pki::Validity::Expired}); },
       "device certificate is expired or not signed by profile CA"},
      {"not yet valid", [] { return issueProfile({.DeviceValidity = pki::Validity::NotYetValid}); },
       "device certificate is expired or not signed by profile CA"},
      {"signed by another CA",
       [] {
         static const auto other = pki::Authority::create();
         return issueProfile({.SignedBy = &*other});
       },
       "device certificate is expired or not signed by profile CA"},
      {"server authentication only", [] { return issueProfile({.ServerAuthOnly = true}); },
       "device certificate is expired or not signed by profile CA"},
      {"CA lists server authentication only",
       [] { return issueProfile({}, *pki::Authority::create({.ExtendedKeyUsage = "serverAuth"})); },
       "device certificate is expired or not signed by profile CA"},
      {"root of an intermediate as profile CA",
       [&] {
         auto sub = ca.createIntermediate({.CommonName = "Pelmar Sub CA"});
         std::string p = issueProfile({}, *sub);
         return replaceFirst(p, blockContent(p, "ca"), ca.certPem());
       },
       "device certificate is expired or not signed by profile CA"},
  });
}

// Earlier blocks are judged before later ones, and the first check wins.
TEST(ValidateProfile, ReportsTheFirstFaultInBlockOrder) {
  const std::string& good = goodProfile();
  std::string badCA = replaceFirst(good, blockContent(good, "ca"), "no pem\n");
  std::string badCAcert = replaceFirst(good, blockContent(good, "ca"), pemOf("CERTIFICATE", "AAAA"));
  runCases({
      {"ca PEM before cert tag", [&] { return replaceFirst(badCA, "</cert>\n", ""); }, "invalid PEM block"},
      {"ca PEM before key type",
       [&] {
         std::string p = issueProfile({.KeyBlock = pki::KeyForm::Pkcs8});
         return replaceFirst(p, blockContent(p, "ca"), "no pem\n");
       },
       "invalid PEM block"},
      {"cert PEM before key tag",
       [&] { return replaceFirst(replaceFirst(good, blockContent(good, "cert"), "x\n"), "<key>", "<kee>"); },
       "invalid PEM block"},
      {"CA parse before key match",
       [&] {
         std::string p = issueProfile({.KeyOfOtherPair = true});
         return replaceFirst(p, blockContent(p, "ca"), pemOf("CERTIFICATE", "AAAA"));
       },
       "invalid CA certificate"},
      {"CA parse before trailing line", [&] { return badCAcert + "extra\n"; },
       "extra OpenVPN directives are not allowed"},
      {"key match before identity", [] { return issueProfile({.KeyOfOtherPair = true, .CommonName = "device-8"}); },
       "device key does not match certificate"},
      {"identity before chain",
       [] { return issueProfile({.DeviceValidity = pki::Validity::Expired, .CommonName = "device-8"}); },
       "device identity does not match certificate"},
  });
}

// Forms the template allows.
TEST(ValidateProfile, AcceptsTheTemplateVariants) {
  const std::string& good = goodProfile();
  const pki::Authority& ca = testCA();
  std::string noFinalNewline = good.substr(0, good.size() - 1);
  runCases({
      {"with final line feed", [&] { return good; }, nullptr},
      {"without final line feed", [&] { return noFinalNewline; }, nullptr},
      {"exactly 131072 bytes", [&] { return padTo(good, 131072); }, nullptr},
      {"254-byte line", [&] { return insertAfter(good, "<ca>\n", std::string(254, 'x') + "\n"); }, nullptr},
      {"port 65535", [&] { return withLine(good, 4, "remote vpn.example.net 65535"); }, nullptr},
      {"port 01194", [&] { return withLine(good, 4, "remote vpn.example.net 01194"); }, nullptr},
      {"port +1194", [&] { return withLine(good, 4, "remote vpn.example.net +1194"); }, nullptr},
      {"tab and two spaces", [&] { return withLine(good, 4, "remote\tvpn.example.net  1194"); }, nullptr},
      {"Unicode white space",
       [&] { return withLine(good, 4, "\u3000remote\u00a0vpn.example.net\u2003\u202f1194\u0085"); }, nullptr},
      {"server name with leading and trailing space",
       [&] { return withLine(good, 9, " verify-x509-name\u2000vpn1.example.net\tname\v"); }, nullptr},
      {"IPv4 host", [&] { return withLine(good, 4, "remote 192.0.2.10 1194"); }, nullptr},
      {"blank lines after END", [&] { return insertAfter(good, "-----END CERTIFICATE-----\n", "\n  \n"); }, nullptr},
      {"explanatory line ahead of BEGIN",
       [&] { return insertAfter(good, "<cert>\n", "Certificate: device-7 </cert> issued today\n"); }, nullptr},
      {"device-007 with CN device-007",
       [] { return withLine(issueProfile({.CommonName = "device-007"}), 16, "# Device: device-007"); }, nullptr},
      {"intermediate CA as anchor", [&] { return issueProfile({}, *ca.createIntermediate()); }, nullptr},
      {"CA lists client authentication",
       [] { return issueProfile({}, *pki::Authority::create({.ExtendedKeyUsage = "clientAuth"})); }, nullptr},
      {"CA lists any usage",
       [] { return issueProfile({}, *pki::Authority::create({.ExtendedKeyUsage = "anyExtendedKeyUsage"})); }, nullptr},
      {"P-224 key", [] { return issueProfile({.Curve = "P-224"}); }, nullptr},
      {"P-384 key", [] { return issueProfile({.Curve = "P-384"}); }, nullptr},
      {"P-521 key", [] { return issueProfile({.Curve = "P-521"}); }, nullptr},
  });
}

}  // namespace
}  // namespace pelmar::testing
