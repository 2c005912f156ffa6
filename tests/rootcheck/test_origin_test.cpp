// The test-origin marker admits a local portal only when it is exactly as
// root writes it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "private_system.h"
#include "rootcheck/test_origin.h"
#include "support/temp_dir.h"

namespace pelmar::testing {
namespace {

constexpr const char* kMarker = "/etc/pelmar/test-origin";

void writeMarker(const std::string& content, unsigned mode = 0600) {
  writeFile(kMarker, content, mode);
  ::chmod(kMarker, mode);
}

using TestOrigin = PrivateSystemTest;

TEST_F(TestOrigin, OnlyTheExactRootOwnedMarkerAdmits) {
  struct Case {
    const char* name;
    std::function<void()> shape;
    bool want;
  };
  const Case cases[] = {
      {"exact", [] { writeMarker("http://127.0.0.1:8080\n"); }, true},
      {"missing", [] {}, false},
      {"mode 0644", [] { writeMarker("http://127.0.0.1:8080\n", 0644); }, false},
      {"mode 0400", [] { writeMarker("http://127.0.0.1:8080\n", 0400); }, false},
      {"owned by a user",
       [] {
         writeMarker("http://127.0.0.1:8080\n");
         chownTo(kMarker, 65534, 0);
       },
       false},
      {"no final newline", [] { writeMarker("http://127.0.0.1:8080"); }, false},
      {"carriage return", [] { writeMarker("http://127.0.0.1:8080\r\n"); }, false},
      {"second line", [] { writeMarker("http://127.0.0.1:8080\nhttp://127.0.0.1:8080\n"); }, false},
      {"129 bytes", [] { writeMarker("http://127.0.0.1:8080\n" + std::string(107, '#')); }, false},
      {"symbolic link to a sound marker",
       [] {
         writeFile("/etc/pelmar/real", "http://127.0.0.1:8080\n", 0600);
         std::filesystem::create_symlink("/etc/pelmar/real", kMarker);
       },
       false},
      {"a directory", [] { ::mkdir(kMarker, 0700); }, false},
      {"directory mode 0777",
       [] {
         writeMarker("http://127.0.0.1:8080\n");
         ::chmod("/etc/pelmar", 0777);
       },
       false},
      {"directory owned by a user",
       [] {
         writeMarker("http://127.0.0.1:8080\n");
         chownTo("/etc/pelmar", 65534, 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetPrivateSystem();
    c.shape();
    EXPECT_EQ(testOriginAllowed(), c.want);
  }
}

}  // namespace
}  // namespace pelmar::testing
