#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace pelmar::testing {

// Moves this test process into a private mount namespace (once) where
// /usr/local/bin, /run and /etc/pelmar are empty tmpfs mounts of its own (/etc
// is an overlay whose changes stay in the namespace), so tests can shape the
// helper's fixed paths as root without touching the machine. Root only.
void enterPrivateSystem();

// Installs a root-owned program of the given mode at /usr/local/bin/pelmar.
void installProgram(unsigned mode = 0755);

// Resets the fixed paths to their sound state: /usr/local/bin 0755 with the
// program, /etc/pelmar 0755 and empty, /run 0755 and empty.
void resetPrivateSystem();

// chown that fails the test when it fails.
void chownTo(const std::string& path, unsigned uid, unsigned gid);

// A root-only test over the fixed paths, reset to their sound state before it.
class PrivateSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to shape root-owned paths";
    resetPrivateSystem();
  }
};

}  // namespace pelmar::testing
