// Reads cty.dat, the country prefix file of country-files.com (MIT licence; Debian
// ships it in hamradio-files), into the entities and aliases that samdb stores for
// function 25.
//
// Each entity is a line of eight fields ended by ':'
//   Name: CQ zone: ITU zone: continent: latitude: longitude: UTC offset: primary prefix:
// (longitude WEST positive; a "*" before the primary prefix marks an entity that
// only one award counts), then its aliases, separated by ',' over as many lines as
// it takes and ended by ';'. An alias is a prefix, or "=CALL" for that whole
// callsign only, followed by any of (CQ zone), [ITU zone], <latitude/longitude>,
// {continent} and ~UTC offset~ that hold for it instead of the entity's.
//
// A line that cannot be used (a bad entity line, a bad alias) is reported to the
// BadLineSink with its line and skipped; the rest of the file is still read.
#ifndef CALLDESK_SAMAPI_IMPORT_CTY_PARSE_H_
#define CALLDESK_SAMAPI_IMPORT_CTY_PARSE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "samapi/import/input_source.h"
#include "samapi/import/record_reader.h"

namespace samapi::import {

/// Where Debian's hamradio-files installs cty.dat: what `samdb import` reads when
/// it is not told otherwise and the file is there.
inline constexpr const char kPackagedCty[] = "/usr/share/hamradio-files/cty.dat";

/// The most samdb reads of a cty.dat: the real file is about 330 KB, so a file many
/// times that is no prefix file, and its aliases would all be held in memory.
inline constexpr int64_t kMaxCtyBytes = int64_t{16} << 20;

/// What holds for an entity or for one of its aliases.
struct CtyValues {
  std::string continent;  ///< AF, AN, AS, EU, NA, OC or SA
  int cq_zone = 0;        ///< 1-40
  int itu_zone = 0;       ///< 1-90
  double latitude = 0;    ///< north positive
  double longitude = 0;   ///< EAST positive (cty.dat writes west positive)
  double utc_offset = 0;  ///< hours
};

struct CtyEntity {
  std::string name;
  std::string prefix;  ///< the primary prefix as written, without "*"
  bool award_only = false;
  CtyValues values;
};

struct CtyAlias {
  std::string alias;   ///< upper case, without "="
  bool exact = false;  ///< "=CALL": that whole callsign only
  size_t entity = 0;   ///< index into CtyTable::entities
  CtyValues values;    ///< the entity's, with the alias's overrides
};

/// The entities in file order, and one alias per (alias, exact): where two
/// entities list the same one, the entity that only one award counts keeps it (it
/// is the part of the other that the award counts apart, as Shetland is of
/// Scotland), else the first.
struct CtyTable {
  std::vector<CtyEntity> entities;
  std::vector<CtyAlias> aliases;
};

/// Reads the cty.dat at `path` into `table` (replacing its content). False with
/// `err` when the file cannot be read, holds more than kMaxCtyBytes, has a line
/// longer than `limits.max_line_bytes`, or yields no entity at all (no prefix file).
bool ReadCty(const std::string& path, CtyTable* table, BadLineSink* sink, std::string* err,
             const InputLimits& limits = {});

/// Reads cty.dat text from `reader` (made with CtyFormat(); each line one record)
/// into `table`, reporting to `sink` (the reader's) what it skips. False on a read
/// error (message in reader.error()).
bool ParseCty(RecordReader& reader, BadLineSink* sink, CtyTable* table);

/// The RecordReader format that hands over a cty.dat line by line.
RecordFormat CtyFormat();

}  // namespace samapi::import

#endif  // CALLDESK_SAMAPI_IMPORT_CTY_PARSE_H_
