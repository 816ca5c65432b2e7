/*
 * Keeps a one-record file that says how far into the incoming file the answers reach, and how long
 * the reply file and run log were at that point. After a killed run, RecoverFromJournal checks
 * that record against the incoming file, cuts the two output files back to it and returns the
 * offset and hash to resume from. A Journal is then built with that result and rewrites the record
 * on each call to Record. Sync forces the outputs and the record to disk, and Remove ends the
 * journal's life once the batch is settled.
 */
#include "frame/journal.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "frame/errors.h"
#include "frame/text.h"

namespace calldesk {
namespace {

// Checked at the start of each record, so a changed record layout needs a changed text here.
constexpr char kMagic[] = "CALLDESK-JOURNAL 1";
// Far more than the longest record; one write of it stays within one page.
constexpr size_t kRecordSize = 256;

// Gives " R 5 17 300" for a file and " R -" for none. Three 20-digit numbers make 65 characters,
// which fits the buffer.
std::string IdentityField(const char* tag, const std::optional<FileIdentity>& id) {
  char buf[96];
  if (!id) {
    std::snprintf(buf, sizeof buf, " %s -", tag);
  } else {
    std::snprintf(buf, sizeof buf, " %s %" PRIu64 " %" PRIu64 " %" PRIu64, tag, id->device,
                  id->inode, id->length);
  }
  return buf;
}

// Reads " TAG a b c" or " TAG -" at `pos`; false when the text does not fit.
bool ParseIdentity(std::string_view text, size_t* pos, char tag, std::optional<FileIdentity>* out) {
  // sscanf needs a terminated string, which a string_view does not promise.
  std::string rest(text.substr(*pos));
  char got = 0;
  int used = 0;
  // sscanf returns 1 as soon as the tag is read, even when no dash follows. Only a dash lets it
  // reach %n, so a nonzero `used` tells the two forms apart.
  if (std::sscanf(rest.c_str(), " %c -%n", &got, &used) == 1 && used > 0 && got == tag &&
      rest[static_cast<size_t>(used) - 1] == '-') {
    *out = std::nullopt;
    *pos += static_cast<size_t>(used);
    return true;
  }
  FileIdentity id;
  used = 0;
  if (std::sscanf(rest.c_str(), " %c %" SCNu64 " %" SCNu64 " %" SCNu64 "%n", &got, &id.device,
                  &id.inode, &id.length, &used) != 4 ||
      got != tag || used == 0)
    return false;
  *out = id;
  *pos += static_cast<size_t>(used);
  return true;
}

// Undoes what was written after the record: a file noted at 500 bytes and now 620 long is cut to
// 500. A different file under the same name, or one that has not grown, is left alone.
void CutBack(const DosFs& fs, const std::string& name, const std::optional<FileIdentity>& then) {
  std::optional<FileIdentity> now = fs.Identity(name);
  if (!now) return;  // taken away (the BBS forwarded it), or never made
  if (!then) {
    // Made by the killed run after its last whole message: nothing in it is whole.
    fs.Delete(name);
    return;
  }
  if (now->SameFile(*then) && now->length > then->length) fs.Truncate(name, then->length);
}

}  // namespace

// The result depends only on the bytes, not on how they are split over calls. Record can therefore
// hash message by message and recovery in large chunks, and both reach the same value.
uint64_t ExtendHash(uint64_t hash, std::string_view bytes) {
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string EncodeJournalRecord(const JournalRecord& r) {
  char head[160];
  std::snprintf(head, sizeof head, "%s I %" PRIu64 " %" PRIu64 " %" PRIu64 " %016" PRIx64, kMagic,
                r.incoming.device, r.incoming.inode, r.incoming.length, r.incoming_hash);
  std::string text = head + IdentityField("R", r.reply) + IdentityField("L", r.log);
  char sum[32];
  std::snprintf(sum, sizeof sum, " S %016" PRIx64, ExtendHash(kHashStart, text));
  text += sum;
  // This only pads. The longest text is 100 for the head, 65 for each identity and 19 for the
  // checksum, 249 in all against 254. A longer record would lose its end here, so a new field
  // needs a larger kRecordSize.
  text.resize(kRecordSize - 2, ' ');
  return text + "\r\n";
}

std::optional<JournalRecord> DecodeJournalRecord(std::string_view text) {
  if (text.size() != kRecordSize || !text.starts_with(kMagic) || !text.ends_with("\r\n"))
    return std::nullopt;
  // The checksum is the last field, and it covers everything before its own tag but not the
  // padding behind it.
  size_t sum_at = text.rfind(" S ");
  if (sum_at == std::string_view::npos) return std::nullopt;
  uint64_t sum = 0;
  if (std::sscanf(std::string(text.substr(sum_at + 3, 16)).c_str(), "%" SCNx64, &sum) != 1 ||
      sum != ExtendHash(kHashStart, text.substr(0, sum_at)))
    return std::nullopt;
  std::string_view body = text.substr(0, sum_at);
  JournalRecord r;
  std::string rest(body.substr(sizeof kMagic - 1));
  int used = 0;
  if (std::sscanf(rest.c_str(), " I %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNx64 "%n",
                  &r.incoming.device, &r.incoming.inode, &r.incoming.length, &r.incoming_hash,
                  &used) != 4 ||
      used == 0)
    return std::nullopt;
  size_t pos = sizeof kMagic - 1 + static_cast<size_t>(used);
  if (!ParseIdentity(body, &pos, 'R', &r.reply) || !ParseIdentity(body, &pos, 'L', &r.log))
    return std::nullopt;
  // Text left over between the last field and the checksum makes the record invalid.
  if (pos != body.size()) return std::nullopt;
  return r;
}

// CALLQS.IN gives CALLQS.JNL, and x.jnl gives x.jnl.JNL. A dot inside a directory name is not
// taken for the start of an extension.
std::string JournalName(const std::string& incoming_file) {
  size_t sep = incoming_file.find_last_of("/\\:");
  size_t dot = incoming_file.rfind('.');
  std::string name = incoming_file + ".JNL";
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep))
    name = incoming_file.substr(0, dot) + ".JNL";
  // An incoming file named *.JNL must not be taken for its own journal.
  if (Upper(name) == Upper(incoming_file)) name = incoming_file + ".JNL";
  return name;
}

