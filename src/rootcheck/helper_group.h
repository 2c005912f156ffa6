#pragma once

#include <string>

namespace pelmar {

// The group whose members the package's sudo rule lets run the helper.
inline constexpr const char* kHelperGroup = "pelmar";
// The package's rule, and the one command that puts it back when it is gone
// (dpkg keeps a deleted configuration file deleted, reinstalling included).
inline constexpr const char* kHelperSudoRule = "/etc/sudoers.d/pelmar";
inline constexpr const char* kRestoreSudoRule = "sudo dpkg-reconfigure pelmar";

// Why sudo may refuse this user the helper, as far as the group database and
// this login's groups tell (sudo's own rule files are root's to read).
enum class HelperGroupState {
  // The group does not exist: the package (and so its rule) is not installed.
  kNoGroup,
  // The group exists but the rule file is gone (deleted by hand): whatever
  // the membership, sudo admits no one until it is back.
  kNoRule,
  // The user is not a member.
  kNotMember,
  // The group database lists the user, but this login predates it.
  kNotInThisLogin,
  // This login carries the group, so a refusal means the rule is missing.
  kInThisLogin,
};

// The rule file is looked for at rulePath (sudoers.d is readable by all,
// the rule itself is root's).
HelperGroupState helperGroupState(const std::string& group, const std::string& rulePath = kHelperSudoRule);

}  // namespace pelmar
