// Locks in the working directory: an exclusive flock on a file of its own there,
// which a holder that is killed lets go of with its last descriptor.
//
// Two of them: the working directory's lock, which one call's child holds from before
// the first delivery until its caller has delivered the replies of its runs; and the
// spool's lock, held only for a moment, while an offer is looked for among the offers
// taken and spooled, or a spooled message moves into CALLQS.IN.
#ifndef CALLDESK_FBB_DIR_LOCK_H_
#define CALLDESK_FBB_DIR_LOCK_H_

#include <string>
#include <utility>

namespace calldesk::fbb {

inline constexpr char kWorkLockName[] = "calldesk-fbb.lock";
inline constexpr char kSpoolLockName[] = "calldesk-fbb.spool.lock";

/// A lock held through its descriptor; destroying it lets go.
class DirLock {
 public:
  DirLock() = default;
  explicit DirLock(int fd) : fd_(fd) {}
  DirLock(DirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirLock& operator=(DirLock&& other) noexcept;
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  ~DirLock();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

/// Opens the regular file `name` in `dir_fd` (made 0640 when missing, never through
/// a link) and takes an exclusive flock on it, waiting up to `seconds` (0: one try).
/// A lock that is not held, with `error` set, when it cannot be had.
DirLock LockInDir(int dir_fd, const std::string& dir, const char* name, int seconds,
                  std::string& error);

}  // namespace calldesk::fbb

#endif  // CALLDESK_FBB_DIR_LOCK_H_
