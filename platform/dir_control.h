// Who besides root can change what a directory holds. A program running as root in a
// directory that another account owns or can write would act on whatever that
// account puts there (a link to a root-only file, a FIFO), with root's rights. So
// before it works there, root either becomes that account or refuses.
#ifndef CALLDESK_PLATFORM_DIR_CONTROL_H_
#define CALLDESK_PLATFORM_DIR_CONTROL_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace calldesk {

struct DirControl {
  bool ok = false;  ///< false: no one account holds them all; `why` says what
  /// The one account other than root that can change them (it owns one of them or
  /// a directory on their path); 0 when only root can.
  uid_t owner = 0;
  std::string owned;  ///< the directory (or link) that `owner` owns
  std::string why;
};

/// Looks at each of `dirs` (a missing one by its nearest existing parent) and every
/// directory on its path: a directory that a group or others can write refuses them
/// (unless it is sticky and only on the way, like /tmp: then the entry below it
/// counts), as do two different owners besides root.
DirControl ControlOf(const std::vector<std::string>& dirs);

/// "uid 65534 (nobody)".
std::string AccountText(uid_t uid);

}  // namespace calldesk

#endif  // CALLDESK_PLATFORM_DIR_CONTROL_H_
