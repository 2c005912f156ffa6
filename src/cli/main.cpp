#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cli/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto result = pelmar::run(args, std::cout);
  std::cout.flush();
  if (!result) {
    // A joined error has one cause per line; only the first carries the prefix.
    std::fprintf(stderr, "pelmar: %s\n", result.error().text().c_str());
    return 1;
  }
  return 0;
}
