// Downloads for `samdb sync`, with libcurl: conditional requests, so that an
// unchanged file costs one short answer, and resumed transfers into a partial file,
// so that a cut connection does not start a 160 MB file over.
#ifndef CALLDESK_SAMAPI_SYNC_FETCH_H_
#define CALLDESK_SAMAPI_SYNC_FETCH_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace samapi::sync {

/// The most one downloaded file may be: licence files are a few hundred MB at most.
inline constexpr int64_t kMaxDownloadBytes = int64_t{2} << 30;

struct FetchSettings {
  long connect_timeout_s = 30;  ///< to set up the connection
  long stall_timeout_s = 60;    ///< slower than min_rate for this long fails the attempt
  long min_rate = 1024;         ///< bytes per second
  long total_timeout_s = 3600;  ///< one attempt at most
  int retries = 3;              ///< further attempts after a transient failure
  double retry_delay_s = 10;    ///< before the first retry; doubled for each next one
  /// The most the file may hold, counted as it arrives (with what an earlier, cut
  /// transfer left): a server may send more than it announces, or announce nothing.
  int64_t max_bytes = kMaxDownloadBytes;
  /// No attempt, retry or wait goes past this (the epoch: none).
  std::chrono::steady_clock::time_point deadline{};
  std::string ca_file;    ///< certificates to trust instead of the system's (tests)
  bool progress = false;  ///< progress line on standard error
};

/// What identifies the copy a file was fetched as; sent back to ask "changed?".
struct Validators {
  std::string etag;
  std::string last_modified;
};

enum class FetchStatus { kUnchanged, kFetched, kFailed };

struct FetchResult {
  FetchStatus status = FetchStatus::kFailed;
  Validators validators;  ///< of the fetched copy
  int64_t size = 0;       ///< bytes in the partial file when fetched
  bool resumed = false;   ///< the transfer continued an earlier partial one
  long http_status = 0;   ///< of the last answer
  bool too_large = false;  ///< failed at max_bytes; the partial file holds the first of them
  std::string error;       ///< why it failed
};

/// Fetches `url` into `part_path` (a file the caller then checks and renames).
/// `have` are the validators of the copy at hand (empty: none), for a conditional
/// request. A partial file left by an earlier cut transfer is continued when the
/// server still has the same file ("part_path.meta" holds its validators); a cut
/// transfer keeps what arrived for the next attempt or the next run.
FetchResult Fetch(const std::string& url, const Validators& have, const std::string& part_path,
                  const std::string& label, const FetchSettings& settings);

/// Asks (HEAD, conditionally) whether `url` differs from the copy `have`: kUnchanged,
/// or kFetched with the size the server announces (-1 when none), or kFailed.
FetchResult Probe(const std::string& url, const Validators& have, const FetchSettings& settings);

/// Removes `part_path` and its meta file.
void DropPartial(const std::string& part_path);

/// Reads the small file `path` (state, meta) into `content`, never through a link and
/// never waiting (a FIFO or a device there is refused, not read). False with `err`
/// empty when there is no such file, with `err` set when it is not a plain file, holds
/// more than `max_bytes` or cannot be read.
bool ReadSmallFile(const std::string& path, size_t max_bytes, std::string* content,
                   std::string* err);

/// Writes `content` to `path` through a new temporary file in the same directory
/// (created exclusively, never through a link) renamed into place. False with `err`.
bool WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode,
                         std::string* err);

}  // namespace samapi::sync

#endif  // CALLDESK_SAMAPI_SYNC_FETCH_H_
