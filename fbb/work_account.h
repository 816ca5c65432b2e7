// The account that works in the working directory. The caller (FBB's user, often
// root) does everything inside the directory through a child process under the
// account that owns it, so that the directory's owner can never make the caller's
// privileges act through a planted link.
#ifndef CALLDESK_FBB_WORK_ACCOUNT_H_
#define CALLDESK_FBB_WORK_ACCOUNT_H_

#include <sys/types.h>

#include <string>
#include <vector>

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

/// For a tool that root runs on directories (samdb): stays as it is when it is not
/// root or when only root can change `dirs`; otherwise becomes, for good, the one
/// account that can (see ControlOf), so that what that account planted there acts
/// with its rights alone. Fills `account` with who it works as. False with `error`
/// when no one account holds them all, or it cannot become that account.
bool BecomeOwnerOf(const std::vector<std::string>& dirs, WorkAccount& account,
                   std::string& error);

}  // namespace calldesk::fbb

#endif  // CALLDESK_FBB_WORK_ACCOUNT_H_
