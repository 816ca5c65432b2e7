// Fuzzes the run journal's reader, which takes what a killed run (or anyone who can
// write the directory) left: any bytes decode to a record or to none, and a decoded
// record written again decodes to the same. The input is read as a whole journal
// file, and once more as the body of a slot that carries a valid checksum, so that
// the fields behind the checksum are reached.
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/journal.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Same(const std::optional<calldesk::FileIdentity>& a,
          const std::optional<calldesk::FileIdentity>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->device == b->device && a->inode == b->inode && a->length == b->length);
}

void RoundTrip(const calldesk::JournalRecord& r) {
  const std::string slot = calldesk::EncodeJournalRecord(r);
  Check(slot.size() == calldesk::kJournalSlot);
  std::optional<calldesk::JournalRecord> again = calldesk::DecodeJournalRecord(slot);
  Check(again.has_value());
  Check(again->sequence == r.sequence && again->incoming.device == r.incoming.device &&
        again->incoming.inode == r.incoming.inode &&
        again->incoming.length == r.incoming.length &&
        again->incoming_birth == r.incoming_birth && again->offset_before == r.offset_before &&
        again->reply_before == r.reply_before && again->log_before == r.log_before &&
        again->reply_after == r.reply_after && again->prefix_length == r.prefix_length &&
        again->prefix_hash == r.prefix_hash && Same(again->reply, r.reply) &&
        Same(again->log, r.log));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto r = calldesk::DecodeJournal(bytes)) RoundTrip(*r);
  if (auto r = calldesk::DecodeJournalRecord(bytes)) RoundTrip(*r);

  // A slot of the older layout, whose checksum is plain FNV-1a: "CALLDESK-JOURNAL 3",
  // the input, " S " and the checksum, padded to the slot.
  std::string body = "CALLDESK-JOURNAL 3" + std::string(bytes.substr(0, 240));
  char sum[24];
  std::snprintf(sum, sizeof sum, " S %016" PRIx64,
                calldesk::ExtendHash(calldesk::kHashStart, body));
  std::string slot = body + sum;
  if (slot.size() <= calldesk::kJournalSlot - 2) {
    slot.resize(calldesk::kJournalSlot - 2, ' ');
    slot += "\r\n";
    if (auto r = calldesk::DecodeJournalRecord(slot)) RoundTrip(*r);
  }
  return 0;
}
