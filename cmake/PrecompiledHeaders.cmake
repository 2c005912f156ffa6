# The heaviest headers of the tests (GoogleTest, GoogleMock and the JSON
# library) are parsed once per build, into a precompiled header of the test
# support library that every test target reuses; a target whose flags do not
# match it simply parses the headers itself. The libraries and programs that
# ship keep no precompiled header: with one, GCC 12 reports false
# -Warray-bounds findings inside the standard library (inlined std::string
# copies), which -Werror turns into failures; the test files are compiled
# without optimisation, where those findings do not arise (tests/CMakeLists.txt).
# The header is built with the test files' own flags, so in the clang
# sanitizer build, where only the libraries under fuzzing carry libFuzzer's
# coverage flags, the tests share it too.

set(PELMAR_PCH_HEADERS <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp>)

# Makes every C++ target defined under DIR (and its subfolders) that links
# GoogleTest or a test support library reuse the precompiled header of OWNER,
# except OWNER itself and those in SKIP.
function(pelmar_reuse_precompiled_headers owner dir)
  cmake_parse_arguments(P "" "" "SKIP" ${ARGN})
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    if(target STREQUAL owner OR target IN_LIST P_SKIP)
      continue()
    endif()
    # (a C program, such as a benchmark's floor, has no C header to reuse)
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.c$")
    if(sources)
      continue()
    endif()
    # (a helper program that is no test, such as a stand-in, is built
    # without GoogleTest's definitions and cannot use the header)
    get_target_property(links ${target} LINK_LIBRARIES)
    list(FILTER links INCLUDE REGEX "^(pelmar_test_|GTest::)")
    if(NOT links)
      continue()
    endif()
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    if(reused OR own)
      continue()
    endif()
    target_precompile_headers(${target} REUSE_FROM ${owner})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    pelmar_reuse_precompiled_headers(${owner} ${sub} SKIP ${P_SKIP})
  endforeach()
endfunction()

