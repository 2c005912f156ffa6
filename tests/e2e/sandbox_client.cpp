/*
 * Restarts the running test binary under the sandbox script with a gtest filter, and gives the
 * inner copy what it needs there. The outer process checks for root and the tools, then launches;
 * the inner one recognises itself by an environment variable. Inside, helpers take the portal's
 * origin and the desktop user's ids from the environment, sign in and enrol over HTTP, run a
 * function under that user's ids in a forked child, and read /run/pelmar and /proc to see what is
 * left running.
 */
#include "sandbox_client.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "portal/api.h"
#include "support/temp_dir.h"

namespace pelmar::testing {

namespace {

constexpr const char* kInSandboxVar = "PELMAR_IN_SANDBOX";

std::string selfPath() {
  return std::filesystem::read_symlink("/proc/self/exe");
}

// An unset variable gives -1, which setgid and setuid reject as an id, so the child in
// runAsDesktopUser exits instead of running as root.
int envInt(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : -1;
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

bool inSandbox() {
  return std::getenv(kInSandboxVar) != nullptr;
}

// An empty string means the sandbox can run.
std::string sandboxUnavailableReason() {
  if (::geteuid() != 0) return "needs root for the sandbox's namespaces";
  for (const char* tool : {"/usr/sbin/openvpn", "/usr/bin/sudo", "/usr/sbin/visudo", "/usr/bin/curl"}) {
    if (::access(tool, X_OK) != 0) return std::string("no ") + tool;
  }
  return "";
}

ProcessResult runInSandbox(const std::string& testName, const std::vector<std::string>& sandboxOptions) {
  std::vector<std::string> args = sandboxOptions;
  // The filter names the suite InSandbox, so the inner half of a test must be declared there:
  // testName "Foo" runs InSandbox.Foo.
  args.insert(args.end(), {"--", "/usr/bin/env", std::string(kInSandboxVar) + "=1", selfPath(),
                           "--gtest_filter=InSandbox." + testName, "--gtest_brief=1"});
  return runProcess(PELMAR_SANDBOX_SCRIPT, args,
                    {baseEnv({"PELMAR_BIN_DIR=" + std::string(PELMAR_BIN_DIR)}), "", std::chrono::seconds(120)});
}

EnrolledDevice enrolAlice() {
  EnrolledDevice d;
  const std::string origin = std::getenv("PORTAL_ORIGIN");
  SignInRequest in{Secret("123456"), Secret("alice-pw"), "alice"};
  ApiReply login = apiCall(origin, "", "POST", "/api/login", ApiBody::json(in), {}, systemClock());
  EXPECT_TRUE(login.ok()) << login.error->text();
  std::string cookie;
  for (const Secret& v : login.response->SetCookies) {
    // The prefix is 12 characters long: in "swf_session=abc; Path=/" the semicolon is at 15, so 3
    // characters, "abc", are kept.
    if (v.view().starts_with("swf_session=")) cookie = v.str().substr(12, v.view().find(';') - 12);
  }
  d.Session.Origin = origin;
  d.Session.Username = "alice";
  d.Session.Cookie = Secret(cookie);
  // This hour is set here, not read from the portal's reply.
  d.Session.ExpiresAt = std::chrono::system_clock::now() + std::chrono::hours(1);

  ApiReply enrol = apiCall(origin, cookie, "POST", "/api/devices", ApiBody::json(DeviceRequest{"e2e", "vpn-one"}),
                           decodeInto(d.Device), systemClock());
  EXPECT_TRUE(enrol.ok()) << enrol.error->text();
  ConnectionGrant g;
  ApiReply grant = apiCall(origin, cookie, "POST", "/api/devices/" + std::to_string(d.Device.ID) + "/grant",
                           ApiBody::json(EmptyObject{}), decodeInto(g), systemClock());
  EXPECT_TRUE(grant.ok()) << grant.error->text();
  d.Grant = g.Grant.str();
  return d;
}

AsUserResult runAsDesktopUser(const std::function<std::string()>& fn) {
  int valuePipe[2], errPipe[2];
  if (::pipe2(valuePipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return {"<pipe failed>", ""};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(errPipe[1], 2);
    const gid_t gid = static_cast<gid_t>(envInt("SANDBOX_GID"));
    const uid_t uid = static_cast<uid_t>(envInt("SANDBOX_UID"));
    // Groups go first and the uid last, because after setuid the process may no longer change its
    // groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    const std::string value = fn();
    const ssize_t w = ::write(valuePipe[1], value.data(), value.size());
    ::_exit(w == static_cast<ssize_t>(value.size()) ? 0 : 4);
  }
  ::close(valuePipe[1]);
  ::close(errPipe[1]);
  AsUserResult r;
  // Reading ends only at end of file, which is why the parent closed its own write ends first.
  r.value = readAll(valuePipe[0]);
  r.err = readAll(errPipe[0]);
  ::close(valuePipe[0]);
  ::close(errPipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // This is the raw wait status: a failed change of ids (exit 3) shows as 768, a short write (exit
  // 4) as 1024.
  EXPECT_EQ(status, 0) << "the desktop user's child failed";
  return r;
}

std::vector<std::string> sessionDirs() {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a missing directory yields an empty list instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator("/run/pelmar", ec)) {
    if (e.path().filename().string().starts_with("session-")) out.push_back(e.path());
  }
  return out;
}

std::vector<int> processesOf(const std::string& program) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(e.path() / "cmdline");
    std::string argv0;
    // Arguments in cmdline are separated by NUL, so this reads argv[0] alone; it must equal the
    // program exactly, path included.
    std::getline(cmdline, argv0, '\0');
    if (argv0 == program) out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace pelmar::testing
