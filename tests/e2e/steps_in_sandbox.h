#pragma once

// What the outer half of a sandboxed end-to-end test needs: a fixture that
// skips when not root, and a run of one of this folder's steps scripts inside
// sandbox.sh.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/process.h"

namespace pelmar::testing {

// Runs the steps script (a file of this folder) inside sandbox.sh, the
// sandbox's options first and the script's words after it, and returns what
// the steps printed. A sandbox that fails or outruns its bound fails the test
// with its standard error.
inline std::string runSteps(const std::vector<std::string>& sandboxOptions, const std::string& script,
                            const std::vector<std::string>& stepArgs = {},
                            std::chrono::seconds bound = std::chrono::seconds(120)) {
  std::vector<std::string> args = sandboxOptions;
  args.push_back("--");
  args.push_back(PELMAR_E2E_DIR "/" + script);
  args.insert(args.end(), stepArgs.begin(), stepArgs.end());
  const ProcessResult r =
      runProcess(PELMAR_E2E_DIR "/sandbox.sh", args,
                 {.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "PELMAR_BIN_DIR=" PELMAR_BIN_DIR}, .timeout = bound});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The sandbox needs root: private namespaces, sudo, OpenVPN, nftables, D-Bus.
class SandboxedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (private namespaces, sudo, OpenVPN)";
  }
};

}  // namespace pelmar::testing
