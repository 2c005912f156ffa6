/*
 * Runs a small portal over HTTP or HTTPS inside the calling process: sign-in, servers, devices and
 * connection grants, all kept in memory. start() prepares the Impl, binds the port and hands the
 * listen loop to a thread; httplib's workers then pass each request through dispatch() to
 * answer(), which records it and uses a scripted reply if one is set, or else the route table. The
 * request handlers and the public methods share their state under one mutex. stop() first wakes
 * the replies that are being held back, then ends the loop and joins the thread.
 */
#include "devportal.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "portal/records.h"
#include "totp.h"

namespace pelmar::devportal {

namespace {

constexpr const char* kCookieName = "swf_session";
// In bytes, 1 MiB. httplib refuses a larger body itself, so such a request does not reach
// dispatch() and is not recorded.
constexpr size_t kRequestCap = 1048576;

// Self is deduced, so one field list binds both to a writable object when decoding and to a const
// one when encoding. The JSON types below work the same way.
struct grantCheckRequest {
  std::string Grant;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("grant", self.Grant);
  }
};

struct grantCheckReply {
  bool Valid = false;
  std::string Username;
  std::string ServerID;
  std::int64_t DeviceID = 0;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    // Written without omitEmpty, so a refusal still carries the key "valid".
    f("valid", self.Valid);
    f("username", omitEmpty(self.Username));
    f("server_id", omitEmpty(self.ServerID));
    f("device_id", omitEmpty(self.DeviceID));
  }
};

struct errorReply {
  std::string Error;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("error", self.Error);
  }
};

// The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
// sides. For equal sizes the time taken does not depend on where the texts differ.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The "swf_session" value of a request's Cookie headers, if any.
std::string sessionCookie(const httplib::Request& req) {
  // A request may carry several Cookie headers; they are searched in turn and the first match
  // wins.
  auto range = req.headers.equal_range("Cookie");
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view rest = it->second;
    while (!rest.empty()) {
      // For "a=1; swf_session=abc" the first part is "a=1". The rest, " swf_session=abc", loses
      // its leading blank and yields "abc".
      auto end = rest.find(';');
      std::string_view part = rest.substr(0, end);
      while (!part.empty() && part.front() == ' ')
        part.remove_prefix(1);
      // The "=" belongs to the prefix, so a cookie named swf_session2 does not match.
      if (part.starts_with(std::string(kCookieName) + "="))
        return std::string(part.substr(std::strlen(kCookieName) + 1));
      // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing away and
      // the last part would be read for ever.
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return {};
}

// The device number captured by the route's pattern. Digits alone are not enough: "0" and a number
// above the int64 range, such as 9223372036854775808, give nullopt, which the handlers answer like
// an unknown device.
std::optional<std::int64_t> deviceNumber(const httplib::Request& req) {
  if (req.matches.size() < 2) return std::nullopt;
  std::string text = req.matches[1].str();
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v <= 0) return std::nullopt;
  return v;
}

template <class T>
void sendJson(httplib::Response& res, int status, const T& value) {
  res.status = status;
  res.set_content(encodeJson(value), "application/json");
}

void sendError(httplib::Response& res, int status, std::string text) {
  sendJson(res, status, errorReply{std::move(text)});
}

// Set for the request a worker thread is answering with a scripted reply, so
// the error handler leaves its body alone.
thread_local bool tScripted = false;

}  // namespace

// Header names are compared without regard to ASCII case, and the first of several equal names is
// returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (asciiEqualFold(k, name)) return v;
  }
  return std::nullopt;
}

struct DevPortal::Impl {
  Options options;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  // Set by the listen thread as its last act; stop() polls it.
  std::atomic<bool> finished{false};
  int port = 0;
  std::optional<pki::Authority> ca;

