// Files with DOS semantics on a Linux file system. Names arrive as the BBS and the
// sysop write them: "\" separates directories, a leading drive letter and colon is
// dropped, and a component whose exact name is missing matches one that differs only
// in letter case. Every failure raises an ExecutionError with the matching number
// (53 file not found, 76 path not found, 70 permission denied, 61 disk full, 57 I/O);
// a failure to write raises an OutputError. Files are written without following a
// symbolic link in their last component, and created 0640.
// Not safe for concurrent use.
#ifndef CALLDESK_PLATFORM_DOS_FS_H_
#define CALLDESK_PLATFORM_DOS_FS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace calldesk {

/// A file opened for sequential reading, line by line. A line ends at LF; a CR just
/// before the LF belongs to the line end; any other CR is part of the line. A last
/// line without LF is still a line.
class LineReader {
 public:
  virtual ~LineReader() = default;
  /// True when no byte is left to read.
  virtual bool AtEnd() const = 0;
  /// Reads the next line without its line end. REQUIRES: !AtEnd(), else raises 62.
  virtual std::string ReadLine() = 0;
  /// Byte offset of the next unread byte.
  virtual uint64_t Offset() const = 0;
};

/// Which file a name names, and its length: device and inode survive appends, not a
/// delete or a replacement.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t length = 0;
  bool SameFile(const FileIdentity& o) const { return device == o.device && inode == o.inode; }
};

/// A file kept open for reading and writing at given offsets.
class RawFile {
 public:
  virtual ~RawFile() = default;
  /// Up to `length` bytes from `offset`; fewer at the end of the file.
  virtual std::string ReadAt(uint64_t offset, size_t length) = 0;
  virtual void WriteAt(uint64_t offset, std::string_view bytes) = 0;
  /// Flushes the file to the disk.
  virtual void Sync() = 0;
  /// Maps the first `length` bytes (the file grows to it) shared, so that stores reach
  /// the file as a write would, and survive the process; null when it cannot.
  virtual char* MapShared(size_t length) = 0;
};

/// The lines of `file` from its start (as a LineReader of the file would give them);
/// `file` must outlive the reader.
std::unique_ptr<LineReader> LinesOf(RawFile& file);

/// A file held open for appending.
class Appender {
 public:
  virtual ~Appender() = default;
  virtual void Append(std::string_view bytes) = 0;
};

/// An exclusive lock, held until destroyed.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

enum class LockResult { kLocked, kBusy, kMissing };

/// A LineReader over text held in memory, with the line ends of a file's reader.
class TextLineReader : public LineReader {
 public:
  explicit TextLineReader(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
  bool AtEnd() const override { return offset_ >= text_->size(); }
  std::string ReadLine() override;
  uint64_t Offset() const override { return offset_; }

 private:
  std::shared_ptr<const std::string> text_;
  size_t offset_ = 0;
};

/// How current the answer of a look-up must be.
enum class Currency {
  kNow,  ///< as the disk stands at the look-up
  /// For the files of another program that the run only reads (the BBS's White
  /// Pages): a directory listing that this run has already found valid answers for
  /// names missing from it without asking the disk again, so that files the other
  /// program adds during a run may count only from the next run on (as the run reads
  /// one database edition from start to end). Files found, and files that go, are
  /// looked up each time; the run's own creates, renames and deletes count at once.
  kRun,
};

/// What one look-up of a name found; ReadWhole reads the file it found.
struct FileStatus {
  enum class Kind {
    kFile,         ///< there, and no directory (a link is followed)
    kDirectory,
    kMissing,      ///< nothing there (or a dangling link), in an existing directory
    kNoDirectory,  ///< a directory on the way is missing or is no directory
  };
  Kind kind = Kind::kMissing;
  uint64_t length = 0;  ///< kFile: its length in bytes
  std::string path;     ///< the Linux path
  // The file as looked up: tells whether content remembered from it still holds.
  bool regular = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
};

class DosFs {
 public:
  /// Relative names are taken from `base_dir` (the current directory by default).
  explicit DosFs(std::string base_dir = ".");
  ~DosFs();
  DosFs(const DosFs&) = delete;
  DosFs& operator=(const DosFs&) = delete;

  /// A run looks the same few names up for every message and every callsign: the
  /// White Pages files, the trailer and split-size files, names in another letter
  /// case. The file layer remembers directory listings (for names that are not there
  /// as written) and the content of small files that ReadWhole read, and uses them
  /// only while the directory or file is provably unchanged: same inode, length,
  /// modification and change times, and not changed within the time stamp's
  /// granularity before it was read. Its own creates, renames and deletes forget the
  /// directory at once. Every answer is therefore the one a fresh look-up would give
  /// (but see Currency::kRun). At most this many bytes of file content are
  /// remembered, and no file longer than kRememberedFileBytes.
  static constexpr uint64_t kRememberedContentBytes = uint64_t{8} << 20;
  static constexpr uint64_t kRememberedFileBytes = uint64_t{1} << 20;
  /// At most this many bytes of remembered names (a bigger directory is listed anew
  /// each time it is needed).
  static constexpr uint64_t kRememberedNameBytes = uint64_t{2} << 20;
  /// Bytes remembered now, for tests of the bounds.
  uint64_t RememberedContentBytes() const;
  uint64_t RememberedNameBytes() const;

  /// The Linux path that `name` stands for: separators and drive letter mapped, each
  /// existing component matched case-insensitively when its exact name is missing.
  std::string Resolve(std::string_view name) const;

