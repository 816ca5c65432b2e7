// The delivery journal: written before the replies go into the import file and
// removed after CALLQS.OUT is gone, so that a call killed in between is finished by
// the next one: the import file is cut back to its length before the append and the
// replies go out once more. The import file cannot have been taken in meanwhile,
// because mail.lck stays until the journal is gone.
#ifndef CALLDESK_FBB_DELIVERY_JOURNAL_H_
#define CALLDESK_FBB_DELIVERY_JOURNAL_H_

#include <cstdint>
#include <optional>
#include <string>

namespace calldesk::fbb {

inline constexpr char kDeliveryJournalName[] = "calldesk-fbb.jnl";

struct DeliveryJournal {
  uint64_t import_dev = 0, import_ino = 0, import_length = 0;
  uint64_t replies_dev = 0, replies_ino = 0, replies_length = 0, replies_hash = 0;
};

std::string EncodeDeliveryJournal(const DeliveryJournal& journal);
/// Nothing unless `text` is a whole record as EncodeDeliveryJournal writes it.
std::optional<DeliveryJournal> DecodeDeliveryJournal(const std::string& text);

/// The journal of a killed call in the directory. Only one this process's user wrote
/// counts: the directory's owner can plant files there, and the journal tells us what
/// to cut off FBB's import file. Anything else at its name is removed.
std::optional<DeliveryJournal> ReadDeliveryJournal(int dir_fd);

/// Puts the journal in place whole (a temporary name, synced, renamed).
bool WriteDeliveryJournal(int dir_fd, const std::string& dir, const DeliveryJournal& journal,
                          std::string& error);

}  // namespace calldesk::fbb

#endif  // CALLDESK_FBB_DELIVERY_JOURNAL_H_
