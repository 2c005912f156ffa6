#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace pelmar {

inline constexpr const char* kUsageLine =
    "Usage: pelmar login | servers | connect [SERVER] | switch SERVER | status | disconnect | "
    "remove-device SERVER | logout | agent";

// The dispatcher: picks the one command whose word equals args[0] exactly and
// whose argument count (the word included) is listed for it; any other command
// line writes the usage line to out and succeeds.
Result<void> run(const std::vector<std::string>& args, std::ostream& out);

}  // namespace pelmar