  /// True when a file of that name exists. The last component may hold the wildcards
  /// "*" and "?" (ZI.*), matched case-insensitively.
  bool Exists(std::string_view name) const;
  /// Length in bytes. Raises 53 when missing.
  uint64_t Length(std::string_view name) const;
  /// Length in bytes when Exists(name) (no wildcards), else nothing; one lookup.
  std::optional<uint64_t> LengthIfExists(std::string_view name) const;
  /// Whole content. Raises on failure.
  std::string ReadAll(std::string_view name) const;
  /// Opens for line reading. Raises 53 / 76 / 70 on failure.
  std::unique_ptr<LineReader> OpenForReading(std::string_view name) const;
  /// Opens for line reading when Exists(name) (no wildcards), else null: the test and
  /// the open in one lookup. Raises as OpenForReading when the file cannot be opened.
  std::unique_ptr<LineReader> OpenIfExists(std::string_view name) const;
  /// As OpenIfExists, for a small file that the run reads again and again (trailer,
  /// split sizes): one of up to 64 KiB (what the line reader takes in one read anyway)
  /// is read whole with ReadWhole, so that it comes from memory while unchanged.
  std::unique_ptr<LineReader> OpenIfExistsRemembered(std::string_view name) const;
  /// True when `name` (no wildcards) names a file, or a link, that lies in a
  /// directory a group or every account may write and that belongs neither to root
  /// nor to this process's user: one that another account may have put there. Never
  /// raises.
  bool PlantedByAnother(std::string_view name) const;
  /// What `name` (no wildcards) names, in one look-up; never raises.
  FileStatus Status(std::string_view name, Currency currency = Currency::kNow) const;
  /// A new run begins: Currency::kRun answers no longer rest on what earlier runs saw.
  void BeginRun() const;
  /// The whole content of the file that `status` found (kind kFile), from memory when
  /// it is a regular file unchanged since an earlier read (see kRememberedFileBytes).
  /// Raises as ReadAll when it cannot be read.
  std::shared_ptr<const std::string> ReadWhole(const FileStatus& status) const;
  /// Opens for appending (creating the file when missing), writes, closes.
  void Append(std::string_view name, std::string_view bytes) const;
  /// Opens for appending (creating the file when missing) and keeps it open, so that
  /// the file exists before its bytes are written.
  std::unique_ptr<Appender> OpenAppend(std::string_view name) const;
  /// Byte-wise read-write access: overwrites `bytes.size()` bytes at `offset`.
  void Overwrite(std::string_view name, uint64_t offset, std::string_view bytes) const;
  /// Reads up to `length` bytes from `offset` (raw byte access).
  std::string ReadAt(std::string_view name, uint64_t offset, uint64_t length) const;
  /// Cuts the file to `length` bytes.
  void Truncate(std::string_view name, uint64_t length) const;
  /// Replaces the file's content whole (write beside it, then rename).
  void Replace(std::string_view name, std::string_view bytes) const;
  /// Deletes the file. Raises 53 when missing.
  void Delete(std::string_view name) const;

  /// The identity of the regular file that `name` names (no link followed), if any.
  std::optional<FileIdentity> Identity(std::string_view name) const;
  /// When the regular file that `name` names (no link followed) was made, in
  /// nanoseconds, where the file system keeps it: a file made on a reused inode
  /// never has the birth time of the one before.
  std::optional<int64_t> BirthTime(std::string_view name) const;
  /// Gives the file `existing` the second name `new_name` (a hard link), replacing
  /// whatever `new_name` named. False when the file system has no such links (or
  /// `existing` is gone); raises as a write on any other failure (a full disk).
  bool Link(std::string_view existing, std::string_view new_name) const;
  /// Flushes the file to the disk; a missing file is no failure.
  void Sync(std::string_view name) const;
  /// Flushes the directory that holds `name` (after a delete or a rename).
  void SyncDirectoryOf(std::string_view name) const;
  enum class RawAccess { kRead, kReadWrite, kCreate };
  /// Opens a regular file for access at offsets; kCreate makes it when missing.
  std::unique_ptr<RawFile> OpenRaw(std::string_view name, RawAccess access) const;
  /// An exclusive lock on the file `name` (an flock, which readers and appenders that
  /// take no lock do not notice), waiting up to `wait_ms` for another holder. Null
  /// when the file is missing or still locked after the wait, as `result` says.
  std::unique_ptr<FileLock> LockExclusive(std::string_view name, int wait_ms,
                                          LockResult* result) const;

  const std::string& base_dir() const { return base_dir_; }

  /// Called after every whole Append with the name as given and the bytes written,
  /// so that a caller can follow the length of its own files without asking; and
  /// with `created` when an open for appending made the file (0 bytes, or the bytes
  /// of a one-shot Append into the new file).
  using AppendObserver =
      std::function<void(std::string_view name, uint64_t bytes, bool created)>;
  void SetAppendObserver(AppendObserver observer) { append_observer_ = std::move(observer); }

 private:
  class Memory;
  /// Our own write to `path`: what is remembered about it goes, and with `names` (a
  /// create, rename or delete) the listing of its directory too.
  void Changed(const std::string& path, bool names) const;
  /// Opens `name` for appending, creating it when missing; `path` becomes its Linux
  /// path, `created` tells whether it was missing.
  int OpenAppendFd(std::string_view name, std::string* path, bool* created) const;
  std::string base_dir_;
  AppendObserver append_observer_;
  std::unique_ptr<Memory> memory_;
};

}  // namespace calldesk

#endif  // CALLDESK_PLATFORM_DOS_FS_H_
