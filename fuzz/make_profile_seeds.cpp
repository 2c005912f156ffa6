// Writes a seed corpus for profile_fuzz: sound and broken profiles from a
// fresh development CA, and the catalog that pins the sound ones.
// Usage: make_profile_seeds CORPUS_DIR TRUST_JSON
// (fuzz/corpus/profile_fuzz/ and fuzz/corpus/profile_fuzz.trust.json came from it.)

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "pki.h"

namespace {

// These names go into each issued profile and into the catalog entry written at the end, so the
// two agree. The port 1194 is a literal in both places and has to be kept in step by hand.
constexpr const char* kRemote = "vpn.example.net";
constexpr const char* kServerName = "vpn1.example.net";

bool writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// Changes only the first occurrence, so the crlf seed gets one CRLF line end and keeps LF
// elsewhere. Without a match the text comes back unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_profile_seeds CORPUS_DIR TRUST_JSON\n");
    return 2;
  }
  using namespace pelmar::pki;
  auto ca = Authority::create();
  auto other = Authority::create({.CommonName = "Other CA"});
  if (!ca || !other) {
    std::fprintf(stderr, "make_profile_seeds: cannot make CAs\n");
    return 1;
  }
  auto sub = ca->createIntermediate({.CommonName = "Sub CA"});
  if (!sub) return 1;

  struct Seed {
    const char* name;
    const Authority* issuer;
    DeviceFaults faults;
  };
  // Each row after the first departs from the defaults in one point: a single fault, or the issuer
  // for the intermediate. The pointers reach into ca, other and sub, which must outlive this list.
  const std::vector<Seed> seeds = {
      {"good", &*ca, {}},
      {"expired", &*ca, {.DeviceValidity = Validity::Expired}},
      {"other-ca", &*ca, {.SignedBy = &*other}},
      {"server-auth", &*ca, {.ServerAuthOnly = true}},
      {"other-pair", &*ca, {.KeyOfOtherPair = true}},
      {"pkcs8", &*ca, {.KeyBlock = KeyForm::Pkcs8}},
      {"ca-chain", &*ca, {.CAChain = true}},
      {"cn", &*ca, {.CommonName = "device-8"}},
      {"p384", &*ca, {.Curve = "P-384"}},
      {"intermediate", &*sub, {}},
  };
  std::string good;
  for (const Seed& s : seeds) {
    auto profile = s.issuer->issueProfile(
        {.Remote = kRemote, .Port = 1194, .ServerName = kServerName, .DeviceID = 7, .Faults = s.faults});
    if (!profile) {
      std::fprintf(stderr, "make_profile_seeds: %s\n", profile.error().text().c_str());
      return 1;
    }
    // Keeps the first profile issued, so the row without faults has to stay first: the text edits
    // below start from it.
    if (good.empty()) good = *profile;
    if (!writeText(std::string(argv[1]) + "/" + s.name + ".ovpn", *profile)) return 1;
  }
  // Text edits of the sound profile: the smuggling forms and the boundaries.
  const std::vector<std::pair<const char*, std::string>> edits = {
      {"no-final-newline", good.substr(0, good.size() - 1)},
      {"crlf", replaced(good, "\n", "\r\n")},
      {"indented-close", replaced(good, "<cert>\n", "<cert>\n  </cert>\nwritepid /tmp/x\n<cert>\n")},
      {"long-line", replaced(good, "<cert>\n", "<cert>\n" + std::string(255, 'x') + "</cert>\nverb 4\n<cert>\n")},
      {"ca-cut", replaced(good, "<ca>\n", "<ca>\nnote </ca> here\n")},
      {"port", replaced(good, "1194", "+01194")},
      {"tabs", replaced(good, "remote vpn", "remote\t\u00a0vpn")},
  };
  // In long-line, 255 filler bytes put the closing cert tag at offset 255 of its line. A reader
  // that cut lines there would see the tag at a line start and take verb 4 for a directive.
  for (const auto& [name, text] : edits) {
    if (!writeText(std::string(argv[1]) + "/" + name + ".ovpn", text)) return 1;
  }
  // The fingerprint is that of the CA made in this run, so the catalog and the profiles must be
  // regenerated together.
  std::string trust = "[{\"id\":\"vpn1\",\"remote\":\"" + std::string(kRemote) + "\",\"port\":1194,\"server_cn\":\"" +
                      kServerName + "\",\"ca_fingerprint\":\"" + ca->fingerprint() + "\"}]";
  return writeText(argv[2], trust) ? 0 : 1;
}
