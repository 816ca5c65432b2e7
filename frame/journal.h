// The progress journal: what a run has answered so far, kept beside the incoming
// file, so that a run killed at any instant is finished by the next run with every
// message answered exactly once. After each message the run records how far it has
// read the incoming file and how long the reply file and the run log are; a run that
// finds a journal of a killed run cuts those files back to the last whole message and
// goes on after it. A run that comes to its end leaves no journal behind.
//
// One record of fixed length, overwritten in place with one write: a killed process
// leaves either the old or the new record, never a mix.
#ifndef CALLDESK_FRAME_JOURNAL_H_
#define CALLDESK_FRAME_JOURNAL_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dos_fs.h"

namespace calldesk {

/// The state of the run's files after its last whole message.
struct JournalRecord {
  FileIdentity incoming;            ///< length: bytes answered (the read offset)
  uint64_t incoming_hash = 0;       ///< of the answered bytes, against a reused inode
  std::optional<FileIdentity> reply;
  std::optional<FileIdentity> log;
};

/// The record as it is stored, and back; nothing when the text is not a whole record.
std::string EncodeJournalRecord(const JournalRecord& record);
std::optional<JournalRecord> DecodeJournalRecord(std::string_view text);

/// Running hash of the answered part of the incoming file (64-bit FNV-1a).
uint64_t ExtendHash(uint64_t hash, std::string_view bytes);
inline constexpr uint64_t kHashStart = 0xcbf29ce484222325ULL;

/// The journal of an incoming file: its name without the extension, + ".JNL".
std::string JournalName(const std::string& incoming_file);

/// How a run goes on from what a killed run left.
struct Resume {
  uint64_t offset = 0;  ///< where the first unanswered message starts
  uint64_t hash = kHashStart;
};

/// Reads the journal of a killed run, if any, and puts the reply file and the run
/// log back to the state after its last whole message. A journal that belongs to
/// another incoming file (the batch was finished, or the file was replaced) is
/// dropped. Raises on a failure to read or cut back, touching nothing more.
Resume RecoverFromJournal(const DosFs& fs, const std::string& journal_name,
                          const std::string& incoming_file, const std::string& reply_file,
                          const std::string& run_log);

/// The open journal of a run under way.
class Journal {
 public:
  /// Creates (or takes over) the journal and records `resume` as the state.
  Journal(const DosFs& fs, std::string name, std::string incoming_file, std::string reply_file,
          std::string run_log, Resume resume);

  /// Records that every message up to `offset` of the incoming file is answered.
  void Record(uint64_t offset);
  /// The last record written.
  const JournalRecord& last() const { return last_; }
  /// Flushes the journal and the reply file and run log it describes to the disk.
  void Sync();
  /// Removes the journal: the run has come to its end.
  void Remove();
  const std::string& name() const { return name_; }

 private:
  void Write();

  const DosFs& fs_;
  std::string name_;
  std::string incoming_file_;
  std::string reply_file_;
  std::string run_log_;
  std::unique_ptr<RawFile> file_;
  std::unique_ptr<RawFile> incoming_;
  JournalRecord last_;
};

}  // namespace calldesk

#endif  // CALLDESK_FRAME_JOURNAL_H_
