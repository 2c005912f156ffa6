#include "portal/api.h"

#include <algorithm>
#include <cstdio>

#include "base/text.h"
#include "portal/curl_library.h"

namespace pelmar {

namespace {

constexpr size_t kHeaderCap = 1048576;

bool asciiEqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// RFC 9110 token characters: what a method name may hold.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  return std::ranges::all_of(s, [](char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// A cookie value goes into a header line: no control bytes may ride along.
bool isHeaderSafe(std::string_view s) {
  return std::ranges::none_of(s, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Headers sent with the request; the cookie line is wiped when it goes away.
class HeaderList {
 public:
  explicit HeaderList(const CurlLibrary& curl) : curl_(curl) {}
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() {
    for (curl_slist* p = list_; p != nullptr; p = p->next)
      zeroBytes(p->data, std::char_traits<char>::length(p->data));
    curl_.slist_free_all(list_);
  }
  bool add(const std::string& line) {
    curl_slist* next = curl_.slist_append(list_, line.c_str());
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  const CurlLibrary& curl_;
  curl_slist* list_ = nullptr;
};

struct Exchange {
  std::string body;
  bool capped = false;
  size_t headerBytes = 0;
  bool headersTooLarge = false;
  ApiResponse response;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  size_t room = kPortalBodyCap - ex->body.size();
  if (n > room) {
    // Keep what fits and stop the transfer: the rest is never read.
    ex->body.append(data, room);
    ex->capped = true;
    return 0;
  }
  ex->body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  ex->headerBytes += n;
  if (ex->headerBytes > kHeaderCap) {
    ex->headersTooLarge = true;
    return 0;
  }
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 1xx reply): only the final reply counts.
    ex->response.Headers.clear();
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  ex->response.Headers.emplace_back(std::string(trimSpace(line.substr(0, colon))),
                                    std::string(trimSpace(line.substr(colon + 1))));
  return n;
}

// The origin's host is this machine's loopback: http://127.0.0.1:PORT or
// http://localhost:PORT (or the IPv6 loopback).
bool isLoopbackOrigin(std::string_view origin) {
  const size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view host = origin.substr(scheme + 3);
  host = host.substr(0, host.find('/'));
  if (host.starts_with("[::1]")) return true;
  host = host.substr(0, host.find(':'));
  return host == "127.0.0.1" || host == "localhost";
}

// Decodes the portal's error record; any decoding failure leaves it empty.
struct portalErrorReply {
  std::string Error;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("error", self.Error);
  }
};

}  // namespace

void CurlDeleter::operator()(CURL* handle) const {
  // A handle exists only once the library is loaded.
  if (auto curl = curlLibrary()) (*curl)->easy_cleanup(handle);
}

std::vector<std::string> ApiResponse::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : Headers) {
    if (asciiEqualFold(k, name)) out.push_back(v);
  }
  return out;
}

Result<CurlHandle> httpForOrigin(std::string_view origin) {
  auto lib = curlLibrary();
  if (!lib) return fail(lib.error());
  const CurlLibrary& curl = **lib;
  CurlHandle h(curl.easy_init());
  if (!h) return fail("cannot create the HTTP client");
  CURL* c = h.get();
  bool ok = curl.easy_setopt(c, CURLOPT_TIMEOUT_MS, kPortalTimeoutMs) == CURLE_OK &&
            curl.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            // Threads call this concurrently: no signals for time-outs.
            curl.easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  // A proxy between us and our own machine would only see the sign-in body
  // (password and code) in clear text: loopback is always reached directly.
  if (isLoopbackOrigin(origin)) ok = ok && curl.easy_setopt(c, CURLOPT_NOPROXY, "*") == CURLE_OK;
  if (!ok) return fail("cannot configure the HTTP client");
  return h;
}

