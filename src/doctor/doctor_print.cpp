#include "doctor/doctor_print.h"

#include <algorithm>
#include <string_view>

#include "doctor/doctor.h"

namespace pelmar {

namespace {

constexpr std::string_view kPass = "\u2713 ";  // ✓
constexpr std::string_view kFail = "\u2717 ";  // ✗
constexpr std::string_view kWarn = "! ";

}  // namespace

Result<void> doctorCommand(const std::vector<std::string>&, std::ostream& out, const Env& env) {
  // Each line as soon as it is known: the portal probe may take its 5 s.
  const auto lines = runDoctorChecks(systemDoctor(env), [&out](const DoctorLine& line) {
    out << (line.Warning ? kWarn : line.OK ? kPass : kFail) << line.Text << '\n';
    out.flush();
  });
  const auto failed = std::count_if(lines.begin(), lines.end(), [](const DoctorLine& l) { return !l.OK; });
  if (failed == 0) return {};
  return fail(failed == 1 ? std::string("1 check failed") : std::to_string(failed) + " checks failed");
}

}  // namespace pelmar
