#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/process.h"

namespace pelmar::testing {

// What one run was asked for, copied (the command's input view dies with the call).
struct RecordedRun {
  ProcessCommand command;
  std::string input;
};

// A ProcessRunner that records every command and answers with a scripted result.
class RecordingRunner final : public ProcessRunner {
 public:
  // The answer for each run; the default is a child that exits 0 with no output.
  std::function<Result<ProcessResult>(const ProcessCommand&)> answer =
      [](const ProcessCommand&) -> Result<ProcessResult> {
    ProcessResult r;
    r.exitStatus = 0;
    return r;
  };
  std::vector<RecordedRun> runs;

  Result<ProcessResult> run(const ProcessCommand& command) override {
    RecordedRun rec{command, command.input ? std::string(*command.input) : std::string()};
    rec.command.input.reset();
    runs.push_back(std::move(rec));
    return answer(command);
  }
};

// A child that exited with the status and wrote the output.
inline Result<ProcessResult> exited(int status, std::string output = "", bool tooLarge = false) {
  ProcessResult r;
  r.exitStatus = status;
  r.output = Secret(std::move(output));
  r.outputTooLarge = tooLarge;
  return r;
}

}  // namespace pelmar::testing
