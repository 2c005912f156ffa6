#include "portal/api.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>

#include "base/text.h"
#include "portal/curl_library.h"

namespace pelmar {

namespace {

constexpr size_t kHeaderCap = 1048576;

// TLS verification results (OpenSSL's numbering, which libcurl reports) that
// mean the portal's certificate chains to no authority this computer trusts:
// issuer unknown, self-signed, or a self-signed root in the chain.
constexpr long kUntrustedIssuerResults[] = {
    2,   // unable to get issuer certificate
    18,  // self-signed certificate
    19,  // self-signed certificate in the chain
    20,  // unable to get local issuer certificate
    21,  // unable to verify the first certificate
};

bool untrustedIssuer(long verifyResult) {
  return std::ranges::find(kUntrustedIssuerResults, verifyResult) != std::end(kUntrustedIssuerResults);
}

// A method name is an RFC 9110 token.
bool isToken(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, isHttpTokenChar);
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
  Secret body;  // replies carry cookies, grants and profiles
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
    ex->body.append(std::string_view(data, room));
    ex->capped = true;
    return 0;
  }
  ex->body.append(std::string_view(data, n));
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
    ex->response.SetCookies.clear();
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const std::string_view name = trimSpace(line.substr(0, colon));
  if (asciiEqualFold(name, "Set-Cookie")) {
    ex->response.SetCookies.emplace_back(trimSpace(line.substr(colon + 1)));
    return n;
  }
  ex->response.Headers.emplace_back(std::string(name), std::string(trimSpace(line.substr(colon + 1))));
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
struct PortalErrorReply {
  std::string Error;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("error", self.Error);
  }
};

struct CurlDeleter {
  // A handle exists only once the library is loaded.
  void operator()(CURL* handle) const {
    if (auto curl = curlLibrary()) (*curl)->easy_cleanup(handle);
  }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// A fresh client for one call; the whole exchange must end within timeout.
Result<CurlHandle> newClient(std::string_view origin, std::chrono::milliseconds timeout) {
  auto lib = curlLibrary();
  if (!lib) return fail(lib.error());
  const CurlLibrary& curl = **lib;
  CurlHandle h(curl.easy_init());
  if (!h) return fail("cannot create the HTTP client");
  CURL* c = h.get();
  // At least 1 ms: 0 would mean no time-out at all.
  const long timeoutMs = std::max<long>(1, static_cast<long>(timeout.count()));
  bool ok = curl.easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs) == CURLE_OK &&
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

}  // namespace

std::vector<std::string> ApiResponse::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : Headers) {
    if (asciiEqualFold(k, name)) out.push_back(v);
  }
  return out;
}

ApiReply apiCall(std::string_view origin, std::string_view cookie, std::string_view method, std::string_view path,
                 const ApiBody& input, const ApiOutput& output, Clock& clock) {
  const Deadline deadline = clock.deadlineAfter(kPortalTimeout);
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

  auto client = newClient(origin, timeLeft(deadline));
  if (!client) return failed(client.error());
  CURL* c = client->get();

  HeaderList headers(curl);
  // Without this, curl holds larger bodies back for a "100 Continue" that
  // many servers never send.
  bool ok = headers.add("Expect:");
  if (input.text()) ok = ok && headers.add("Content-Type: application/json");
  if (!cookie.empty()) {
    // Built in one buffer of its final size: the cookie is never copied into a
    // plain string.
    constexpr std::string_view kCookieHeader = "Cookie: swf_session=";
    Secret line;
    line.reserve(kCookieHeader.size() + cookie.size());
    line += kCookieHeader;
    line += cookie;
    ok = ok && headers.add(line.str());
  }
  if (!ok) return failed(Error("cannot build the portal request"));

  Exchange ex;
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
  // The portal's endpoints use GET and POST only; any other token method is
  // sent as it is.
  if (method != "POST" && (method != "GET" || input.text())) {
    ok = ok && curl.easy_setopt(c, CURLOPT_CUSTOMREQUEST, methodText.c_str()) == CURLE_OK;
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
    long verifyResult = 0;
    if (status == 0 && rc == CURLE_PEER_FAILED_VERIFICATION &&
        curl.easy_getinfo(c, CURLINFO_SSL_VERIFYRESULT, &verifyResult) == CURLE_OK && untrustedIssuer(verifyResult))
      return failed(Error::joined({transportError(cause()), Error(std::string(kUntrustedCAStep))})
                        .withCode(ErrorCode::kUntrustedPortalCA));
    if (status == 0) return failed(transportError(cause()));
    ex.response.Status = static_cast<int>(status);
    return ApiReply{std::move(ex.response), transportError(cause())};
  }
  ex.response.Status = static_cast<int>(status);

  if (status >= 200 && status <= 299) {
    if (output && !output(ex.body.view())) return ApiReply{std::move(ex.response), Error("invalid portal response")};
    return ApiReply{std::move(ex.response), std::nullopt};
  }
  PortalErrorReply reply;
  (void)decodeJson(ex.body.view(), reply);
  // The portal's text ends up on a terminal: no control characters.
  std::string text = reply.Error.empty() ? std::string(reasonPhrase(static_cast<int>(status))) : printable(reply.Error);
  Error refused(std::string(path) + ": " + text);
  // A session the portal no longer accepts: the portal's own words, then the way out.
  if (status == 401 && !cookie.empty())
    refused = Error::joined({std::move(refused), Error(std::string(kSessionEndedStep))});
  return ApiReply{std::move(ex.response), std::move(refused)};
}

std::string_view reasonPhrase(int status) {
  // The IANA registry's phrases, sorted by code.
  static constexpr std::pair<int, std::string_view> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  const auto* it = std::ranges::lower_bound(kPhrases, status, {}, &std::pair<int, std::string_view>::first);
  return it != std::end(kPhrases) && it->first == status ? it->second : std::string_view();
}

}  // namespace pelmar
