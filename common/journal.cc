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

constexpr char kMagic[] = "CALLDESK-JOURNAL 4";
// Written before birth times were kept; a journal left by a run of that version
// is still finished.
constexpr char kMagicV3[] = "CALLDESK-JOURNAL 3";

// Writes records without printf or the heap: two are written for every message.
class SlotWriter {
 public:
  explicit SlotWriter(char* buf) : buf_(buf) {}
  // What does not fit in the slot (before its CR LF) is not written, and marks the
  // record as too long: values that a journal of another's making can hold.
  void Text(std::string_view t) {
    if (len_ + t.size() > kJournalSlot - 2) {
      overflow_ = true;
      return;
    }
    std::memcpy(buf_ + len_, t.data(), t.size());
    len_ += t.size();
  }
  bool overflow() const { return overflow_; }
  void Decimal(uint64_t v) {
    char digits[24] = {' '};
    char* end = std::to_chars(digits + 1, digits + sizeof digits, v).ptr;
    Text(std::string_view(digits, static_cast<size_t>(end - digits)));
  }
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
  size_t size() const { return len_; }

 private:
  char* buf_;  // kJournalSlot bytes; a record of a real run is far shorter
  size_t len_ = 0;
  bool overflow_ = false;
};

// The checksum of a slot: FNV-1a's steps over 8-byte words, so that a record costs
// a few dozen multiplications instead of one per byte.
uint64_t SlotHash(std::string_view bytes) {
  uint64_t hash = kHashStart;
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    hash = (hash ^ w) * 0x100000001b3ULL;
    hash ^= hash >> 29;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, bytes.data() + i, bytes.size() - i);
  hash = (hash ^ tail ^ bytes.size()) * 0x100000001b3ULL;
  return hash ^ (hash >> 29);
}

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

// Whether the reply of the last recorded message reached the reply file whole. The
// file's length tells, under its own name or under the run's second name when the
// BBS has taken it away. A file emptied in place tells nothing: the message is
// answered again rather than perhaps never. Only on a file system without hard links
// can the file be gone altogether; the write follows the record at once, so it is
// taken as written.
bool ReplyLanded(const DosFs& fs, const std::string& reply_file, const std::string& link,
                 const JournalRecord& r) {
  if (r.reply_after <= r.reply_before || !r.reply) return true;  // nothing pending
  std::optional<FileIdentity> now = fs.Identity(reply_file);
  if (!now || !now->SameFile(*r.reply)) now = fs.Identity(link);
  if (!now || !now->SameFile(*r.reply)) return true;
  return now->length >= r.reply_after;
}

}  // namespace

void DropName(const DosFs& fs, const std::string& name) {
  try {
    if (fs.Identity(name) || fs.LengthIfExists(name)) fs.Delete(name);
  } catch (const ExecutionError&) {
    // Only evidence for a next run; one that cannot be removed is named anew.
  }
}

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

namespace {

// Writes the record into `slot`; false when it does not fit (the slot then holds no
// whole record).
bool WriteSlot(const JournalRecord& r, char* slot) {
  SlotWriter w(slot);
  w.Text(kMagic);
  w.Text(" Q");
  w.Decimal(r.sequence);
  w.Text(" I");
  w.Decimal(r.incoming.device);
  w.Decimal(r.incoming.inode);
  w.Decimal(r.incoming.length);
  w.Text(" T");
  w.Decimal(static_cast<uint64_t>(r.incoming_birth));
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
  uint64_t sum = SlotHash(w.view());
  w.Text(" S");
  w.Hex(sum);
  std::memset(slot + w.size(), ' ', kJournalSlot - 2 - w.size());
  slot[kJournalSlot - 2] = '\r';
  slot[kJournalSlot - 1] = '\n';
  return !w.overflow();
}

}  // namespace

void EncodeJournalSlot(const JournalRecord& r, char* slot) { WriteSlot(r, slot); }

std::string EncodeJournalRecord(const JournalRecord& r) {
  std::string slot(kJournalSlot, ' ');
  EncodeJournalSlot(r, slot.data());
  return slot;
}