// Must run before a Journal is built on the same name, since the constructor writes a new record.
// An empty Resume means starting without a usable journal.
Resume RecoverFromJournal(const DosFs& fs, const std::string& journal_name,
                          const std::string& incoming_file, const std::string& reply_file,
                          const std::string& run_log) {
  Resume resume;
  if (!fs.Identity(journal_name)) return resume;
  std::optional<JournalRecord> record = DecodeJournalRecord(fs.ReadAll(journal_name));
  std::optional<FileIdentity> incoming = fs.Identity(incoming_file);
  // The recorded length is the number of answered bytes, not the file's size, so an incoming file
  // that is longer still matches.
  bool ours = record && incoming && incoming->SameFile(record->incoming) &&
              incoming->length >= record->incoming.length;
  if (ours) {
    // The same inode can come back for a new batch once the old file is deleted:
    // the answered bytes must still be the same bytes.
    std::unique_ptr<RawFile> in = fs.OpenRaw(incoming_file, DosFs::RawAccess::kRead);
    uint64_t hash = kHashStart;
    constexpr size_t kChunk = 1 << 16;
    for (uint64_t at = 0; at < record->incoming.length;) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, record->incoming.length - at));
      std::string bytes = in->ReadAt(at, want);
      // The file ended early; the hash then covers fewer bytes than the recorded one.
      if (bytes.empty()) break;
      hash = ExtendHash(hash, bytes);
      at += bytes.size();
    }
    ours = hash == record->incoming_hash;
  }
  if (!ours) {
    // Its batch was finished (or its incoming file replaced) before it was removed.
    fs.Delete(journal_name);
    return resume;
  }
  // The journal is left in place, so a recovery that is interrupted here can be repeated with the
  // same outcome.
  CutBack(fs, reply_file, record->reply);
  CutBack(fs, run_log, record->log);
  resume.offset = record->incoming.length;
  resume.hash = record->incoming_hash;
  return resume;
}

Journal::Journal(const DosFs& fs, std::string name, std::string incoming_file,
                 std::string reply_file, std::string run_log, Resume resume)
    : fs_(fs),
      name_(std::move(name)),
      incoming_file_(std::move(incoming_file)),
      reply_file_(std::move(reply_file)),
      run_log_(std::move(run_log)) {
  incoming_ = fs_.OpenRaw(incoming_file_, DosFs::RawAccess::kRead);
  std::optional<FileIdentity> incoming = fs_.Identity(incoming_file_);
  if (!incoming) RaiseError(kErrFileNotFound);
  last_.incoming = *incoming;
  // From here on this length means the bytes answered so far, in place of the file's size.
  last_.incoming.length = resume.offset;
  last_.incoming_hash = resume.hash;
  file_ = fs_.OpenRaw(name_, DosFs::RawAccess::kCreate);
  // The offset equals the length just set, so no bytes are hashed; this puts a valid record in
  // place before the next message is answered.
  Record(resume.offset);
}

// Call this only when the replies up to `offset` are complete, because the current lengths of the
// reply file and log become the point to cut back to.
void Journal::Record(uint64_t offset) {
  if (offset > last_.incoming.length) {
    std::string bytes = incoming_->ReadAt(last_.incoming.length,
                                          static_cast<size_t>(offset - last_.incoming.length));
    last_.incoming_hash = ExtendHash(last_.incoming_hash, bytes);
    // Advancing by the bytes really read keeps length and hash in step after a short read.
    last_.incoming.length += bytes.size();
  }
  last_.reply = fs_.Identity(reply_file_);
  last_.log = fs_.Identity(run_log_);
  Write();
}

// Records are all the same size, so each one covers the last completely.
void Journal::Write() { file_->WriteAt(0, EncodeJournalRecord(last_)); }

// The outputs go first, so that the record is not forced to disk ahead of the answers it vouches
// for.
void Journal::Sync() {
  fs_.Sync(reply_file_);
  fs_.Sync(run_log_);
  file_->Sync();
}

// Both handles are closed before the delete. Record and Sync use them, so this must be the last
// call.
void Journal::Remove() {
  file_.reset();
  incoming_.reset();
  fs_.Delete(name_);
}

}  // namespace calldesk
