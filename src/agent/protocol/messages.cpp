/*
 * Moves length-prefixed message bodies over a descriptor and tests protocol words. The frame
 * functions know nothing of JSON: the header's templates encode before writeFrame and decode after
 * readFrame. Both directions hold the length to the same upper limit before the body is
 * transferred.
 */
#include "agent/protocol/messages.h"

#include <algorithm>
#include <iterator>

#include "base/fd_io.h"

namespace pelmar::agentdetail {

namespace {

constexpr size_t kHeaderSize = 4;

}  // namespace

Result<std::string> readFrame(int fd, Deadline deadline, std::string_view peer) {
  unsigned char header[kHeaderSize];
  auto got = readExact(fd, reinterpret_cast<char*>(header), kHeaderSize, deadline, peer);
  if (!got) return fail(got.error());
  // Unsigned bytes keep values from 0x80 up from sign-extending; 2c 01 00 00 gives 44 + 256 = 300.
  const std::uint32_t n = std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 | std::uint32_t{header[2]} << 16 |
                          std::uint32_t{header[3]} << 24;
  // Comes before the allocation, so a peer's header can't make it exceed 16384 bytes.
  if (n == 0 || n > kMaxAgentMessage)
    return fail(ErrorCode::kInvalidMessageLength, std::string(kInvalidAgentMessageLength));
  std::string body(n, '\0');
  got = readExact(fd, body.data(), n, deadline, peer);
  if (!got) return fail(got.error());
  return body;
}

Result<void> writeFrame(int fd, std::string_view body, Deadline deadline, std::string_view peer) {
  if (body.size() > kMaxAgentMessage) return fail(ErrorCode::kMessageTooLarge, std::string(kAgentResponseTooLarge));
  const auto n = static_cast<std::uint32_t>(body.size());
  const char header[kHeaderSize] = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                                    static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
  auto put = writeAll(fd, std::string_view(header, kHeaderSize), deadline, peer);
  if (!put) return put;
  // If this fails, the peer is left inside an unfinished frame and the connection can't carry
  // another message.
  return writeAll(fd, body, deadline, peer);
}

}  // namespace pelmar::agentdetail

namespace pelmar {

bool isAgentAction(std::string_view word) {
  return std::find(std::begin(kAgentActions), std::end(kAgentActions), word) != std::end(kAgentActions);
}

bool isAgentState(std::string_view word) {
  return phaseFromProtocolWord(word).has_value();
}

}  // namespace pelmar
