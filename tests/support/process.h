#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace pelmar::testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  bool timedOut = false;
};

struct ProcessOptions {
  std::vector<std::string> env;  // NAME=value entries; the whole environment of the child
  std::string input;             // written to standard input, which is then closed
  std::chrono::milliseconds timeout{30000};
};

// Runs an executable (absolute path) with arguments and captures its output.
ProcessResult runProcess(const std::string& path, const std::vector<std::string>& args, const ProcessOptions& options);

// The built binaries.
std::string pelmarBinary();
std::string binaryPath(const std::string& name);

// A child environment: PATH, plus the given entries.
std::vector<std::string> baseEnv(std::vector<std::string> extra = {});

}  // namespace pelmar::testing
