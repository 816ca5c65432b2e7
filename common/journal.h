// The progress journal: what a run has answered so far, kept beside the incoming
// file, so that a run killed at any instant is finished by the next run with every
// message answered exactly once. Each message is recorded twice: just before its
// reply is written (how far the incoming file is read, how long the reply file will
// be, and the state before it) and just after (nothing pending). A run that finds a
// journal of a killed run cuts the reply file and the run log back to the last whole
// message and goes on after it. A run that comes to its end leaves no journal.
//
// The BBS may take the reply file between a killed run and the next one (rename,
// delete or empty it). So that the next run can still see whether a pending reply
// reached the file, the reply file has a second name of the run's own beside the
// journal (a hard link, ReplyLinkName) from before the first record that names it
// until the run ends or the next run has recovered.
//
// Two slots of fixed length, written by turns through a shared mapping, each with a
// sequence number and a checksum: a process killed in the middle of a record leaves
// the other slot whole. Keeping it costs no system call per message: the lengths of
// the reply file and the run log are followed through the file layer's appends.
#ifndef CALLDESK_COMMON_JOURNAL_H_
#define CALLDESK_COMMON_JOURNAL_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dos_fs.h"

namespace calldesk {

/// The state of the run's files after its last message. A message is recorded before
/// its reply is written (its run-log entry is written already): `reply` then carries
/// the length the reply file will have, and the `*_before` fields the state before the
/// message, to go back to when the reply turns out not to have been written whole.
struct JournalRecord {
  uint64_t sequence = 0;            ///< the later of two slots wins
  FileIdentity incoming;            ///< length: bytes answered (the read offset)
  /// When the incoming file was made (0: the file system does not say): a new batch
  /// on a reused inode, even byte for byte the old one, is not the old batch.
  int64_t incoming_birth = 0;
  uint64_t offset_before = 0;
  uint64_t reply_before = 0;
  uint64_t log_before = 0;
  uint64_t reply_after = 0;         ///< the reply file's length once the reply is written
  /// The first bytes of the incoming file and their hash: a new batch on an inode
  /// that came back after the old file was deleted does not pass for the old one.
  uint64_t prefix_length = 0;
  uint64_t prefix_hash = 0;
  std::optional<FileIdentity> reply;
  std::optional<FileIdentity> log;
};

/// The journal file: two slots of kJournalSlot bytes.
inline constexpr size_t kJournalSlot = 256;
inline constexpr size_t kJournalSize = 2 * kJournalSlot;
/// How much of the incoming file identifies it.
inline constexpr uint64_t kPrefixBytes = 4096;

/// One slot as it is stored, and back; nothing when the text is not a whole record.
std::string EncodeJournalRecord(const JournalRecord& record);
/// The same into `slot`, kJournalSlot bytes.
void EncodeJournalSlot(const JournalRecord& record, char* slot);
std::optional<JournalRecord> DecodeJournalRecord(std::string_view slot);
/// The later whole record of a journal file's content.
std::optional<JournalRecord> DecodeJournal(std::string_view content);

/// 64-bit FNV-1a.
uint64_t ExtendHash(uint64_t hash, std::string_view bytes);
inline constexpr uint64_t kHashStart = 0xcbf29ce484222325ULL;

/// A file beside the incoming file: its name without the extension, + `extension`
/// (".BAD", ".JNL"); the whole name + `extension` when it has that extension already.
std::string BesideIncoming(const std::string& incoming_file, std::string_view extension);

/// The journal of an incoming file: its name without the extension, + ".JNL".
std::string JournalName(const std::string& incoming_file);
/// The run's own second name for the reply file: the incoming file's name without
/// the extension, + ".RPL".
std::string ReplyLinkName(const std::string& incoming_file);

/// Removes `name` if anything is there, never raising: for the second name, which
/// is evidence only.
void DropName(const DosFs& fs, const std::string& name);

/// How a run goes on from what a killed run left.
struct Resume {
  uint64_t offset = 0;  ///< where the first unanswered message starts
  uint64_t sequence = 0;
};

/// Reads the journal of a killed run, if any, and puts the reply file and the run
/// log back to the state after its last whole message. A reply that was pending is
/// taken as written when the reply file (under its name or the run's second name)
/// holds it whole; otherwise, and when the BBS emptied the file so that nothing
/// tells, its message is answered again. A journal that belongs to another incoming
/// file (the batch was finished, or the file was replaced) is dropped. Raises on a
/// failure to read or cut back, touching nothing more.
Resume RecoverFromJournal(const DosFs& fs, const std::string& journal_name,
                          const std::string& incoming_file, const std::string& reply_file,
                          const std::string& run_log);

/// The open journal of a run under way.
class Journal {
 public:
  /// Creates (or takes over) the journal and records `resume` as the state. Follows
  /// the appends of `fs` to the reply file and the run log until destroyed.
  Journal(DosFs& fs, std::string name, std::string incoming_file, std::string reply_file,
          std::string run_log, Resume resume);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  /// Records that every message up to `offset` of the incoming file is answered, once
  /// `pending_reply` more bytes, about to be written, are in the reply file. Write
  /// them right after, then call Settled(). Gives the reply file its second name
  /// first when it has none yet (raises on a full disk).
  void Record(uint64_t offset, uint64_t pending_reply = 0);
  /// The pending reply is written whole: nothing is pending any more.
  void Settled();
  /// Puts the journal back to its state before the message that began at
  /// `message_start`, when the last record is that message's: its reply was cut
  /// back. Writes into the reserved slots only, so it needs no disk space.
  void Rewind(uint64_t message_start);
  /// The run log's length before the last recorded message, when that message is the
  /// one that began at `message_start`; else the length after it.
  std::optional<FileIdentity> LogBefore(uint64_t message_start) const;
  /// The last record written.
  const JournalRecord& last() const { return last_; }
  /// Flushes the journal and the reply file and run log it describes to the disk.
  void Sync();
  /// Removes the journal: the run has come to its end.
  void Remove();
  const std::string& name() const { return name_; }

 private:
  // A file the journal follows: its identity once known, and the bytes appended.
  struct Followed {
    std::string name;
    std::optional<FileIdentity> id;
    bool look_again = false;  ///< made by an append since: ask for its identity once
  };
  void Write();
  void Appended(std::string_view name, uint64_t bytes, bool created);
  static void Settle(const DosFs& fs, Followed& f);
  void LinkReply();
  void WriteRecord(uint64_t offset, uint64_t pending_reply);

  DosFs& fs_;
  std::string name_;
  std::string incoming_file_;
  std::string link_name_;
  std::optional<FileIdentity> linked_;  ///< what the second name names
  bool links_ = true;                   ///< false: the file system has no hard links
  Followed reply_;
  Followed log_;
  std::unique_ptr<RawFile> file_;
  char* map_ = nullptr;
  JournalRecord last_;
};

}  // namespace calldesk

#endif  // CALLDESK_COMMON_JOURNAL_H_