  // Guards the members from stopping to nextDevice, and options.Servers, which setServers()
  // replaces while requests run. The other options, port, ca and table are settled before the
  // thread starts and are read without it.
  mutable std::mutex mu;
  // Wakes scripted replies that wait in scripted(); stop() notifies it after setting stopping.
  std::condition_variable released;
  bool stopping = false;
  std::vector<RecordedRequest> requests;
  // Keyed by method and exact path, not by pattern.
  std::map<std::pair<std::string, std::string>, ScriptedReply> scripts;
  std::map<std::string, std::string> sessions;  // cookie -> user name
  std::map<std::int64_t, DeviceRecord> devices;
  // Devices that the status endpoint reports as not found although they are still in devices.
  // Granting and revoking do not look here.
  std::map<std::int64_t, bool> missing;
  std::map<std::string, GrantRecord> grants;
  // Counts on even after forgetDevices() or a failed enrolment, so a number is not given out
  // twice.
  std::int64_t nextDevice = 1;

  const Account* account(std::string_view username) const {
    for (const Account& a : options.Accounts) {
      if (a.Username == username) return &a;
    }
    return nullptr;
  }
  // The pointer leads into options.Servers, so it is good only while the caller holds mu.
  const Server* findServer(std::string_view id) const {
    for (const Server& s : options.Servers) {
      if (s.ID == id) return &s;
    }
    return nullptr;
  }

  // The signed-in user of a request, or empty (lock held).
  std::string userOf(const httplib::Request& req) const {
    std::string cookie = sessionCookie(req);
    if (cookie.empty()) return {};
    auto it = sessions.find(cookie);
    return it == sessions.end() ? std::string() : it->second;
  }

  // Expects mu to be held. The number is taken before the profile is issued because it goes into
  // the profile, so a failure uses it up.
  Result<DeviceRecord> enrol(std::string_view username, const Server& srv, std::string label, std::string status) {
    std::int64_t id = nextDevice++;
    auto profile = ca->issueProfile(pki::ProfileRequest{srv.Remote, srv.Port, srv.ServerCN, id, {}});
    if (!profile) return fail(profile.error());
    DeviceRecord d{id, std::string(username), srv.ID, std::move(label), std::move(status), std::move(*profile)};
    devices[id] = d;
    return d;
  }

  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
  };
  // Searched in the order of the add() calls.
  std::vector<Route> table;
  void add(std::string method, const char* pattern, Handler h) {
    table.push_back({std::move(method), std::regex(pattern), std::move(h)});
  }

  // Records the request, then answers it with its scripted reply or its route.
  void dispatch(const httplib::Request& req, httplib::Response& res);
  void answer(const httplib::Request& req, httplib::Response& res);
  std::mutex answeredMu;  // one OnAnswered call at a time
  bool scripted(const httplib::Request& req, httplib::Response& res);
  void routes();
};

// Records the request, and returns true if a script has filled in the response. Recording comes
// first, so requests() shows a request even while its reply is still held back.
bool DevPortal::Impl::scripted(const httplib::Request& req, httplib::Response& res) {
  std::unique_lock lock(mu);
  RecordedRequest rec{req.method, req.path, {}, req.body};
  for (const auto& [k, v] : req.headers)
    rec.Headers.emplace_back(k, v);
  requests.push_back(std::move(rec));
  auto it = scripts.find({req.method, req.path});
  if (it == scripts.end()) return false;
  // A copy, because the waits below release mu and script() or clearScripts() may then replace or
  // erase the entry.
  ScriptedReply reply = it->second;
  if (reply.Never) {
    // Waiting releases mu, so other requests go on meanwhile. The wait ends only when the portal
    // stops, and the reply is then filled in as usual.
    released.wait(lock, [&] { return stopping; });
  } else if (reply.Delay.count() > 0) {
    // stop() cuts the delay short. The predicate keeps a spurious wakeup from doing the same.
    released.wait_for(lock, reply.Delay, [&] { return stopping; });
  }
  tScripted = true;
  res.status = reply.Status;
  for (const auto& [k, v] : reply.Headers)
    res.set_header(k, v);
  if (!reply.Body.empty()) res.set_content(reply.Body, reply.ContentType);
  return true;
}

// OnAnswered gets a line such as "GET /api/servers 200". It runs once the response is filled in
// but before httplib sends it, and mu is free by then, so the callback may call requests() or
// script().
void DevPortal::Impl::dispatch(const httplib::Request& req, httplib::Response& res) {
  answer(req, res);
  if (!options.OnAnswered) return;
  std::lock_guard lock(answeredMu);
  options.OnAnswered(req.method + " " + req.path + " " + std::to_string(res.status));
}

