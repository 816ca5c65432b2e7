// Downloads for `samdb sync`, with libcurl: conditional requests, so that an
// unchanged file costs one short answer, and resumed transfers into a partial file,
// so that a cut connection does not start a 160 MB file over.
#ifndef CALLDESK_SAMAPI_SYNC_FETCH_H_
#define CALLDESK_SAMAPI_SYNC_FETCH_H_

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace samapi::sync {

struct FetchSettings {
  long connect_timeout_s = 30;  ///< to set up the connection
  long stall_timeout_s = 60;    ///< no byte for this long fails the attempt
  long total_timeout_s = 3600;  ///< one attempt at most
  int retries = 3;              ///< further attempts after a transient failure
  double retry_delay_s = 10;    ///< before the first retry; doubled for each next one
  bool progress = false;        ///< progress line on standard error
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
  std::string error;      ///< why it failed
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

/// Writes `content` to `path` through a new temporary file in the same directory
/// (created exclusively, never through a link) renamed into place. False with `err`.
bool WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode,
                         std::string* err);

}  // namespace samapi::sync

#endif  // CALLDESK_SAMAPI_SYNC_FETCH_H_
