/*
 * Loads shared libraries by soname at run time and checks that a symbol found there is callable,
 * that a failed lookup is reported, and that the sd-bus table can be obtained.
 */
#include "base/shared_library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/sd_bus_library.h"

namespace pelmar {
namespace {

TEST(SharedLibrary, BindsWhatTheLibraryHas) {
  auto libc = SharedLibrary::load("libc.so.6");
  ASSERT_TRUE(libc) << libc.error().text();
  pid_t (*getPid)() = nullptr;
  ASSERT_TRUE(libc->bind("getpid", getPid));
  EXPECT_EQ(getPid(), ::getpid());
  // Starts non-null so that the check below proves a failed bind overwrites the pointer instead of
  // leaving the old target in it.
  int (*missing)() = &::getpagesize;
  EXPECT_FALSE(libc->bind("pelmar_no_such_function", missing));
  EXPECT_EQ(missing, nullptr);
}

TEST(SharedLibrary, MissingLibraryNamesItsSoname) {
  auto lib = SharedLibrary::load("libpelmar-missing.so.0");
  ASSERT_FALSE(lib);
  EXPECT_EQ(lib.error().text(),
            "cannot load libpelmar-missing.so.0: libpelmar-missing.so.0: cannot open shared object file: No such file "
            "or directory");
}

// libsystemd is a dependency of the package: every function of the table binds.
TEST(SharedLibrary, SdBusTableLoads) {
  const SdBusLibrary* sd = sdBusLibrary();
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(sdBusLibrary(), sd);
}

}  // namespace
}  // namespace pelmar