void DevPortal::Impl::answer(const httplib::Request& req, httplib::Response& res) {
  // Worker threads serve many requests, so a value left from an earlier one has to be cleared.
  tScripted = false;
  if (scripted(req, res)) return;
  bool pathKnown = false;
  for (const Route& r : table) {
    // The match results point into the path they were made from, so the copy is matched against
    // its own path and lives until the handler returns. For /api/my/devices/7 the handler finds
    // "7" in matches[1].
    httplib::Request routed = req;
    // regex_match needs the whole path to fit, so /api/servers does not catch
    // /api/servers/profile-trust.
    if (!std::regex_match(routed.path, routed.matches, r.pattern)) continue;
    pathKnown = true;
    if (r.method == req.method) return r.handler(routed, res);
  }
  // A DELETE of /api/login fits a pattern but no method and gets 405; a path that fits no pattern
  // gets 404.
  if (pathKnown) return sendError(res, 405, "method not allowed");
  sendError(res, 404, "not found");
}

void DevPortal::Impl::routes() {
  httplib::Server& s = *server;
  s.set_payload_max_length(kRequestCap);
  // In seconds. An idle connection occupies a worker, and the listen loop waits for its workers
  // when it ends, so a long timeout would slow down stop().
  s.set_keep_alive_timeout(1);
  // One catch-all route per method: the portal does its own routing so that
  // scripted replies and the request record see every request with its body.
  auto all = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  s.Get(".*", all);
  s.Post(".*", all);
  s.Put(".*", all);
  s.Patch(".*", all);
  s.Delete(".*", all);
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // httplib calls this for error statuses. Bodies written by sendError() stay, and a scripted
    // reply with an empty body stays empty; what remains are httplib's own failures, which get a
    // JSON body here.
    if (tScripted || !res.body.empty()) return;
    res.set_content(encodeJson(errorReply{res.status == 404 ? "not found" : "request failed"}), "application/json");
  });

  add("POST", "/api/login", [this](const httplib::Request& req, httplib::Response& res) {
    SignInRequest in;
    if (!decodeJson(req.body, in)) return sendError(res, 400, "invalid sign-in request");
    std::lock_guard lock(mu);
    const Account* a = account(in.Username);
    // The null test must come first, since the account's secret is read after it. The fixed code,
    // if one is set, is accepted beside the current authenticator code, not instead of it.
    bool codeOK = a != nullptr && ((options.FixedCode && constantTimeEqual(in.Code.view(), *options.FixedCode)) ||
                                   totpAccepts(a->TotpSecret, in.Code.view(), std::chrono::system_clock::now()));
    if (a == nullptr || !constantTimeEqual(in.Password.view(), a->Password) || !codeOK) {
      // One message for all the causes, so the reply does not tell which part was wrong.
      return sendError(res, 401, "invalid username, password or authenticator code");
    }
    std::string cookie = randomToken();
    if (cookie.empty()) return sendError(res, 500, "cannot create a session");
    // Each sign-in adds a session; earlier cookies of the same user stay valid until their own
    // logout.
    sessions[cookie] = a->Username;
    std::string attrs = "; Path=/; HttpOnly; SameSite=Strict";
    // Only with TLS, because clients do not send a Secure cookie back over plain HTTP.
    if (options.Tls) attrs += "; Secure";
    res.set_header("Set-Cookie", std::string(kCookieName) + "=" + cookie + attrs);
    sendJson(res, 200, SignInReply{a->Username, a->Role});
  });

  // Every other endpoint needs a session; the handler gets the user name.
  auto authed = [this](auto handler) {
    return [this, handler](const httplib::Request& req, httplib::Response& res) {
      // Held for the whole handler, so handlers use the maps and enrol() directly. They must not
      // lock mu again, nor call a public method that does: std::mutex is not recursive and the
      // thread would block itself.
      std::lock_guard lock(mu);
      std::string user = userOf(req);
      if (user.empty()) return sendError(res, 401, "sign in first");
      handler(req, res, user);
    };
  };

  add("POST", "/api/logout", authed([this](const httplib::Request& req, httplib::Response& res, const std::string&) {
        // Ends this session only, not the user's others.
        sessions.erase(sessionCookie(req));
        sendJson(res, 200, EmptyObject{});
      }));

  add("GET", "/api/servers", authed([this](const httplib::Request&, httplib::Response& res, const std::string&) {
        std::vector<ServerChoice> list;
        for (const Server& srv : options.Servers)
          list.push_back({srv.ID, srv.Name});
        sendJson(res, 200, list);
      }));

  add("GET", "/api/servers/profile-trust",
      authed([this](const httplib::Request&, httplib::Response& res, const std::string&) {
        std::vector<ProfileTrustEntry> list;
        for (const Server& srv : options.Servers) {
          // All servers show the same fingerprint because enrol() issues every profile from the
          // one CA.
          list.push_back({srv.ID, srv.Remote, srv.Port, srv.ServerCN, ca->fingerprint()});
        }
        sendJson(res, 200, list);
      }));

  add("GET", R"(/api/my/devices/(\d+))",
      authed([this](const httplib::Request& req, httplib::Response& res, const std::string& user) {
        auto id = deviceNumber(req);
        auto it = id ? devices.find(*id) : devices.end();
        // Another user's device is answered like an unknown one. The order matters: missing[*id]
        // is reached only once a device was found, so id holds a value there.
        if (it == devices.end() || it->second.Username != user || missing[*id]) {
          return sendError(res, 404, "device not found");
        }
        sendJson(res, 200, OwnedDevice{it->second.ID, it->second.ServerID, it->second.Status});
      }));

  add("POST", "/api/devices",
      authed([this](const httplib::Request& req, httplib::Response& res, const std::string& user) {
        DeviceRequest in;
        // A label is required; an empty one is refused like broken JSON.
        if (!decodeJson(req.body, in) || in.Label.empty()) return sendError(res, 400, "invalid device request");
        const Server* srv = findServer(in.ServerID);
        if (srv == nullptr) return sendError(res, 404, "server not found");
        auto d = enrol(user, *srv, in.Label, "active");
        if (!d) return sendError(res, 500, "cannot issue the device profile");
        sendJson(res, 200, IssuedDevice{d->ID, d->ServerID, Secret(d->Profile)});
      }));

  add("POST", R"(/api/devices/(\d+)/grant)",
      authed([this](const httplib::Request& req, httplib::Response& res, const std::string& user) {
        auto id = deviceNumber(req);
        auto it = id ? devices.find(*id) : devices.end();
        if (it == devices.end() || it->second.Username != user) return sendError(res, 404, "device not found");
        // The status becomes part of the message, for example "device is revoked".
        if (it->second.Status != "active") return sendError(res, 403, "device is " + it->second.Status);
        std::string grant = randomToken();
        if (grant.empty()) return sendError(res, 500, "cannot create a grant");
        Time expires = std::chrono::system_clock::now() + options.GrantLifetime;
        // The stored record and the reply carry the same expiry time. Earlier grants of the device
        // remain usable until they expire.
        grants[grant] = GrantRecord{user, it->second.ServerID, it->second.ID, expires};
        sendJson(res, 200, ConnectionGrant{Secret(grant), it->second.ServerID, it->second.ID, expires});
      }));

  add("POST", R"(/api/my/devices/(\d+)/revoke)",
      authed([this](const httplib::Request& req, httplib::Response& res, const std::string& user) {
        auto id = deviceNumber(req);
        auto it = id ? devices.find(*id) : devices.end();
        if (it == devices.end() || it->second.Username != user) return sendError(res, 404, "device not found");
        it->second.Status = "revoked";
        // The device itself stays, so a later grant request is told that it is revoked, while its
        // outstanding grants go at once.
        std::erase_if(grants, [&](const auto& g) { return g.second.DeviceID == it->second.ID; });
        sendJson(res, 200, DeviceRevocation{true});
      }));

  // For a VPN server's credential check: whether a grant is one the portal
  // issued and may still be used. Knowing the grant is the only credential.
  add("POST", "/dev/grant-check", [this](const httplib::Request& req, httplib::Response& res) {
    grantCheckRequest in;
    if (!decodeJson(req.body, in)) return sendError(res, 400, "invalid grant check");
    std::optional<GrantRecord> g;
    {
      // The record is copied out under the lock, and the reply is built after it is released. A
      // grant is not used up by the check, so it can be checked again until it expires.
      std::lock_guard lock(mu);
      auto it = grants.find(in.Grant);
      if (it != grants.end() && it->second.ExpiresAt > std::chrono::system_clock::now()) {
        auto d = devices.find(it->second.DeviceID);
        if (d != devices.end() && d->second.Status == "active") g = it->second;
      }
    }
    // Unknown, expired and belonging to an inactive device all give the same reply.
    if (!g) return sendJson(res, 403, grantCheckReply{});
    sendJson(res, 200, grantCheckReply{true, g->Username, g->ServerID, g->DeviceID});
  });
}

