#include "profile/trust_match.h"

#include <openssl/evp.h>

#include "base/text.h"
#include "profile/profile_text.h"
#include "profile/validate_profile.h"

namespace pelmar {

namespace {

struct ProfileFacts {
  std::string_view Host;
  int Port = 0;
  std::string_view Name;
};

// Fields of lines 4 and 9, which validateProfile has already checked.
ProfileFacts profileFacts(std::string_view data) {
  std::string_view lines[9];
  for (std::string_view& line : lines) {
    size_t nl = data.find('\n');
    line = data.substr(0, nl);
    data.remove_prefix(nl + 1);
  }
  auto remote = whiteSpaceFields(lines[3]);
  auto name = whiteSpaceFields(lines[8]);
  return {remote[1], parsePort(remote[2]).value_or(0), name[1]};
}

Result<std::string> sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr) != 1) {
    return fail("cannot compute the profile CA fingerprint");
  }
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

}  // namespace

Result<void> validateTrustedProfile(std::string_view data, const std::vector<profileTrustEntry>& trust,
                                    std::string_view selectedID) {
  if (auto r = validateProfile(data); !r) return r;
  ProfileFacts facts = profileFacts(data);

  // The CA text runs from the first "<ca>" line feed to the next "</ca>",
  // wherever that stands.
  constexpr std::string_view kOpen = "<ca>\n";
  size_t open = data.find(kOpen);
  std::string_view caText = open == std::string_view::npos ? std::string_view() : data.substr(open + kOpen.size());
  caText = caText.substr(0, caText.find("</ca>"));
  auto pem = decodePem(caText);
  if (!pem) return fail("profile CA missing");
  auto fingerprint = sha256Hex(pem->Bytes.view());
  if (!fingerprint) return fail(fingerprint.error());

  for (const profileTrustEntry& entry : trust) {
    if (!selectedID.empty() && entry.ID != selectedID) continue;
    if (entry.Remote == facts.Host && entry.Port == facts.Port && entry.ServerCN == facts.Name &&
        asciiEqualFold(entry.CAFingerprint, *fingerprint))
      return {};
  }
  return fail("profile is not issued for an approved Pelmar server");
}

}  // namespace pelmar