std::optional<JournalRecord> DecodeJournalRecord(std::string_view text) {
  static_assert(sizeof kMagic == sizeof kMagicV3);
  bool v3 = text.starts_with(kMagicV3);
  if (text.size() != kJournalSlot || !(text.starts_with(kMagic) || v3) ||
      !text.ends_with("\r\n"))
    return std::nullopt;
  size_t sum_at = text.rfind(" S ");
  if (sum_at == std::string_view::npos) return std::nullopt;
  uint64_t sum = 0;
  if (std::sscanf(std::string(text.substr(sum_at + 3, 16)).c_str(), "%" SCNx64, &sum) != 1 ||
      sum !=
          (v3 ? ExtendHash(kHashStart, text.substr(0, sum_at)) : SlotHash(text.substr(0, sum_at))))
    return std::nullopt;
  std::string_view body = text.substr(0, sum_at);
  JournalRecord r;
  std::string rest(body.substr(sizeof kMagic - 1));
  int used = 0;
  if (std::sscanf(rest.c_str(), " Q %" SCNu64 " I %" SCNu64 " %" SCNu64 " %" SCNu64 "%n",
                  &r.sequence, &r.incoming.device, &r.incoming.inode, &r.incoming.length,
                  &used) != 4 ||
      used == 0)
    return std::nullopt;
  size_t pos = sizeof kMagic - 1 + static_cast<size_t>(used);
  if (!v3) {
    uint64_t birth = 0;
    used = 0;
    if (std::sscanf(rest.c_str() + pos - (sizeof kMagic - 1), " T %" SCNu64 "%n", &birth,
                    &used) != 1 ||
        used == 0)
      return std::nullopt;
    r.incoming_birth = static_cast<int64_t>(birth);
    pos += static_cast<size_t>(used);
  }
  used = 0;
  if (std::sscanf(rest.c_str() + pos - (sizeof kMagic - 1),
                  " P %" SCNu64 " %" SCNx64 " B %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64
                  "%n",
                  &r.prefix_length, &r.prefix_hash, &r.offset_before, &r.reply_before,
                  &r.log_before, &r.reply_after, &used) != 6 ||
      used == 0)
    return std::nullopt;
  pos += static_cast<size_t>(used);
  if (!ParseIdentity(body, &pos, 'R', &r.reply) || !ParseIdentity(body, &pos, 'L', &r.log))
    return std::nullopt;
  if (pos != body.size()) return std::nullopt;
  // Taken only when it can be written back (a run goes on from it): numbers far past
  // what a real run writes are no record of ours.
  char again[kJournalSlot];
  if (!WriteSlot(r, again)) return std::nullopt;
  return r;
}