DevPortal::DevPortal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Destroying a thread that is still joinable would end the process. After an earlier stop() this
// call does nothing.
DevPortal::~DevPortal() {
  stop();
}

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// A plain HTTP server without tls, an HTTPS one with it. Every failure to read or use the PEM
// texts comes back as an error, not as a plain server.
Result<std::unique_ptr<httplib::Server>> makeServer(const std::optional<pki::CertAndKey>& tls) {
  if (!tls) return std::make_unique<httplib::Server>();
  // The BIO reads the PEM text in place without copying it, so tls must outlive the parsing below.
  std::unique_ptr<BIO, BioFree> certBio(BIO_new_mem_buf(tls->CertPem.data(), static_cast<int>(tls->CertPem.size())));
  std::unique_ptr<BIO, BioFree> keyBio(BIO_new_mem_buf(tls->KeyPem.data(), static_cast<int>(tls->KeyPem.size())));
  if (!certBio || !keyBio) return fail("cannot read the TLS certificate");
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!cert || !key) return fail("cannot read the TLS certificate or key");
  // The server's context takes its own references.
  auto server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  if (!server->is_valid()) return fail("cannot set up TLS with the given certificate and key");
  return std::unique_ptr<httplib::Server>(std::move(server));
}

}  // namespace

// Every failure returns before the thread is created, so the half-built Impl can simply be
// destroyed.
Result<std::unique_ptr<DevPortal>> DevPortal::start(Options options) {
  auto impl = std::make_unique<Impl>();
  for (Account& a : options.Accounts) {
    // An account without a secret gets 20 random bytes, which totpSecret() later returns as 32
    // base32 characters. The second test is for randomBytes giving nothing.
    if (a.TotpSecret.empty()) a.TotpSecret = randomBytes(20);
    if (a.TotpSecret.empty()) return fail("cannot create an authenticator secret");
  }
  if (options.VpnCA) {
    impl->ca = *options.VpnCA;
  } else {
    auto ca = pki::Authority::create();
    if (!ca) return fail(Error::wrap("cannot create the VPN CA", ca.error()));
    impl->ca = std::move(*ca);
  }
  // Has to come before makeServer() and routes(), which read the options from impl.
  impl->options = std::move(options);
  auto server = makeServer(impl->options.Tls);
  if (!server) return fail(server.error());
  impl->server = std::move(*server);
  impl->routes();

  const std::string& host = impl->options.Host;
  if (impl->options.Port == 0) {
    // The system picks a free port, and the number it chose is kept for port() and origin().
    impl->port = impl->server->bind_to_any_port(host);
    if (impl->port < 0) return fail("cannot listen on " + host);
  } else {
    if (!impl->server->bind_to_port(host, impl->options.Port)) {
      return fail("cannot listen on " + host + ":" + std::to_string(impl->options.Port));
    }
    impl->port = impl->options.Port;
  }
  // The socket already listens, so clients may connect before the thread runs.
  httplib::Server* srv = impl->server.get();
  // The thread gets plain pointers because impl is moved into the DevPortal below. The move hands
  // over only the unique_ptr; the Impl stays at its address, and stop() joins the thread before it
  // is destroyed.
  std::atomic<bool>* finished = &impl->finished;
  impl->thread = std::thread([srv, finished] {
    srv->listen_after_bind();
    finished->store(true);
  });
  return std::unique_ptr<DevPortal>(new DevPortal(std::move(impl)));
}

