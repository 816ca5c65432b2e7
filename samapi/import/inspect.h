// `samdb lookup`, `samdb find` and `samdb stats`: what a sysop reads to check the
// database. Opens the database read-only; prints to the given stream.
#ifndef CALLDESK_SAMAPI_IMPORT_INSPECT_H_
#define CALLDESK_SAMAPI_IMPORT_INSPECT_H_

#include <cstdio>
#include <string>
#include <string_view>

namespace samapi::import {

/// The record bytes `record` of `country` (0 US, 1 Canada) as readable lines, the
/// dates as the replies write them ("June 4, 2015") in the year `today_year` (0:
/// the current year, which tells the century of a two-digit licence year).
std::string DescribeRecord(std::string_view record, int country, int today_year = 0);

/// Prints every record of `callsign` with its call changes, a US record with its
/// county and grid square; a callsign that no record holds with the country its
/// prefix names. Returns the exit status (0 found, 1 no record or no database).
int RunLookup(const std::string& db_path, const std::string& callsign, std::FILE* out);

/// Prints the name index from the first entry at or after LAST, FIRST on, as long as
/// the last name begins with `last` (and the first name with `first`), both countries,
/// at most `limit` records. Returns the exit status (0 found, 1 none).
int RunFind(const std::string& db_path, const std::string& last, const std::string& first,
            int limit, std::FILE* out);

/// Prints the counts of every table, the meta values, the feature byte the service
/// reports and the zip index files.
int RunStats(const std::string& db_path, const std::string& zip_dir, std::FILE* out);

}  // namespace samapi::import

#endif  // CALLDESK_SAMAPI_IMPORT_INSPECT_H_