std::optional<JournalRecord> DecodeJournal(std::string_view content) {
  std::optional<JournalRecord> best;
  for (size_t at = 0; at + kJournalSlot <= content.size() && at < kJournalSize;
       at += kJournalSlot) {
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

std::string ReplyLinkName(const std::string& incoming_file) {
  return BesideIncoming(incoming_file, ".RPL");
}

Resume RecoverFromJournal(const DosFs& fs, const std::string& journal_name,
                          const std::string& incoming_file, const std::string& reply_file,
                          const std::string& run_log) {
  Resume resume;
  const std::string link = ReplyLinkName(incoming_file);
  if (!fs.Identity(journal_name)) {
    DropName(fs, link);
    return resume;
  }
  std::optional<JournalRecord> record = DecodeJournal(fs.ReadAll(journal_name));
  std::optional<FileIdentity> incoming = fs.Identity(incoming_file);
  bool ours = record && incoming && incoming->SameFile(record->incoming) &&
              incoming->length >= record->incoming.length &&
              incoming->length >= record->prefix_length;
  if (ours && record->incoming_birth != 0)
    ours = fs.BirthTime(incoming_file) == record->incoming_birth;
  if (ours) {
    std::unique_ptr<RawFile> in = fs.OpenRaw(incoming_file, DosFs::RawAccess::kRead);
    std::string prefix = in->ReadAt(0, static_cast<size_t>(record->prefix_length));
    ours = prefix.size() == record->prefix_length &&
           ExtendHash(kHashStart, prefix) == record->prefix_hash;
  }
  if (!ours) {
    // Its batch was finished (or its incoming file replaced) before it was removed.
    fs.Delete(journal_name);
    DropName(fs, link);
    return resume;
  }
  if (ReplyLanded(fs, reply_file, link, *record)) {
    CutTo(fs, reply_file, record->reply, record->reply_after);
    CutTo(fs, run_log, record->log, record->log ? record->log->length : 0);
    resume.offset = record->incoming.length;
  } else {
    // Killed before its reply was written whole: that message is answered again.
    CutTo(fs, reply_file, record->reply, record->reply_before);
    CutTo(fs, run_log, record->log, record->log_before);
    resume.offset = record->offset_before;
  }
  // The second name stays until the next record says what this one did.
  resume.sequence = record->sequence;
  return resume;
}

Journal::Journal(DosFs& fs, std::string name, std::string incoming_file, std::string reply_file,
                 std::string run_log, Resume resume)
    : fs_(fs),
      name_(std::move(name)),
      incoming_file_(std::move(incoming_file)),
      link_name_(ReplyLinkName(incoming_file_)),
      reply_{std::move(reply_file), std::nullopt, false},
      log_{std::move(run_log), std::nullopt, false} {
  std::optional<FileIdentity> incoming = fs_.Identity(incoming_file_);
  if (!incoming) RaiseError(kErrFileNotFound);
  last_.sequence = resume.sequence;
  last_.incoming = *incoming;
  last_.incoming.length = resume.offset;
  last_.prefix_length = std::min<uint64_t>(incoming->length, kPrefixBytes);
  std::string prefix = fs_.OpenRaw(incoming_file_, DosFs::RawAccess::kRead)
                           ->ReadAt(0, static_cast<size_t>(last_.prefix_length));
  last_.prefix_length = prefix.size();
  last_.prefix_hash = ExtendHash(kHashStart, prefix);
  last_.incoming_birth = fs_.BirthTime(incoming_file_).value_or(0);
  reply_.id = fs_.Identity(reply_.name);
  log_.id = fs_.Identity(log_.name);
  file_ = fs_.OpenRaw(name_, DosFs::RawAccess::kCreate);
  map_ = file_->MapShared(kJournalSize);
  fs_.SetAppendObserver(
      [this](std::string_view appended, uint64_t bytes, bool created) {
        Appended(appended, bytes, created);
      });
  // The first record settles what the journal of a killed run left pending; only
  // then may the second name that the next run would have read move.
  Settle(fs_, reply_);
  Settle(fs_, log_);
  WriteRecord(resume.offset, 0);
  if (reply_.id) {
    LinkReply();
  } else {
    DropName(fs_, link_name_);
  }
}

// The observer holds a pointer to this object and must not outlive it.
Journal::~Journal() { fs_.SetAppendObserver(nullptr); }

void Journal::Appended(std::string_view name, uint64_t bytes, bool created) {
  for (Followed* f : {&reply_, &log_}) {
    if (name != f->name) continue;
    if (created) {
      // Made anew (the BBS took it during the run, or the run cut it away).
      f->id.reset();
      f->look_again = true;
    } else if (f->id) {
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

void Journal::LinkReply() {
  if (!links_ || !reply_.id || (linked_ && linked_->SameFile(*reply_.id))) return;
  links_ = fs_.Link(reply_.name, link_name_);
  linked_ = reply_.id;
}

void Journal::Record(uint64_t offset, uint64_t pending_reply) {
  Settle(fs_, reply_);
  Settle(fs_, log_);
  // The second name before the first record that names the file: the next run
  // must be able to find the file whatever the BBS does with the first.
  LinkReply();
  WriteRecord(offset, pending_reply);
}

void Journal::WriteRecord(uint64_t offset, uint64_t pending_reply) {
  // Before: the state the previous record promised, now on disk.
  last_.offset_before = last_.incoming.length;
  last_.reply_before = reply_.id ? reply_.id->length : 0;
  last_.log_before = last_.log ? last_.log->length : 0;
  last_.incoming.length = offset;
  last_.reply = reply_.id;
  last_.reply_after = last_.reply_before + pending_reply;
  if (last_.reply) last_.reply->length = last_.reply_after;
  last_.log = log_.id;
  ++last_.sequence;
  Write();
}

void Journal::Settled() { Record(last_.incoming.length); }

void Journal::Rewind(uint64_t message_start) {
  if (last_.incoming.length <= message_start || last_.offset_before > message_start) return;
  JournalRecord r = last_;
  r.incoming.length = r.offset_before;
  r.reply_after = r.reply_before;
  if (r.reply) r.reply->length = r.reply_before;
  if (r.log) r.log->length = r.log_before;
  ++r.sequence;
  last_ = r;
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
  // Encoded aside and copied whole: a slot in the file is never half old, half new
  // but for a kill inside the copy, which the checksum tells.
  char slot[kJournalSlot];
  EncodeJournalSlot(last_, slot);
  size_t at = (last_.sequence % 2) * kJournalSlot;
  if (map_) {
    std::memcpy(map_ + at, slot, kJournalSlot);
  } else {
    file_->WriteAt(at, std::string_view(slot, kJournalSlot));
  }
}

void Journal::Sync() {
  fs_.Sync(reply_.name);
  fs_.Sync(log_.name);
  file_->Sync();
}

void Journal::Remove() {
  fs_.SetAppendObserver(nullptr);
  map_ = nullptr;
  file_.reset();
  if (linked_) DropName(fs_, link_name_);
  // A run that found no incoming file may have removed it already.
  if (fs_.Identity(name_)) fs_.Delete(name_);
}

}  // namespace calldesk
