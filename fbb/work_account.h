// The account that works in the working directory. The caller (FBB's user, often
// root) does everything inside the directory through a child process under the
// account that owns it, so that the directory's owner can never make the caller's
// privileges act through a planted link.
#ifndef CALLDESK_FBB_WORK_ACCOUNT_H_
#define CALLDESK_FBB_WORK_ACCOUNT_H_

#include <sys/types.h>

#include <string>

namespace calldesk::fbb {

struct WorkAccount {
  bool drop = false;  ///< the child becomes `uid`/`gid`
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
};

/// Which account works in the directory `dir_fd`: the caller when it is not root and
/// the directory is its own; else `user`. When the caller cannot become `user`, it
/// works there itself only if no other account can write the directory. False with
/// `error` set when it may not work there at all.
bool ChooseAccount(int dir_fd, const std::string& dir, const std::string& user,
                   WorkAccount& account, std::string& error);

/// Becomes `account` for good (all ids, no way back to root).
bool DropPrivileges(const WorkAccount& account, std::string& error);

}  // namespace calldesk::fbb

#endif  // CALLDESK_FBB_WORK_ACCOUNT_H_
