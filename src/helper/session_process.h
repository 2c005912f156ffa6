#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/process.h"

namespace pelmar {

// Which process is a session's OpenVPN. The helper is a child subreaper, so
// the daemon that "openvpn --daemon" leaves behind when its parent exits is
// the helper's own child: the kernel names it, and nothing a user runs can
// take its place. The helper writes its PID and its start time (field 22 of
// /proc/PID/stat, which no later process with the same PID shares) into the
// session directory's "openvpn.process" (root's, 0600, in a root-only
// directory). Every root step that asks whether a session still runs, or
// stops it, opens a process descriptor for the PID and accepts it only when
// its start time is the recorded one and it runs as root or as OpenVPN's
// user after the drop ("nobody"). A program path or a command line is never
// looked at: an upgrade renames a new program over /usr/sbin/openvpn under a
// running tunnel, and anyone may start a program with any arguments.
//
// The file is first written with only the management port (before OpenVPN
// starts), then with the PID too: a start killed in between is stopped
// through its management interface with the password still in control.txt.
struct SessionProcess {
  int Port = 0;
  pid_t Pid = 0;  // 0: not known yet
  unsigned long long StartTime = 0;
};

inline constexpr const char* kOpenVPNUser = "nobody";
inline constexpr auto kSessionStopWait = std::chrono::seconds(5);
inline constexpr auto kSessionStopPause = std::chrono::milliseconds(100);

// Writes a one-line record of the session directory whole (temporary file,
// fsync, rename), root's, mode 0600.
Result<void> writeSessionRecord(const std::string& path, std::string_view line);
// Such a record's line without its newline, when the file is a regular file of
// root with mode 0600, at most 128 bytes, ending in one newline.
std::optional<std::string> readSessionRecord(const std::string& path);

// Writes the record whole (temporary file, fsync, rename), mode 0600.
Result<void> recordSessionProcess(const std::string& sessionDir, const SessionProcess& process);

// The record, when the file is a regular file of root with mode 0600 and
// holds one well-formed line.
std::optional<SessionProcess> readSessionProcess(const std::string& sessionDir);

// Field 22 of /proc/PID/stat (clock ticks after boot); nullopt when the
// process is gone or the file does not parse.
std::optional<unsigned long long> processStartTime(pid_t pid);

// The recorded OpenVPN of a session, held by a process descriptor, when that
// very process still exists (a zombie counts until it is looked at with
// exited()) and runs as root or as kOpenVPNUser.
std::optional<ProcessHandle> openSessionProcess(const std::string& sessionDir);

// Whether the session's recorded OpenVPN still runs.
bool sessionProcessRuns(const std::string& sessionDir);

// Stops the session's OpenVPN: SIGTERM through its process descriptor, and
// SIGKILL after kSessionStopWait if it is still there. With no PID recorded,
// "signal SIGTERM" through the management interface at the recorded port,
// with the password in control.txt (a start killed before it knew the PID).
void stopSessionProcess(const std::string& sessionDir, Clock& clock);

// Makes this process the reaper of its orphaned descendants.
void becomeChildSubreaper();

// The one child of this process: the OpenVPN daemon, once "openvpn --daemon"
// has returned. Error: "OpenVPN did not stay in the background" when there
// is none or more than one.
Result<pid_t> backgroundedChild();

}  // namespace pelmar
