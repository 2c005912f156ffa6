// validateProfile on a typical profile, next to a baseline that does only the
// OpenSSL work on the same bytes: read both certificates and the key (with the
// same narrow SEC 1 EC decoder the validator uses, not the generic key reader
// that tries every format), compare the keys (and check the pair), verify the
// chain with the CA as only anchor. Prints the ratio of the two medians.

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "pki.h"
#include "profile/validate_profile.h"

namespace {

const std::string& typicalProfile() {
  static const std::string profile = [] {
    auto ca = pelmar::pki::Authority::create();
    auto p =
        ca->issueProfile({.Remote = "vpn.example.net", .Port = 1194, .ServerName = "vpn1.example.net", .DeviceID = 42});
    if (!p) {
      std::fprintf(stderr, "%s\n", p.error().text().c_str());
      std::abort();
    }
    return *p;
  }();
  return profile;
}

// The next PEM object, decoded as a SEC 1 EC private key.
EVP_PKEY* readSec1Key(BIO* bio) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long length = 0;
  if (PEM_read_bio(bio, &name, &header, &der, &length) != 1) return nullptr;
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* ctx =
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "EC", EVP_PKEY_KEYPAIR, nullptr, nullptr);
  const unsigned char* p = der;
  size_t left = static_cast<size_t>(length);
  if (!ctx || std::string(name) != "EC PRIVATE KEY" || OSSL_DECODER_from_data(ctx, &p, &left) != 1 || left != 0) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  OSSL_DECODER_CTX_free(ctx);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_clear_free(der, static_cast<size_t>(length));
  return key;
}

bool opensslOnly(const std::string& profile) {
  BIO* bio = BIO_new_mem_buf(profile.data(), static_cast<int>(profile.size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = readSec1Key(bio);
  bool ok = ca && cert && key && EVP_PKEY_eq(X509_get0_pubkey(cert), key) == 1;
  if (ok) {
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    ok = EVP_PKEY_pairwise_check(pctx) == 1;
    EVP_PKEY_CTX_free(pctx);
  }
  if (ok) {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_add_cert(store, ca);
    X509_STORE_CTX_init(ctx, store, cert, nullptr);
    X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
    ok = X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
  }
  EVP_PKEY_free(key);
  X509_free(cert);
  X509_free(ca);
  BIO_free(bio);
  return ok;
}

void BM_ValidateProfile(benchmark::State& state) {
  const std::string& profile = typicalProfile();
  for (auto _ : state) {
    auto r = pelmar::validateProfile(profile, std::chrono::system_clock::now());
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ValidateProfile);

void BM_OpenSSLBaseline(benchmark::State& state) {
  const std::string& profile = typicalProfile();
  for (auto _ : state) {
    bool ok = opensslOnly(profile);
    if (!ok) state.SkipWithError("baseline failed");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_OpenSSLBaseline);

// Keeps each benchmark's time per iteration, to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (!r.error_occurred && r.run_type == Run::RT_Iteration)
        times[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto validator = reporter.times.find("BM_ValidateProfile"), floor = reporter.times.find("BM_OpenSSLBaseline");
  if (validator == reporter.times.end() || floor == reporter.times.end()) {
    std::fprintf(stderr, "profile_bench: both the validator and its floor must run without error\n");
    return 1;
  }
  std::printf("ratio validateProfile / OpenSSL floor: %.2f\n", validator->second / floor->second);
  return 0;
}
