#pragma once

// A tunnel's state as every part of the program tells it, and its only two
// spellings: the controller protocol's word and the command line's word.
// Everything else compares the enum; no other file spells a state.

#include <optional>
#include <string_view>

namespace pelmar {

enum class TunnelPhase {
  kConnected,
  kConnecting,
  kDisconnected,
  // The state cannot be told (the record or OpenVPN's answer cannot be read).
  kUnavailable,
};

// The controller protocol's word for the phase, and the phase a word names
// (nothing for any other text: words are compared exactly).
std::string_view protocolWord(TunnelPhase phase);
std::optional<TunnelPhase> phaseFromProtocolWord(std::string_view word);

// The command line's word for the phase, lower-case ("connected"), as it
// stands inside a sentence; a line that starts with it capitalises it.
std::string_view commandLineWord(TunnelPhase phase);

}  // namespace pelmar
