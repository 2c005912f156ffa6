#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/process.h"

namespace pelmar::testing {

// What one run was asked for, copied (the spec's input view dies with the call).
struct RecordedRun {
  ProcessSpec spec;
  std::string input;
};

// A ProcessRunner that records every spec and answers with a scripted result.
class RecordingRunner final : public ProcessRunner {
 public:
  // The answer for each run; the default is a child that exits 0 with no output.
  std::function<Result<ProcessResult>(const ProcessSpec&)> answer = [](const ProcessSpec&) -> Result<ProcessResult> {
    ProcessResult r;
    r.exitStatus = 0;
    return r;
  };
  std::vector<RecordedRun> runs;

  Result<ProcessResult> run(const ProcessSpec& spec) override {
    RecordedRun rec{spec, spec.input ? std::string(*spec.input) : std::string()};
    rec.spec.input.reset();
    runs.push_back(std::move(rec));
    return answer(spec);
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
