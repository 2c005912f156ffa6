// Sends one framed controller request and prints the reply's body: the
// browser bridge's exchange without its checks, for the end-to-end steps.
//
//   agent_request SOCKET JSON
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "agent/protocol/messages.h"
#include "base/unique_fd.h"

// Connects to the socket, decodes the JSON argument into an AgentRequest, sends that and prints
// the decoded reply as one line of JSON. Connecting comes first, so a missing socket is reported
// before malformed JSON. A single deadline of 100 seconds covers both the write and the read.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: agent_request SOCKET JSON\n");
    return 2;
  }
  pelmar::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    return 1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
  pelmar::AgentRequest req;
  if (auto r = pelmar::decodeJson(argv[2], req); !r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 2;
  }
  if (auto w = pelmar::writeAgentMessage(fd.get(), req, deadline, "controller"); !w) {
    std::fprintf(stderr, "%s\n", w.error().text().c_str());
    return 1;
  }
  pelmar::AgentResponse resp;
  if (auto r = pelmar::readAgentMessage(fd.get(), resp, deadline, "controller"); !r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", pelmar::encodeJson(resp).c_str());
  // Status 0 means that a reply arrived, even one with "ok" false; 1 is a failed connect, write or
  // read, and 2 a wrong argument count or undecodable JSON.
  return 0;
}
