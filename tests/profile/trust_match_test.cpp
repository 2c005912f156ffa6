#include "profile/trust_match.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "profile/profile_text.h"
#include "profile_fixtures.h"

namespace pelmar::testing {
namespace {

std::string upper(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string withColons(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2)
    out += (i ? ":" : "") + hex.substr(i, 2);
  return out;
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  char buf[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    hex += buf;
  }
  return hex;
}

ProfileTrustEntry goodEntry() {
  return {.ID = "vpn1",
          .Remote = std::string(kRemote),
          .Port = kPort,
          .ServerCN = std::string(kServerName),
          .CAFingerprint = testCA().fingerprint()};
}

ProfileTrustEntry with(std::function<void(ProfileTrustEntry&)> edit) {
  ProfileTrustEntry e = goodEntry();
  edit(e);
  return e;
}

TEST(ValidateTrustedProfile, MatchesTheCatalog) {
  const std::string& good = goodProfile();
  const std::string caPem = testCA().certPem();
  const std::string devicePem = good.substr(good.find("<cert>\n") + 7);
  constexpr const char* kNotApproved = "profile is not issued for an approved Pelmar server";
  struct Case {
    const char* name;
    std::string profile;
    std::vector<ProfileTrustEntry> trust;
    std::string selected;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"exact entry", good, {goodEntry()}, "vpn1", nullptr},
      {"empty catalog", good, {}, "vpn1", kNotApproved},
      {"template fault wins", withLine(good, 2, "dev tap"), {}, "vpn1", "unsupported profile directive at line 2"},
      {"other server selected", good, {goodEntry()}, "vpn2", kNotApproved},
      {"no server selected", good, {with([](auto& e) { e.ID = "vpn2"; })}, "", nullptr},
      {"host letter case", good, {with([](auto& e) { e.Remote = "VPN.example.net"; })}, "vpn1", kNotApproved},
      {"other port", good, {with([](auto& e) { e.Port = 1195; })}, "vpn1", kNotApproved},
      {"other server name", good, {with([](auto& e) { e.ServerCN = "vpn2.example.net"; })}, "vpn1", kNotApproved},
      {"upper-case fingerprint",
       good,
       {with([](auto& e) { e.CAFingerprint = upper(e.CAFingerprint); })},
       "vpn1",
       nullptr},
      {"fingerprint with colons",
       good,
       {with([](auto& e) { e.CAFingerprint = withColons(e.CAFingerprint); })},
       "vpn1",
       kNotApproved},
      {"fingerprint of the PEM text",
       good,
       {with([&](auto& e) { e.CAFingerprint = sha256Hex(caPem); })},
       "vpn1",
       kNotApproved},
      {"fingerprint of the device certificate",
       good,
       {with([&](auto& e) { e.CAFingerprint = sha256Hex(decodePem(devicePem)->Bytes.view()); })},
       "vpn1",
       kNotApproved},
      {"port 01194", withLine(good, 4, "remote vpn.example.net 01194"), {goodEntry()}, "vpn1", nullptr},
      {"port +1194", withLine(good, 4, "remote  vpn.example.net\t+1194"), {goodEntry()}, "vpn1", nullptr},
      {"two matching entries", good, {goodEntry(), goodEntry()}, "vpn1", nullptr},
      {"match after a mismatch", good, {with([](auto& e) { e.Port = 443; }), goodEntry()}, "vpn1", nullptr},
      {"</ca> ahead of BEGIN",
       insertAfter(good, "<ca>\n", "issued by the portal </ca> of example\n"),
       {goodEntry()},
       "vpn1",
       "profile CA missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = validateTrustedProfile(c.profile, c.trust, c.selected, std::chrono::system_clock::now());
    if (c.error == nullptr) {
      EXPECT_TRUE(result) << result.error().text();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace pelmar::testing