ApiReply apiCall(std::string_view origin, std::string_view cookie, std::string_view method, std::string_view path,
                 const ApiBody& input, const ApiOutput& output) {
  const std::string url = std::string(origin) + std::string(path);
  auto failed = [](Error e) { return ApiReply{std::nullopt, std::move(e)}; };

  if (!isToken(method)) return failed(Error("invalid HTTP method \"" + std::string(method) + "\""));
  auto lib = curlLibrary();
  if (!lib) return failed(lib.error());
  const CurlLibrary& curl = **lib;
  {
    CURLU* u = curl.url();
    if (u == nullptr) return failed(Error("cannot parse the portal URL"));
    CURLUcode rc = curl.url_set(u, CURLUPART_URL, url.c_str(), 0);
    curl.url_cleanup(u);
    if (rc != CURLUE_OK) return failed(Error("invalid portal URL \"" + url + "\": " + curl.url_strerror(rc)));
  }
  if (!isHeaderSafe(cookie)) return failed(Error("invalid session cookie"));

  auto client = httpForOrigin(origin);
  if (!client) return failed(client.error());
  CURL* c = client->get();

  HeaderList headers(curl);
  // Without this, curl holds larger bodies back for a "100 Continue" that
  // many servers never send.
  bool ok = headers.add("Expect:");
  if (input.text()) ok = ok && headers.add("Content-Type: application/json");
  if (!cookie.empty()) {
    std::string line = "Cookie: swf_session=" + std::string(cookie);
    ok = ok && headers.add(line);
    zeroString(line);
  }
  if (!ok) return failed(Error("cannot build the portal request"));

  Exchange ex;
  ZeroOnExit wipeBody(ex.body);
  std::string methodText(method);
  char errbuf[CURL_ERROR_SIZE] = {};
  ok = curl.easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
       curl.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
       curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody) == CURLE_OK &&
       curl.easy_setopt(c, CURLOPT_WRITEDATA, &ex) == CURLE_OK &&
       curl.easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader) == CURLE_OK &&
       curl.easy_setopt(c, CURLOPT_HEADERDATA, &ex) == CURLE_OK &&
       curl.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK;
  if (input.text()) {
    const std::string& body = input.text()->str();
    ok = ok && curl.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) == CURLE_OK &&
         curl.easy_setopt(c, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK;
  } else if (method == "POST") {
    ok = ok && curl.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0}) == CURLE_OK &&
         curl.easy_setopt(c, CURLOPT_POSTFIELDS, "") == CURLE_OK;
  }
  if (method == "HEAD") ok = ok && curl.easy_setopt(c, CURLOPT_NOBODY, 1L) == CURLE_OK;
  if (method != "GET" && method != "POST" && method != "HEAD") {
    ok = ok && curl.easy_setopt(c, CURLOPT_CUSTOMREQUEST, methodText.c_str()) == CURLE_OK;
  } else if (method == "GET" && input.text()) {
    ok = ok && curl.easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET") == CURLE_OK;
  }
  if (!ok) return failed(Error("cannot build the portal request"));

  CURLcode rc = curl.easy_perform(c);
  long status = 0;
  curl.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  auto transportError = [&](std::string cause) { return Error(methodText + " " + url + ": " + std::move(cause)); };
  auto cause = [&]() -> std::string { return errbuf[0] != '\0' ? std::string(errbuf) : curl.easy_strerror(rc); };

  if (ex.headersTooLarge) return failed(transportError("reply headers exceed 1048576 bytes"));
  const bool capped = rc == CURLE_WRITE_ERROR && ex.capped;
  if (rc != CURLE_OK && !capped) {
    // Without a status no reply arrived; with one, the body read failed.
    if (status == 0) return failed(transportError(cause()));
    ex.response.Status = static_cast<int>(status);
    return ApiReply{std::move(ex.response), transportError(cause())};
  }
  ex.response.Status = static_cast<int>(status);

  if (status >= 200 && status <= 299) {
    if (output && !output(ex.body)) return ApiReply{std::move(ex.response), Error("invalid portal response")};
    return ApiReply{std::move(ex.response), std::nullopt};
  }
  portalErrorReply reply;
  (void)decodeJson(ex.body, reply);
  // The portal's text ends up on a terminal: no control characters.
  std::string text = reply.Error.empty() ? std::string(reasonPhrase(static_cast<int>(status))) : printable(reply.Error);
  return ApiReply{std::move(ex.response), Error(std::string(path) + ": " + text)};
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

}  // namespace pelmar
