/*
 * Places this user in one of the group states by comparing the group database, the rule file and
 * the groups the running process carries. The process's own groups decide first; the database
 * entry then only tells a login older than the membership from no membership.
 */
#include "rootcheck/helper_group.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace pelmar {

HelperGroupState helperGroupState(const std::string& name, const std::string& rulePath) {
  const group* gr = ::getgrnam(name.c_str());
  if (gr == nullptr) return HelperGroupState::kNoGroup;
  // Only a rule known to be absent counts: a directory this user may not
  // read says nothing.
  struct stat st {};
  if (::lstat(rulePath.c_str(), &st) != 0 && errno == ENOENT) return HelperGroupState::kNoRule;
  const gid_t gid = gr->gr_gid;
  bool listed = false;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr) {
    // The primary group is compared by number, since gr_mem usually names only supplementary
    // members.
    listed = pw->pw_gid == gid;
    for (char** member = gr->gr_mem; member != nullptr && *member != nullptr && !listed; ++member)
      listed = std::strcmp(*member, pw->pw_name) == 0;
  }
  // getgroups need not report the effective group, so it is compared separately.
  bool inThisLogin = ::getgid() == gid || ::getegid() == gid;
  std::vector<gid_t> groups(256);
  const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
  for (int i = 0; i < n && !inThisLogin; ++i)
    inThisLogin = groups[static_cast<size_t>(i)] == gid;
  if (inThisLogin) return HelperGroupState::kInThisLogin;
  return listed ? HelperGroupState::kNotInThisLogin : HelperGroupState::kNotMember;
}

}  // namespace pelmar
