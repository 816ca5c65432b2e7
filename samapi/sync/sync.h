// `samdb sync`: keeps the database current from the public licence archives by
// itself. It fetches the FCC's weekly and daily files, the ISED list and the GeoNames
// ZIP codes (each only when changed), checks every archive before use, and builds or
// updates the database with `samdb import` / `samdb update`, ending in one atomic
// replacement of the database and the zip index files. A failure changes nothing
// that the readers see and says why.
#ifndef CALLDESK_SAMAPI_SYNC_SYNC_H_
#define CALLDESK_SAMAPI_SYNC_SYNC_H_

#include <cstdio>
#include <string>

#include "samapi/sync/archive.h"
#include "samapi/sync/fetch.h"

namespace CLI {
class App;
}

namespace samapi::sync {

inline constexpr const char* kDefaultFccBase = "https://data.fcc.gov/download/pub/uls";
inline constexpr const char* kDefaultIsedUrl =
    "https://apc-cap.ic.gc.ca/datafiles/amateur_delim.zip";
inline constexpr const char* kDefaultGeonamesUrl =
    "https://download.geonames.org/export/zip/US.zip";

/// Exit statuses of RunSync.
inline constexpr int kSyncUpdated = 0;
inline constexpr int kSyncFailed = 1;
inline constexpr int kSyncNothingNew = 3;

struct SyncOptions {
  std::string db;         ///< the database to build or update
  std::string zip_dir;    ///< where the ZI.nn files go
  std::string state_dir;  ///< state, lock and downloads; empty: the database's directory
  std::string fcc_base = kDefaultFccBase;  ///< before /complete/l_amat.zip, /daily/l_am_ddd.zip
  std::string ised_url = kDefaultIsedUrl;  ///< empty: no Canadian records
  std::string geonames_url = kDefaultGeonamesUrl;  ///< empty: no county names
  bool no_ised = false;      ///< set by --no-ised (the command clears ised_url)
  bool no_geonames = false;  ///< set by --no-geonames (the command clears geonames_url)
  bool dry_run = false;      ///< say what would be fetched and applied, change nothing
  bool force = false;        ///< passed to import and update (see their --force)
  bool progress = false;
  /// Every download, retry and wait of one sync ends within this many seconds (0: no
  /// limit); the import that follows is bounded by the size limits instead.
  long deadline_s = 7200;
  int64_t now = 0;              ///< the time to judge counts dates by (0: the clock; tests)
  ArchiveLimits archive_limits;  ///< zero: each kind's own (tests make them small)
  FetchSettings fetch;
};

/// Runs one sync. Returns kSyncUpdated, kSyncNothingNew or kSyncFailed; prints one
/// summary line (and every failure) on standard error.
int RunSync(const SyncOptions& options);

/// Declares the `sync` subcommand on `app`, filling `options` when parsed.
CLI::App* AddSyncCommand(CLI::App& app, SyncOptions* options);

/// What the last syncs left in the state file beside `db` (or in `state_dir`): what
/// the database was built from, and per source its counts date and when it last
/// changed and was last checked; one line each, for `samdb stats`.
void PrintSyncState(const std::string& db, const std::string& state_dir, std::FILE* out);

}  // namespace samapi::sync

#endif  // CALLDESK_SAMAPI_SYNC_SYNC_H_