void DevPortal::stop() {
  // Lets stop() be called again: after the join the thread is no longer joinable.
  if (!impl_ || !impl_->thread.joinable()) return;
  {
    // Set under mu so that a reply about to wait either sees the flag or is already waiting when
    // the notification comes.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  // Must precede the loop below: a reply scripted to wait for ever would hold its worker, and the
  // listen loop would not end.
  impl_->released.notify_all();
  // A stop() before the loop has started is lost: repeat it until the loop ends.
  while (!impl_->finished.load()) {
    if (impl_->server->is_running()) impl_->server->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->thread.join();
}

int DevPortal::port() const {
  return impl_->port;
}

// Uses the bound port, so it is right even when the options asked for port 0.
std::string DevPortal::origin() const {
  const std::string& host = impl_->options.Host;
  return (impl_->options.Tls ? "https://" : "http://") + host + ":" + std::to_string(impl_->port);
}

const pki::Authority& DevPortal::vpnCA() const {
  return *impl_->ca;
}

// In base32, the form authenticator apps take. Empty for an unknown user.
std::string DevPortal::totpSecret(std::string_view username) const {
  const Account* a = impl_->account(username);
  return a == nullptr ? std::string() : base32(a->TotpSecret);
}

// The reply serves every matching request until it is replaced or clearScripts() is called.
void DevPortal::script(std::string method, std::string path, ScriptedReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[{std::move(method), std::move(path)}] = std::move(reply);
}

void DevPortal::clearScripts() {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.clear();
}

std::vector<RecordedRequest> DevPortal::requests() const {
  std::lock_guard lock(impl_->mu);
  // A copy, so the caller can read it while further requests arrive.
  return impl_->requests;
}

void DevPortal::clearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

void DevPortal::setServers(std::vector<Server> servers) {
  std::lock_guard lock(impl_->mu);
  // Devices already enrolled keep the server ID and profile they were issued with.
  impl_->options.Servers = std::move(servers);
}

// Signs a user in without password or code, and returns the bare cookie value to send as
// swf_session.
Result<std::string> DevPortal::createSession(std::string_view username) {
  std::lock_guard lock(impl_->mu);
  if (impl_->account(username) == nullptr) return fail("unknown account");
  std::string cookie = randomToken();
  if (cookie.empty()) return fail("cannot create a session");
  impl_->sessions[cookie] = std::string(username);
  return cookie;
}

Result<DeviceRecord> DevPortal::addDevice(std::string_view username, std::string_view serverID, std::string status) {
  std::lock_guard lock(impl_->mu);
  const Server* srv = impl_->findServer(serverID);
  if (srv == nullptr) return fail("unknown server");
  // Goes through the same enrolment as POST /api/devices, but with a status of the caller's
  // choice, so a device can start out inactive.
  return impl_->enrol(username, *srv, "added by a test", std::move(status));
}

std::optional<DeviceRecord> DevPortal::device(std::int64_t id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->devices.find(id);
  if (it == impl_->devices.end()) return std::nullopt;
  return it->second;
}

// An unknown number is ignored. Unlike the revoke endpoint this keeps the grants: they fail while
// the status is not "active", and work again if it is set back before they expire.
void DevPortal::setDeviceStatus(std::int64_t id, std::string status) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->devices.find(id);
  if (it != impl_->devices.end()) it->second.Status = std::move(status);
}

void DevPortal::setDeviceMissing(std::int64_t id, bool missing) {
  std::lock_guard lock(impl_->mu);
  // The device need not exist yet; the mark is kept under its number.
  impl_->missing[id] = missing;
}

// Sessions, scripts and recorded requests stay, so a signed-in client finds its devices gone.
void DevPortal::forgetDevices() {
  std::lock_guard lock(impl_->mu);
  impl_->devices.clear();
  impl_->missing.clear();
  impl_->grants.clear();
}

// Applies the rules of /dev/grant-check: the grant is known, not yet expired, and its device
// exists and is active. A change to one has to be made in the other as well.
std::optional<GrantRecord> DevPortal::checkGrant(std::string_view grant) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->grants.find(std::string(grant));
  if (it == impl_->grants.end() || it->second.ExpiresAt <= std::chrono::system_clock::now()) return std::nullopt;
  auto d = impl_->devices.find(it->second.DeviceID);
  if (d == impl_->devices.end() || d->second.Status != "active") return std::nullopt;
  return it->second;
}

}  // namespace pelmar::devportal
