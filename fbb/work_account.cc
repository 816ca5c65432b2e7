/*
 * Decides which account may touch a directory and switches the process to it. ChooseAccount only
 * fills in a WorkAccount, leaving the switch to whoever reads its drop flag, while BecomeOwnerOf
 * decides and then calls DropPrivileges itself. The switch changes the whole process and cannot be
 * undone, so anything that needs root's rights has to happen before it.
 */
#include "fbb/work_account.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "fbb/bridge_io.h"
#include "platform/dir_control.h"

namespace calldesk::fbb {

bool ChooseAccount(int dir_fd, const std::string& dir, const std::string& user,
                   WorkAccount& account, std::string& error) {
  struct stat st {};
  if (fstat(dir_fd, &st) != 0) {
    error = Errno("cannot look at " + dir);
    return false;
  }
  uid_t me = geteuid();
  account.uid = me;
  account.gid = getegid();
  account.name = "uid " + std::to_string(me);
  // Root does not stop here even in a directory of its own: it still prefers to become `user`.
  if (me != 0 && st.st_uid == me) return true;

  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A failed lookup and an unknown name both end as a null `found`.
  if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0) found = nullptr;
  if (found && found->pw_uid != 0 && me == 0) {
    account.drop = true;
    account.uid = found->pw_uid;
    account.gid = found->pw_gid;
    account.name = user;
    return true;
  }
  std::string why = !found               ? "there is no account \"" + user + "\" to work there as"
                    : found->pw_uid == 0 ? "the account \"" + user + "\" is root"
                                         : "calldesk-fbb runs as uid " + std::to_string(me) +
                                               ", not as root, and cannot become \"" + user + "\"";
  // A caller other than root always fails here, since one that owns the directory returned above.
  // Root passes with its own directory at mode 0755, but not at 0775, where the group can write.
  if (st.st_uid != me || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error = "refusing to work in " + dir + ": another account can write it (owner uid " +
            std::to_string(st.st_uid) + ", mode " + Octal(st.st_mode) + "), and " + why +
            " (set user = in calldesk-fbb.conf, or --user)";
    return false;
  }
  return true;
}

bool DropPrivileges(const WorkAccount& account, std::string& error) {
  // The order matters: once setuid gives up root, the groups can no longer be changed.
  if (initgroups(account.name.c_str(), account.gid) != 0 || setgid(account.gid) != 0 ||
      setuid(account.uid) != 0) {
    error = Errno("cannot become " + account.name);
    return false;
  }
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  if (getresuid(&ru, &eu, &su) != 0 || getresgid(&rg, &eg, &sg) != 0 || ru != account.uid ||
      eu != account.uid || su != account.uid || rg != account.gid || eg != account.gid ||
      sg != account.gid) {
    error = "cannot become " + account.name + ": the ids did not all change";
    return false;
  }
  // Success is the failure here. An account with uid 0 would always fail this, so both choosers
  // keep root out.
  if (setuid(0) == 0 || seteuid(0) == 0) {
    error = "cannot become " + account.name + " for good: root could be taken back";
    return false;
  }
  return true;
}

bool BecomeOwnerOf(const std::vector<std::string>& dirs, WorkAccount& account,
                   std::string& error) {
  account = WorkAccount{};
  account.uid = geteuid();
  account.gid = getegid();
  account.name = "uid " + std::to_string(account.uid);
  if (account.uid != 0) return true;
  DirControl control = ControlOf(dirs);
  if (!control.ok) {
    error = "refusing to work as root: " + control.why +
            "; run it as the account that owns the directories";
    return false;
  }
  // Root stays root, with `drop` false.
  if (control.owner == 0) return true;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(control.owner, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    error = "refusing to work as root: the directories belong to uid " +
            std::to_string(control.owner) + ", which has no account to become";
    return false;
  }
  // The real account name replaces "uid 0" because initgroups looks up the groups by name.
  account.drop = true;
  account.uid = found->pw_uid;
  account.gid = found->pw_gid;
  account.name = found->pw_name;
  return DropPrivileges(account, error);
}

}  // namespace calldesk::fbb
