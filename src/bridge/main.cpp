// browser-bridge: the browser's native-messaging host. Started by the browser
// once per message; with "--install ID" it registers itself instead.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/fd_io.h"
#include "bridge/bridge.h"
#include "bridge/installer.h"

namespace {

// Best effort: there is nowhere left to report a failed write of a message.
void writeText(int fd, std::string_view text) {
  (void)pelmar::writeFully(fd, text);
}

int report(const pelmar::Error& err) {
  writeText(STDERR_FILENO, err.text() + "\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The one place the bridge reads its environment and picks the real clock.
  const pelmar::Env env = pelmar::Env::fromProcess();
  if (argc == 3 && std::string_view(argv[1]) == "--install") {
    auto installed = pelmar::install(
        argv[2],
        [](std::string_view browser, const std::string& path) {
          writeText(STDOUT_FILENO, "Installed " + std::string(browser) + " native host at " + path + "\n");
        },
        env);
    if (!installed) return report(installed.error());
    return 0;
  }
  // Any other command line (the browser passes the caller's origin) is one
  // bridge run. A browser that stopped reading makes the reply's write fail
  // (status 1, the error on standard error) instead of killing the bridge.
  ::signal(SIGPIPE, SIG_IGN);
  if (auto r = pelmar::runBridge(STDIN_FILENO, STDOUT_FILENO, env); !r) return report(r.error());
  return 0;
}
