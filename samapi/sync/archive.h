// The checks a downloaded archive passes before anything reads it for the database,
// and the counts date that tells the FCC's files apart. What comes from the server
// is taken as hostile: the member sizes it declares are checked before a byte is
// unpacked, and what a member really holds is counted as it unpacks.
#ifndef CALLDESK_SAMAPI_SYNC_ARCHIVE_H_
#define CALLDESK_SAMAPI_SYNC_ARCHIVE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace samapi::sync {

enum class Kind { kWeekly, kDaily, kIsed, kGeonames };

/// A file counts as applied by its creation time in the archive's counts file,
/// "File Creation Date: Sun Oct  3 17:59:04 EDT 2021", as 20211003175904: a weekly
/// and the daily of the same Sunday differ only in the time of day.
using Stamp = int64_t;

/// The stamp of a counts file's text, 0 when it has no creation date.
Stamp CountsStamp(const std::string& counts);
/// "2021-10-03 17:59".
std::string StampText(Stamp s);
/// The stamp of a time (seconds since 1970, UTC).
Stamp StampOfTime(int64_t unix_seconds);

/// The most one member of an archive of `kind` may unpack to, and all of its members
/// together: the import's limit for the FCC's files; for the Canadian list and the
/// GeoNames table (a few MB each) 256 MiB, so that no download of theirs can take
/// sync's memory or disk far past the real files'.
int64_t MaxMemberBytes(Kind kind);
int64_t MaxArchiveBytes(Kind kind);

struct ArchiveLimits {
  int64_t member = 0;  ///< 0: MaxMemberBytes(kind)
  int64_t total = 0;   ///< 0: MaxArchiveBytes(kind)
};

/// Checks the archive at `path`: it opens, every member unpacks within the limits
/// with a matching CRC, the members that `kind` needs are there, and an FCC file's
/// counts date parses (into `stamp`). False with `err` naming what failed.
bool CheckArchive(const std::string& path, Kind kind, const ArchiveLimits& limits, Stamp* stamp,
                  std::string* err);
/// The same for an archive held in memory.
bool CheckArchiveBytes(std::string_view bytes, Kind kind, const ArchiveLimits& limits,
                       Stamp* stamp, std::string* err);

}  // namespace samapi::sync

#endif  // CALLDESK_SAMAPI_SYNC_ARCHIVE_H_
