/*
 * Stores a progress record for each message and uses the last whole one to put the files right
 * after a killed run. RecoverFromJournal comes first; its Resume goes to the Journal constructor,
 * which writes a starting record. From then on the file layer reports appends, which keep the
 * followed lengths current, and Record turns those lengths into the next slot. Record has to come
 * before the reply is appended, because recovery compares the reply file's length with the length
 * promised in the record.
 */
#include "common/journal.h"

#include <charconv>
#include <cinttypes>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/errors.h"
#include "common/text.h"

namespace calldesk {
namespace {

constexpr char kMagic[] = "CALLDESK-JOURNAL 3";

// Writes records without printf: one is written for every message.
class SlotWriter {
 public:
  void Text(std::string_view t) {
    std::memcpy(buf_ + len_, t.data(), t.size());
    len_ += t.size();
  }
  // The blank in front separates the fields, so callers add none. A 64-bit value has at most 20
  // digits, which fits the 23 bytes left.
  void Decimal(uint64_t v) {
    char digits[24] = {' '};
    char* end = std::to_chars(digits + 1, digits + sizeof digits, v).ptr;
    Text(std::string_view(digits, static_cast<size_t>(end - digits)));
  }
  // Always writes 16 digits, highest first, with leading zeros. DecodeJournalRecord relies on that
  // width when it cuts the checksum out of a slot.
  void Hex(uint64_t v) {
    static const char kDigits[] = "0123456789abcdef";
    char hex[17];
    hex[0] = ' ';
    for (int i = 0; i < 16; ++i) hex[1 + i] = kDigits[(v >> (60 - 4 * i)) & 0xF];
    Text(std::string_view(hex, sizeof hex));
  }
  void Identity(const char* tag, const std::optional<FileIdentity>& id) {
    Text(" ");
    Text(tag);
    if (!id) {
      Text(" -");
      return;
    }
    Decimal(id->device);
    Decimal(id->inode);
    Decimal(id->length);
  }
  std::string_view view() const { return {buf_, len_}; }

