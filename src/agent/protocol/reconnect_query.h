#pragma once

// Asking the controller whether it is bringing a dropped tunnel back, for the
// commands that report the tunnel (status, doctor).

#include <chrono>
#include <optional>
#include <string>

#include "agent/protocol/messages.h"
#include "base/clock.h"

namespace pelmar {

// One "reconnect-state" exchange with the controller at path (dialController),
// the request and the reply within `within` after the dial: the reconnect in
// progress, or nothing when no controller of this user answers in time, it
// refuses, or it is not reconnecting.
std::optional<AgentReconnect> askReconnectState(const std::string& path, Clock& clock,
                                                std::chrono::milliseconds within);

// "The controller is reconnecting to NAME (try N, next in S s)", or "(try N,
// now)" while that try runs; once it has given up, "The controller could not
// reconnect to NAME: REASON". NAME and REASON made printable.
std::string reconnectingText(const AgentReconnect& reconnect);

}  // namespace pelmar
