// Fuzzes the controller's reading of one request: the bytes a client sends
// are read from a pipe with readAgentMessage into an AgentRequest. A request
// that decodes must survive an encode and decode round trip unchanged, and
// the reader must never take more than the frame it was given.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/protocol/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  // A pipe holds 64 KiB, more than any frame the reader takes.
  if (size > 65536) return 0;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fds[1], data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  ::close(fds[1]);

  pelmar::AgentRequest req;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  const auto read = pelmar::readAgentMessage(fds[0], req, deadline, "fuzz");
  ::close(fds[0]);
  if (!read) {
    if (read.error().text().empty()) std::abort();
    return 0;
  }
  // Only a whole frame of 1 to 16384 bytes can have decoded.
  if (size < 5) std::abort();
  const std::uint32_t n =
      data[0] | std::uint32_t{data[1]} << 8 | std::uint32_t{data[2]} << 16 | std::uint32_t{data[3]} << 24;
  if (n == 0 || n > pelmar::kMaxAgentMessage || size < 4 + size_t{n}) std::abort();

  const std::string encoded = pelmar::encodeJson(req);
  pelmar::AgentRequest back;
  if (!pelmar::decodeJson(encoded, back)) std::abort();
  if (back.Version != req.Version || back.Action != req.Action || back.ServerID != req.ServerID) std::abort();
  return 0;
}
