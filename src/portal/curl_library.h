#pragma once

// libcurl, loaded by its versioned soname on the first portal call, so that the
// commands that never call the portal (status, disconnect, session-status, the
// controller's idle start) do not pay for loading it and its libraries.

#include <curl/curl.h>

#include "base/error.h"

namespace pelmar {

// The entry points the request layer uses, with libcurl's own signatures.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_strerror) url_strerror;
};

// Loads libcurl once per process (and runs its global set-up); later calls
// return the same table or the same error: "cannot load libcurl.so.4: <why>".
Result<const CurlLibrary*> curlLibrary();

}  // namespace pelmar
