// Where licence files come from: a plain file, or one member of a zip archive read
// with libzip without unpacking it. Not thread-safe; one reader per source.
#ifndef CALLDESK_SAMAPI_IMPORT_INPUT_SOURCE_H_
#define CALLDESK_SAMAPI_IMPORT_INPUT_SOURCE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace samapi::import {

/// The longest line samdb reads: real licence records are a few hundred bytes, so a
/// longer line is no licence data, and holding it whole would cost its size in memory.
inline constexpr size_t kMaxLineBytes = size_t{64} << 10;

/// The most samdb reads of one input file, unpacked. The largest real one, EN.dat of
/// l_amat.zip, is a few hundred MB; a zip member may unpack to far more than its
/// archive's size, and may declare less than it holds.
inline constexpr int64_t kMaxInputBytes = int64_t{4} << 30;

/// The limits an import reads under (tests make them small).
struct InputLimits {
  int64_t max_input_bytes = kMaxInputBytes;
  size_t max_line_bytes = kMaxLineBytes;
};

/// "64 KiB", "4 GiB", "1000 bytes": a limit as the messages name it.
std::string LimitText(int64_t bytes);

/// A forward-only stream of bytes.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  /// Reads up to `n` bytes into `buf`. Returns the count, 0 at the end, -1 on error
  /// (the message then goes to `error()`).
  virtual int64_t Read(char* buf, size_t n) = 0;
  /// Total size in bytes when known, else -1 (for progress only).
  virtual int64_t Size() const = 0;
  /// What the last failed Read reported.
  virtual std::string error() const = 0;
};

/// One input file found in a location, and the name to report it under
/// ("l_amat.zip:EN.dat" or the file's path).
struct InputFile {
  std::string display_name;
  std::unique_ptr<ByteSource> source;
};

/// Opens `path` as a plain file. Returns nullptr and fills `err` on failure. The
/// source fails a Read (error() says why) once it has delivered `max_bytes`.
std::unique_ptr<ByteSource> OpenFile(const std::string& path, std::string* err,
                                     int64_t max_bytes = kMaxInputBytes);

/// True when `path` is a zip archive (by its first bytes).
bool IsZipArchive(const std::string& path);

/// Finds `member` (case-insensitive, in any folder of the archive) in the zip archive
/// `zip_path`, or the file `member` (case-insensitive) in the directory `zip_path`,
/// or takes `zip_path` itself when it is a plain file named `member`.
/// Returns false with `err` empty when there is no such member, false with `err`
/// set when the location cannot be read or the member is larger than `max_bytes`
/// (by its declared size; a Read past `max_bytes` fails as with OpenFile).
bool OpenMember(const std::string& location, const std::string& member, InputFile* out,
                std::string* err, int64_t max_bytes = kMaxInputBytes);

/// The whole content of `member` of `location` (small files only: the counts file).
bool ReadSmallMember(const std::string& location, const std::string& member, std::string* content);

}  // namespace samapi::import

#endif  // CALLDESK_SAMAPI_IMPORT_INPUT_SOURCE_H_
