// `samdb import` and `samdb update`: build the served database from the public
// licence files, and apply the FCC's daily files to it. Both write a new database
// file and new zip index files beside the old ones and rename them into place
// only when everything is complete, and only when the new database is not far
// smaller than the one it replaces (unless forced).
#ifndef CALLDESK_SAMAPI_IMPORT_IMPORTER_H_
#define CALLDESK_SAMAPI_IMPORT_IMPORTER_H_

#include <optional>
#include <string>
#include <vector>

#include "samapi/import/cty_parse.h"
#include "samapi/import/input_source.h"
#include "samapi/import/licence_rows.h"

namespace samapi::import {

/// What the sysop chose to build without (samdb sync's --no-ised, --no-geonames): a
/// database that had it is then replaced without it, not refused.
struct DataLeftOut {
  bool ised = false;      ///< the Canadian records
  bool counties = false;  ///< the county names
};

struct ImportOptions {
  std::string uls;                    ///< l_amat.zip, or a directory with EN.dat, HD.dat, AM.dat
  std::string ised;                   ///< amateur_delim.zip or .txt; empty for none
  std::vector<std::string> counties;  ///< ZIP-to-county tables, earlier ones win; GeoNames
                                      ///< ones also give the zip centroids
  /// cty.dat for the country prefixes: unset takes `packaged_cty` when that file
  /// exists (else none), "" none.
  std::optional<std::string> cty;
  std::string packaged_cty = kPackagedCty;  ///< where the default is looked for
  bool centroids = true;              ///< store the zip centroids that give grid squares
  std::string edition;                ///< edition text; empty: month and year of the data
  std::string db;                     ///< the database file to replace
  std::string zip_dir;                ///< where the ZI.nn files go
  bool progress = false;              ///< show progress (on a terminal)
  bool stats = false;                 ///< print timings and peak memory
  bool force = false;                 ///< replace even with a collapsed or empty database,
                                      ///< or one without the Canadian records or county
                                      ///< names that the old one had
  DataLeftOut left_out;               ///< what goes by the sysop's choice
  Ymd today = 0;                      ///< 0: the current date
  InputLimits limits;                 ///< what one input may hold (tests make it small)
};

struct UpdateOptions {
  std::vector<std::string> dailies;  ///< l_am_*.zip files or directories, oldest first
  std::string edition;
  std::string db;
  std::string zip_dir;
  bool progress = false;
  bool stats = false;
  bool force = false;
  Ymd today = 0;
  InputLimits limits;
};

/// A new database whose record count is below the old one's divided by this is
/// refused without `force`: a truncated or wrong download, not a week's changes.
inline constexpr int64_t kCollapseDivisor = 2;

/// Why the database built at `built_db` must not replace the one at `old_db`: the
/// Canadian records or the county names that `old_db` has and `built_db` lacks,
/// unless `left_out` says the sysop chose so. Empty when nothing goes.
std::string DataLost(const std::string& old_db, const std::string& built_db,
                     const DataLeftOut& left_out);

/// Runs the import. Returns the exit status (0 done, 1 failed: nothing replaced).
int RunImport(const ImportOptions& options);

/// Applies daily files. Returns the exit status (0 done, 1 failed: nothing replaced).
int RunUpdate(const UpdateOptions& options);

/// The date in the "File Creation Date: Sun Oct  3 17:59:04 EDT 2021" line of an FCC
/// counts file, or 0.
Ymd CountsFileDate(const std::string& counts);

/// The name of zip index file `prefix` (0-99) in `zip_dir`: zip_dir + "/ZI.07".
std::string ZipIndexPath(const std::string& zip_dir, int prefix);

}  // namespace samapi::import

#endif  // CALLDESK_SAMAPI_IMPORT_IMPORTER_H_
