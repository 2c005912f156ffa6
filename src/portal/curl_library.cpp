#include "portal/curl_library.h"

#include <dlfcn.h>

#include <string>

namespace pelmar {

namespace {

// The ABI-versioned name: the one the package dependency guarantees.
constexpr const char* kSoname = "libcurl.so.4";

template <class F>
bool bind(void* lib, const char* name, F& into) {
  void* symbol = ::dlsym(lib, name);
  into = reinterpret_cast<F>(symbol);
  return symbol != nullptr;
}

Result<CurlLibrary> load() {
  const auto failed = [](std::string why) { return fail(std::string("cannot load ") + kSoname + ": " + why); };
  // Never unloaded: the table stays valid for the life of the process.
  void* lib = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return failed(why != nullptr ? why : "unknown error");
  }
  CurlLibrary c{};
  const bool ok = bind(lib, "curl_global_init", c.global_init) && bind(lib, "curl_easy_init", c.easy_init) &&
                  bind(lib, "curl_easy_setopt", c.easy_setopt) && bind(lib, "curl_easy_perform", c.easy_perform) &&
                  bind(lib, "curl_easy_getinfo", c.easy_getinfo) && bind(lib, "curl_easy_cleanup", c.easy_cleanup) &&
                  bind(lib, "curl_easy_strerror", c.easy_strerror) && bind(lib, "curl_slist_append", c.slist_append) &&
                  bind(lib, "curl_slist_free_all", c.slist_free_all) && bind(lib, "curl_url", c.url) &&
                  bind(lib, "curl_url_set", c.url_set) && bind(lib, "curl_url_cleanup", c.url_cleanup) &&
                  bind(lib, "curl_url_strerror", c.url_strerror);
  if (!ok) return failed("a function is missing");
  if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return failed("its set-up failed");
  return c;
}

}  // namespace

Result<const CurlLibrary*> curlLibrary() {
  static const Result<CurlLibrary> loaded = load();
  if (!loaded) return fail(loaded.error());
  return &*loaded;
}

}  // namespace pelmar
