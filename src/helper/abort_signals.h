#pragma once

#include <chrono>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace pelmar {

// The helper's signals. SIGINT, SIGTERM, SIGHUP and SIGQUIT (a user reaches
// the helper with them through sudo, which relays what it is sent; a closed
// terminal sends SIGHUP) are recorded by a handler and end the start in
// order at its next step: the OpenVPN it started is stopped and its session
// directory removed before the lock is released. SIGTSTP, SIGTTIN and SIGTTOU
// are ignored, so no user can freeze the holder of the machine-wide lock;
// SIGPIPE is ignored, so a reply that cannot be written is an error the
// helper handles. Every child starts with default dispositions again (the
// process runner resets them).
void installHelperSignalHandling();

// "VPN start interrupted by <signal name>" once an abort signal arrived.
Result<void> checkHelperNotInterrupted();

// Forgets a recorded signal (tests).
void resetHelperInterruption();

inline constexpr auto kHelperReplyDeadline = std::chrono::seconds(5);

// Writes the reply to fd, bounded by kHelperReplyDeadline. The write itself
// is made by a short-lived child that holds nothing but fd: a reader can
// make a pipe write sleep beyond any signal (by holding the pipe's lock
// with splice() from an idle socket), and then only that child sleeps; the
// helper stops waiting at the deadline, and its lock and OpenVPN are its own
// to release. Errors: "write reply: <cause>" (EPIPE when the reader is gone,
// ETIMEDOUT when the write has not ended by the deadline).
Result<void> writeHelperReply(int fd, std::string_view reply, const Clock& clock);

// The same bounded write for any text the caller is handed (its standard
// error): errors "<what>: <cause>".
Result<void> writeToCallerWithin(int fd, std::string_view text, const Clock& clock, std::string_view what);

}  // namespace pelmar
