// validateProfile on a typical profile, next to a baseline that does only the
// OpenSSL work on the same bytes: read both certificates and the key, compare
// the keys (and check the pair), verify the chain with the CA as only anchor.

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstdlib>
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

bool opensslOnly(const std::string& profile) {
  BIO* bio = BIO_new_mem_buf(profile.data(), static_cast<int>(profile.size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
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
    auto r = pelmar::validateProfile(profile);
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

}  // namespace

BENCHMARK_MAIN();
