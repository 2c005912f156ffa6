/*
 * Translates tunnel phases to and from words. One table serves both directions of the protocol
 * word, so they cannot disagree, while the command line's word has its own switch and can change
 * without touching the protocol.
 */
#include "tunnel/phase/tunnel_phase.h"

#include <array>
#include <utility>

namespace pelmar {

namespace {

constexpr std::array<std::pair<TunnelPhase, std::string_view>, 4> kProtocolWords{{
    {TunnelPhase::kConnected, "connected"},
    {TunnelPhase::kConnecting, "connecting"},
    {TunnelPhase::kDisconnected, "disconnected"},
    {TunnelPhase::kUnavailable, "unavailable"},
}};

}  // namespace

std::string_view protocolWord(TunnelPhase phase) {
  for (const auto& [p, word] : kProtocolWords) {
    if (p == phase) return word;
  }
  // Reached only by a value with no row in the table.
  return {};
}

std::optional<TunnelPhase> phaseFromProtocolWord(std::string_view word) {
  for (const auto& [p, w] : kProtocolWords) {
    if (w == word) return p;
  }
  return std::nullopt;
}

std::string_view commandLineWord(TunnelPhase phase) {
  // Without a default, a compiler can warn about an enumerator that has no case.
  switch (phase) {
    case TunnelPhase::kConnected:
      return "connected";
    case TunnelPhase::kConnecting:
      return "connecting";
    case TunnelPhase::kDisconnected:
      return "disconnected";
    case TunnelPhase::kUnavailable:
      return "unavailable";
  }
  return {};
}

}  // namespace pelmar
