/*
 * Fills a table of libcurl function pointers at run time and hands out one shared copy of it. The
 * first request loads the library, binds each entry point and runs the global set-up; the outcome,
 * table or error, is then kept, so a failed load is not retried.
 */
#include "portal/curl_library.h"

#include <string>

#include "base/shared_library.h"

namespace pelmar {

namespace {

// The ABI-versioned name: the one the package dependency guarantees.
constexpr const char* kSoname = "libcurl.so.4";

Result<CurlLibrary> load() {
  const auto failed = [](std::string why) { return fail(std::string("cannot load ") + kSoname + ": " + why); };
  const auto lib = SharedLibrary::load(kSoname);
  if (!lib) return fail(lib.error());
  CurlLibrary c{};
  const bool ok = lib->bind("curl_global_init", c.global_init) && lib->bind("curl_easy_init", c.easy_init) &&
                  lib->bind("curl_easy_setopt", c.easy_setopt) && lib->bind("curl_easy_perform", c.easy_perform) &&
                  lib->bind("curl_easy_getinfo", c.easy_getinfo) && lib->bind("curl_easy_cleanup", c.easy_cleanup) &&
                  lib->bind("curl_easy_strerror", c.easy_strerror) && lib->bind("curl_slist_append", c.slist_append) &&
                  lib->bind("curl_slist_free_all", c.slist_free_all) && lib->bind("curl_url", c.url) &&
                  lib->bind("curl_url_set", c.url_set) && lib->bind("curl_url_cleanup", c.url_cleanup) &&
                  lib->bind("curl_url_strerror", c.url_strerror);
  if (!ok) return failed("a function is missing");
  // Has to succeed before a caller can create an easy handle, so the table is released only after
  // it.
  if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return failed("its set-up failed");
  return c;
}

}  // namespace

Result<const CurlLibrary*> curlLibrary() {
  // Initialisation of a local static is thread-safe: concurrent first callers wait for one load().
  static const Result<CurlLibrary> loaded = load();
  if (!loaded) return fail(loaded.error());
  return &*loaded;
}

}  // namespace pelmar
