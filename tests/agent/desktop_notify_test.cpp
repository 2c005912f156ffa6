// The controller's lines on a private session bus with the notification
// stand-in: one notification per event, none while the desktop window (which
// tells the person itself) holds its bus name.
#include "agent/desktop_notify.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/sd_bus_library.h"
#include "support/process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace pelmar::testing {
namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A private session bus (dbus-daemon) and the notification stand-in on it,
// both ended by the PIDs this fixture started.
class PrivateBus {
 public:
  explicit PrivateBus(const TempDir& dir) : address_("unix:path=" + (dir / "bus")) {
    const ProcessResult daemon = runProcess(
        "/usr/bin/dbus-daemon", {"--session", "--address=" + address_, "--fork", "--print-pid"}, {.env = baseEnv()});
    daemon_ = std::atoi(daemon.out.c_str());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    const std::string ready = dir / "standin.out";
    const std::string notices = dir / "notices";
    const std::string command =
        "exec /usr/bin/python3 " PELMAR_E2E_DIR "/notification_standin.py " + notices + " >" + ready + " 2>&1";
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    ::posix_spawn(&standIn_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ);
    // The stand-in says "ready" once it owns its name (at most 30 s).
    for (int i = 0; i < 3000 && readAll(ready).find("ready") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~PrivateBus() {
    if (standIn_ > 0) {
      ::kill(standIn_, SIGTERM);
      ::waitpid(standIn_, nullptr, 0);
    }
    if (daemon_ > 0) ::kill(daemon_, SIGTERM);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  pid_t daemon_ = 0;
  pid_t standIn_ = 0;
};

// Asks the bus to give this connection the name, or to take it back; the
// bus's reply comes once it is done.
int nameCall(const SdBusLibrary& sd, sd_bus* bus, const char* method) {
  sd_bus_error error{};
  sd_bus_message* reply = nullptr;
  const std::string name(kDesktopWindowBusName);
  const int r = std::string(method) == "RequestName"
                    ? sd.call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     method, &error, &reply, "su", name.c_str(), 0u)
                    : sd.call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     method, &error, &reply, "s", name.c_str());
  if (reply != nullptr) sd.message_unref(reply);
  sd.error_free(&error);
  return r;
}

TEST(DesktopNotify, OneNotificationPerEventTheWindowsWhileItRuns) {
  const SdBusLibrary* sd = sdBusLibrary();
  ASSERT_NE(sd, nullptr);
  TempDir dir;
  PrivateBus bus(dir);
  ASSERT_NE(readAll(dir / "standin.out").find("ready"), std::string::npos) << readAll(dir / "standin.out");
  int journal[2];
  ASSERT_EQ(::pipe(journal), 0);

  notifyDesktop("VPN connection to <Office> lost; reconnecting", journal[1]);
  // The window starts: it holds its name, and the controller leaves the telling to it.
  sd_bus* window = nullptr;
  ASSERT_GE(sd->open_user(&window), 0);
  const SdBusPtr windowBus(window);
  ASSERT_GE(nameCall(*sd, window, "RequestName"), 0);
  notifyDesktop("Reconnected to <Office>", journal[1]);
  // What the window does not tell is still notified.
  notifyDesktop("Your VPN sign-in expires at 18:04", journal[1], true);
  ASSERT_GE(nameCall(*sd, window, "ReleaseName"), 0);
  notifyDesktop("Could not reconnect to <Office>: the portal refused", journal[1]);
  ::close(journal[1]);

  EXPECT_EQ(readAll(dir / "notices"),
            "{\"id\": 1, \"replaces\": 0, \"app\": \"Pelmar\", \"body\": \"VPN connection to &lt;Office&gt; lost; "
            "reconnecting\", \"actions\": [], \"hints\": {}}\n"
            "{\"id\": 2, \"replaces\": 0, \"app\": \"Pelmar\", \"body\": \"Your VPN sign-in expires at 18:04\", "
            "\"actions\": [], \"hints\": {}}\n"
            "{\"id\": 3, \"replaces\": 0, \"app\": \"Pelmar\", \"body\": \"Could not reconnect to &lt;Office&gt;: the "
            "portal refused\", \"actions\": [], \"hints\": {}}\n");
  char buf[512];
  const ssize_t n = ::read(journal[0], buf, sizeof buf);
  ::close(journal[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0),
            "VPN connection to <Office> lost; reconnecting\n"
            "Reconnected to <Office>\n"
            "Your VPN sign-in expires at 18:04\n"
            "Could not reconnect to <Office>: the portal refused\n");
}

}  // namespace
}  // namespace pelmar::testing
