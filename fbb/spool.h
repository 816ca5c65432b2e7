// The spool: FBB's message is written into the working directory first (so that
// FBB's file can be deleted at once) and moves into CALLQS.IN by a rename, one
// message per Calldesk run, so that it is in the spool or in CALLQS.IN, never in both.
//
// Offers already taken. A call killed after it spooled FBB's file but before it
// deleted it leaves the file for FBB to offer again: the offer's key (its content and
// the identity of FBB's file) is known then, in a spooled message's name while it
// waits and in the ledger once it has gone into CALLQS.IN. The look for the key and
// the spooling happen under the spool's lock, as the move into CALLQS.IN does: the
// worker of a killed call may still be spooling the offer that FBB makes again.
#ifndef CALLDESK_FBB_SPOOL_H_
#define CALLDESK_FBB_SPOOL_H_

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace calldesk::fbb {

inline constexpr char kLedgerName[] = "calldesk-fbb.taken";
/// A temporary name older than this was left by a killed write.
inline constexpr int kLeftTemporaryAgeSeconds = 60;

/// The key of one offer of FBB's file `path` with `content`: its content and which
/// file it was, when.
std::string OfferKey(const std::string& path, std::string_view content);

/// Spools the exchange `text` of the offer `key` unless the offer was taken already
/// (spooled, or in the ledger), all under the spool's lock, waited for up to
/// `lock_seconds`. True when the offer is in the spool or was taken; false with
/// `error` set when it could not be spooled.
bool SpoolOffer(int dir_fd, const std::string& dir, std::string_view text, const std::string& key,
                int lock_seconds, std::string& error);

/// Spooled messages of the working directory, oldest first.
std::vector<std::string> SpoolFiles(int dir_fd);

/// With CALLQS.IN absent: notes the oldest spooled message's offer in the ledger and
/// renames the message to CALLQS.IN, under the spool's lock. `moved` tells whether
/// there was one. False with `error` set on failure (the message stays spooled).
bool MoveNextIn(int dir_fd, const std::string& dir, int lock_seconds, bool& moved,
                std::string& error);

/// Removes what a killed Calldesk run left of a batch that was answered whole: its
/// run journal and its second name for the reply file. Only while CALLQS.IN is
/// absent (a run deletes CALLQS.IN only once every reply is on disk, so such a
/// journal records nothing still to do), before the next message moves in: a new
/// CALLQS.IN byte for byte like the last one, on its reused inode, would pass for the
/// answered batch. Does nothing while CALLQS.IN exists.
void DropOrphanedRunJournal(int dir_fd);

/// Removes the temporary names that killed spool and ledger writes left (fbb-*.tmp,
/// calldesk-fbb.taken.*.tmp): only regular files of this process's user last changed
/// kLeftTemporaryAgeSeconds or more before `now`, never through a link.
void SweepLeftTemporaries(int dir_fd, time_t now);

}  // namespace calldesk::fbb

#endif  // CALLDESK_FBB_SPOOL_H_
