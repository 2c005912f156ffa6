#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace pelmar {

// `pelmar doctor` (its checks are in doctor.h): one line per finding, "✓ " or "✗ " first; fails with
// "some checks failed" (status 1) when any finding is a failure.
Result<void> doctorCommand(const std::vector<std::string>& args, std::ostream& out, const Env& env);

}  // namespace pelmar
