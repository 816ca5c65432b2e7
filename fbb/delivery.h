// Delivery: the replies of CALLQS.OUT go into FBB's import file under FBB's
// mail.lck, behind the delivery journal, and CALLQS.OUT goes only once they stand
// there whole.
#ifndef CALLDESK_FBB_DELIVERY_H_
#define CALLDESK_FBB_DELIVERY_H_

#include <sys/types.h>

#include <functional>
#include <string>

namespace calldesk::fbb {

/// The points between the steps of a delivery.
enum class DeliveryStep {
  kLockTaken,       ///< mail.lck is ours
  kJournalWritten,  ///< the journal names the import file's length before the append
  kAppended,        ///< the replies stand whole in the import file
  kRepliesRemoved,  ///< CALLQS.OUT is gone
  kJournalRemoved,  ///< the journal is gone; mail.lck is released next
};

/// Test seams.
struct BridgeHooks {
  /// Called in the delivering process after each step.
  std::function<void(DeliveryStep)> after_step;
};

/// Where replies are delivered from: an open working directory and the account
/// whose CALLQS.OUT may be delivered (the account that works there).
struct ReplySource {
  int dir_fd = -1;
  std::string dir_name;  ///< for messages
  uid_t owner = 0;
};

/// Appends the replies in CALLQS.OUT of `source` to `import_file` while holding
/// FBB's mail.lck beside it, then deletes CALLQS.OUT; finishes first a delivery
/// that a killed call left in its journal. The journal and CALLQS.OUT are read again
/// once mail.lck is ours: what another delivery did while we waited counts. A
/// CALLQS.OUT that is a link, not a regular file, has other names or belongs to
/// another account is not delivered; the one other name it may have is Calldesk's
/// own second name for it, CALLQS.RPL beside it, which stays. The import file is cut
/// back to its old length when the write fails, and CALLQS.OUT stays for the next
/// run. Returns false with `error` set on failure; a missing or empty CALLQS.OUT is
/// success.
bool DeliverReplies(const ReplySource& source, const std::string& import_file,
                    int lock_wait_seconds, std::string& error, const BridgeHooks& hooks = {});

}  // namespace calldesk::fbb

#endif  // CALLDESK_FBB_DELIVERY_H_
