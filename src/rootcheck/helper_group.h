#pragma once

#include <string>

namespace pelmar {

// The group whose members the package's sudo rule lets run the helper.
inline constexpr const char* kHelperGroup = "pelmar";

// Why sudo may refuse this user the helper, as far as the group database and
// this login's groups tell (sudo's own rule files are root's to read).
enum class HelperGroupState {
  // The group does not exist: the package (and so its rule) is not installed.
  kNoGroup,
  // The user is not a member.
  kNotMember,
  // The group database lists the user, but this login predates it.
  kNotInThisLogin,
  // This login carries the group, so a refusal means the rule is missing.
  kInThisLogin,
};

HelperGroupState helperGroupState(const std::string& group);

}  // namespace pelmar