 private:
  char buf_[2 * kJournalSlot];  // the longest record is far shorter than one slot
  size_t len_ = 0;
};

// Reads " TAG a b c" or " TAG -" at `pos`; false when the text does not fit.
bool ParseIdentity(std::string_view text, size_t* pos, char tag, std::optional<FileIdentity>* out) {
  std::string rest(text.substr(*pos));
  char got = 0;
  int used = 0;
  // sscanf returns 1 as soon as the tag is read, even when a number follows instead of the dash.
  // %n is stored only if the dash matched too, so `used` above 0 tells the two forms apart.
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

// Cuts `name` back to `length` when it is still the file `then` names; a file made
// after the record (`then` empty) goes when nothing of it is to stay.
void CutTo(const DosFs& fs, const std::string& name, const std::optional<FileIdentity>& then,
           uint64_t length) {
  std::optional<FileIdentity> now = fs.Identity(name);
  if (!now) return;  // taken away (the BBS forwarded it), or never made
  // Without a recorded identity there is nothing to compare, so the length alone decides what is
  // kept.
  if (!then) {
    if (length == 0) {
      fs.Delete(name);
    } else if (now->length > length) {
      fs.Truncate(name, length);
    }
    return;
  }
  // A different file under the same name is left whole, and a file shorter than `length` is not
  // extended.
  if (now->SameFile(*then) && now->length > length) fs.Truncate(name, length);
}

// Whether the reply of the last recorded message reached the reply file whole. When
// the file has gone, the BBS took it, and the reply with it: the write follows the
// record at once.
bool ReplyLanded(const DosFs& fs, const std::string& reply_file, const JournalRecord& r) {
  std::optional<FileIdentity> now = fs.Identity(reply_file);
  if (!now) return true;
  // Another file under this name means the recorded one was taken away and a new one begun, so the
  // reply counts as delivered.
  if (r.reply && !now->SameFile(*r.reply)) return true;
  return now->length >= r.reply_after;
}

}  // namespace

// Hashing in pieces gives the same value as hashing the whole, provided each call gets the
// previous result and the first gets kHashStart. Bytes are taken as unsigned, so those from 0x80
// up do not spread into the high bits.
uint64_t ExtendHash(uint64_t hash, std::string_view bytes) {
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// The order of tags and fields must match the sscanf format in DecodeJournalRecord, and a change
// to one needs the same change in the other.
std::string EncodeJournalRecord(const JournalRecord& r) {
  SlotWriter w;
  w.Text(kMagic);
  w.Text(" Q");
  w.Decimal(r.sequence);
  w.Text(" I");
  w.Decimal(r.incoming.device);
  w.Decimal(r.incoming.inode);
  w.Decimal(r.incoming.length);
  w.Text(" P");
  w.Decimal(r.prefix_length);
  w.Hex(r.prefix_hash);
  w.Text(" B");
  w.Decimal(r.offset_before);
  w.Decimal(r.reply_before);
  w.Decimal(r.log_before);
  w.Decimal(r.reply_after);
  w.Identity("R", r.reply);
  w.Identity("L", r.log);
  // The sum is taken before " S" is added, so it covers exactly the text that the decoder finds in
  // front of that tag.
  uint64_t sum = ExtendHash(kHashStart, w.view());
  w.Text(" S");
  w.Hex(sum);
  std::string text(w.view());
  // Pads with blanks to 254 characters; the line end makes it 256, the fixed slot length that the
  // decoder insists on.
  text.resize(kJournalSlot - 2, ' ');
  return text + "\r\n";
}

std::optional<JournalRecord> DecodeJournalRecord(std::string_view text) {
  if (text.size() != kJournalSlot || !text.starts_with(kMagic) || !text.ends_with("\r\n"))
    return std::nullopt;
  // Searches from the end: only hex digits, blanks and the line end follow this tag, so the last
  // match is the checksum's.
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
  if (std::sscanf(rest.c_str(),
                  " Q %" SCNu64 " I %" SCNu64 " %" SCNu64 " %" SCNu64 " P %" SCNu64 " %" SCNx64
                  " B %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 "%n",
                  &r.sequence, &r.incoming.device, &r.incoming.inode, &r.incoming.length,
                  &r.prefix_length, &r.prefix_hash, &r.offset_before, &r.reply_before,
                  &r.log_before, &r.reply_after, &used) != 10 ||
      used == 0)
    return std::nullopt;
  size_t pos = sizeof kMagic - 1 + static_cast<size_t>(used);
  if (!ParseIdentity(body, &pos, 'R', &r.reply) || !ParseIdentity(body, &pos, 'L', &r.log))
    return std::nullopt;
  // Text left over between the last identity and the checksum makes the record invalid, even if
  // the sum is right.
  if (pos != body.size()) return std::nullopt;
  return r;
}

std::optional<JournalRecord> DecodeJournal(std::string_view content) {
  std::optional<JournalRecord> best;
  // Only complete slots are looked at: a file of 300 bytes gives just the first. A damaged slot is
  // skipped, which leaves the other one to win.
  for (size_t at = 0; at + kJournalSlot <= content.size() && at < kJournalSize; at += kJournalSlot) {
    std::optional<JournalRecord> r = DecodeJournalRecord(content.substr(at, kJournalSlot));
    if (r && (!best || r->sequence > best->sequence)) best = r;
  }
  return best;
}

std::string BesideIncoming(const std::string& incoming_file, std::string_view extension) {
  // A dot counts as the start of an extension only after the last separator. With ".JNL",
  // "CALLQS.IN" gives "CALLQS.JNL", while "BBS.1/CALLQS" gives "BBS.1/CALLQS.JNL".
  size_t sep = incoming_file.find_last_of("/\\:");
  size_t dot = incoming_file.rfind('.');
  std::string name = incoming_file + std::string(extension);
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep))
    name = incoming_file.substr(0, dot) + std::string(extension);
  // An incoming file that already has that extension must not be taken for the
  // file beside it.
  if (Upper(name) == Upper(incoming_file)) name = incoming_file + std::string(extension);
  return name;
}

std::string JournalName(const std::string& incoming_file) {
  return BesideIncoming(incoming_file, ".JNL");
}

Resume RecoverFromJournal(const DosFs& fs, const std::string& journal_name,
                          const std::string& incoming_file, const std::string& reply_file,
                          const std::string& run_log) {
  Resume resume;
  // Without a journal the zero Resume means starting at the top of the incoming file, with the
  // reply file and run log untouched.
  if (!fs.Identity(journal_name)) return resume;
  std::optional<JournalRecord> record = DecodeJournal(fs.ReadAll(journal_name));
  std::optional<FileIdentity> incoming = fs.Identity(incoming_file);
  // The incoming file may have grown since the record, but it must not be shorter than the part
  // already answered. The cheap checks come first; the file's start is read and hashed only if
  // they hold.
  bool ours = record && incoming && incoming->SameFile(record->incoming) &&
              incoming->length >= record->incoming.length &&
              incoming->length >= record->prefix_length;
  if (ours) {
    std::unique_ptr<RawFile> in = fs.OpenRaw(incoming_file, DosFs::RawAccess::kRead);
    std::string prefix = in->ReadAt(0, static_cast<size_t>(record->prefix_length));
    ours = prefix.size() == record->prefix_length &&
           ExtendHash(kHashStart, prefix) == record->prefix_hash;
  }
  if (!ours) {
    // Its batch was finished (or its incoming file replaced) before it was removed.
    fs.Delete(journal_name);
    return resume;
  }
  // Suppose a record has reply_before 1000 and reply_after 1300. A reply file of 1120 bytes is cut
  // to 1000 and its message is read again from offset_before; one of 1300 or more is kept up to
  // 1300, and reading goes on after that message.
  if (ReplyLanded(fs, reply_file, *record)) {
    CutTo(fs, reply_file, record->reply, record->reply_after);
    CutTo(fs, run_log, record->log, record->log ? record->log->length : 0);
    resume.offset = record->incoming.length;
  } else {
    // Killed before its reply was written whole: that message is answered again.
    CutTo(fs, reply_file, record->reply, record->reply_before);
    CutTo(fs, run_log, record->log, record->log_before);
    resume.offset = record->offset_before;
  }
  // Carried on so that the next record has a higher number than either slot of the old journal.
  resume.sequence = record->sequence;
  return resume;
}

Journal::Journal(DosFs& fs, std::string name, std::string incoming_file, std::string reply_file,
                 std::string run_log, Resume resume)
    : fs_(fs),
      name_(std::move(name)),
      incoming_file_(std::move(incoming_file)),
      reply_{std::move(reply_file), std::nullopt, false},
      log_{std::move(run_log), std::nullopt, false} {
  std::optional<FileIdentity> incoming = fs_.Identity(incoming_file_);
  if (!incoming) RaiseError(kErrFileNotFound);
  last_.sequence = resume.sequence;
  last_.incoming = *incoming;
  // In a record this length means bytes answered, not file size, so the real size is replaced by
  // the resume offset. The prefix below still uses the real size.
  last_.incoming.length = resume.offset;
  last_.prefix_length = std::min<uint64_t>(incoming->length, kPrefixBytes);
  std::string prefix = fs_.OpenRaw(incoming_file_, DosFs::RawAccess::kRead)
                           ->ReadAt(0, static_cast<size_t>(last_.prefix_length));
  last_.prefix_length = prefix.size();
  last_.prefix_hash = ExtendHash(kHashStart, prefix);
  reply_.id = fs_.Identity(reply_.name);
  log_.id = fs_.Identity(log_.name);
  file_ = fs_.OpenRaw(name_, DosFs::RawAccess::kCreate);
  map_ = file_->MapShared(kJournalSize);
  fs_.SetAppendObserver(
      [this](std::string_view appended, uint64_t bytes) { Appended(appended, bytes); });
  // last_ already holds this offset, so the first record's offset_before and read offset are
  // equal.
  Record(resume.offset);
}

// The observer holds a pointer to this object and must not outlive it.
Journal::~Journal() { fs_.SetAppendObserver(nullptr); }

void Journal::Appended(std::string_view name, uint64_t bytes) {
  for (Followed* f : {&reply_, &log_}) {
    if (name != f->name) continue;
    // With a known identity the length is simply counted on. Otherwise the file is only marked,
    // and Settle later asks for its identity and full length, which already include these bytes.
    if (f->id) {
      f->id->length += bytes;
    } else {
      f->look_again = true;
    }
  }
}

void Journal::Settle(const DosFs& fs, Followed& f) {
  // A file not there yet may have been made by an open: the reply file is opened
  // before its message is recorded.
  if (!f.look_again && f.id) return;
  f.id = fs.Identity(f.name);
  f.look_again = false;
}

void Journal::Record(uint64_t offset, uint64_t pending_reply) {
  Settle(fs_, reply_);
  Settle(fs_, log_);
  // Before: the state the previous record promised, now on disk.
  last_.offset_before = last_.incoming.length;
  last_.reply_before = reply_.id ? reply_.id->length : 0;
  // This message's log entry is already written, so the length before it comes from the previous
  // record. The reply is not written yet, so its current length is the one before.
  last_.log_before = last_.log ? last_.log->length : 0;
  last_.incoming.length = offset;
  last_.reply = reply_.id;
  last_.reply_after = last_.reply_before + pending_reply;
  // Only the recorded copy gets the promised length; reply_.id grows when the append is really
  // reported.
  if (last_.reply) last_.reply->length = last_.reply_after;
  last_.log = log_.id;
  ++last_.sequence;
  Write();
}

std::optional<FileIdentity> Journal::LogBefore(uint64_t message_start) const {
  std::optional<FileIdentity> log = last_.log;
  // True when the last record's message spans `message_start`, so the log length from before that
  // message is returned.
  if (log && last_.incoming.length > message_start && last_.offset_before <= message_start)
    log->length = last_.log_before;
  return log;
}

void Journal::Write() {
  std::string slot = EncodeJournalRecord(last_);
  // Even sequence numbers go to offset 0 and odd ones to 256, so a new record overwrites the older
  // slot and leaves the previous record whole.
  size_t at = (last_.sequence % 2) * kJournalSlot;
  if (map_) {
    std::memcpy(map_ + at, slot.data(), slot.size());
  } else {
    file_->WriteAt(at, slot);
  }
}

void Journal::Sync() {
  fs_.Sync(reply_.name);
  fs_.Sync(log_.name);
  file_->Sync();
}

// Record must not be called after this, since neither the mapping nor the open file is left to
// write to. The observer goes first, so later appends are no longer followed.
void Journal::Remove() {
  fs_.SetAppendObserver(nullptr);
  map_ = nullptr;
  file_.reset();
  // A run that found no incoming file may have removed it already.
  if (fs_.Identity(name_)) fs_.Delete(name_);
}

}  // namespace calldesk
