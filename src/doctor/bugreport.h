#pragma once

// `pelmar bugreport`: one text file a user hands to the administrator, with
// what a help desk asks first (the build, the system, the doctor's findings,
// the journal of both sides, the last tunnel's OpenVPN log) and no secret.

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "doctor/doctor.h"

namespace pelmar {

// Each journal section holds at most this many entries, the log this many lines.
inline constexpr int kBugReportJournalEntries = 50;
inline constexpr size_t kBugReportLogLines = 200;
// journalctl's bound.
inline constexpr auto kBugReportProgramTimeout = std::chrono::seconds(5);

// What the bundle reads beyond the doctor's checks; tests point them elsewhere.
struct BugReportSystem {
  DoctorSystem doctor;
  std::string journalProgram;  // journalctl
  std::string osRelease;       // the os-release file
  std::string runtimeDir;      // the helper's session directories
};

BugReportSystem systemBugReport(const Env& env);

// One line with everything that may be a secret replaced by "[redacted]":
// each of `known` (the saved cookie and management password), the value
// after a word that names a secret (password, token, cookie, grant, secret),
// and every run of 20 or more letters, digits, '+', '_', '=' or '-' (a
// cookie, a grant, a management password, a key's base64); made printable.
std::string redactLine(std::string_view line, const std::vector<std::string>& known);

// The whole bundle: sections "== TITLE ==", every line through redactLine,
// PEM blocks left out whole.
std::string bugReportText(const BugReportSystem& sys);

// "pelmar bugreport [FILE]": writes the bundle to FILE (default
// pelmar-bugreport-YYYYMMDD-HHMMSS.txt in the current directory), created
// new with mode 0600, and prints where. "-" writes it to standard output.
// Errors: "FILE already exists; name another file", "cannot write FILE: CAUSE".
Result<void> bugreportCommand(const std::vector<std::string>& args, std::ostream& out, const Env& env);

}  // namespace pelmar
