// Turns records of the FCC tables, the ISED list and the ZIP-to-county tables into
// licence rows, repairing what can be repaired (stray fields in an EN line: a "|"
// inside a text field, empty fields, a doubled state field) and reporting the
// repairs and the rest through the reader's BadLineSink.
#ifndef CALLDESK_SAMAPI_IMPORT_LICENCE_PARSE_H_
#define CALLDESK_SAMAPI_IMPORT_LICENCE_PARSE_H_

#include <functional>
#include <string>
#include <string_view>

#include "samapi/import/licence_rows.h"
#include "samapi/import/record_reader.h"

namespace samapi::import {

inline constexpr size_t kEnFields = 30;
inline constexpr size_t kHdFields = 59;
inline constexpr size_t kAmFields = 18;
inline constexpr size_t kIsedFields = 18;
/// How the ISED list's header line begins (the file is refused without it).
inline constexpr char kIsedHeaderStart[] = "callsign;first_name;surname;";

RecordFormat EnFormat();
RecordFormat HdFormat();
RecordFormat AmFormat();
RecordFormat IsedFormat();

/// Parses "MM/DD/YYYY" into `*out` (yyyymmdd). Empty text gives 0 and true; text
/// that is not a real date gives 0 and false.
bool ParseUlsDate(std::string_view s, Ymd* out);

/// Reads every record of `reader` into `table` (appending), then sorts by USI and
/// keeps one row per USI: for EN the licensee row (entity type L) when there is one,
/// otherwise the last row read; for HD and AM the last row read.
/// Returns false on a read error (message in reader.error()).
bool ReadEn(RecordReader& reader, Table<EnRow>* table);
bool ReadHd(RecordReader& reader, Table<HdRow>* table);
bool ReadAm(RecordReader& reader, Table<AmRow>* table);

/// Takes one batch of rows from a Stream function; false stops the reading.
template <typename Row>
using BatchTaker = std::function<bool(Table<Row>&&)>;

/// Read as ReadEn/ReadHd/ReadAm do, but hand the rows to `take` in batches of up to
/// `batch` rows, in file order and not settled (the taker keeps one row per USI), so
/// that a whole table never has to be held. Returns false on a read error.
bool StreamEn(RecordReader& reader, size_t batch, const BatchTaker<EnRow>& take);
bool StreamHd(RecordReader& reader, size_t batch, const BatchTaker<HdRow>& take);
bool StreamAm(RecordReader& reader, size_t batch, const BatchTaker<AmRow>& take);

/// Sorts and keeps one row per USI as ReadEn/ReadHd/ReadAm do.
void SettleEn(Table<EnRow>* table);
void SettleHd(Table<HdRow>* table);
void SettleAm(Table<AmRow>* table);

/// Reads the ISED delimited list (header line, ";"-separated).
bool ReadIsed(RecordReader& reader, std::vector<CaRow>* rows);

/// Reads a ZIP-to-county table at `path`: the GeoNames postal-code table (tab-
/// separated, 12 columns) or the Census 2020 ZCTA-to-county relationship file
/// (pipe-separated with a header; the county with the largest land area share wins).
/// Zips already in `table` keep their county. From GeoNames also the centre of each
/// zipcode's area that names a county (columns 10 and 11, latitude and longitude)
/// into `centroids` when given; zips already in it keep theirs. Returns false with
/// `err` on failure.
bool ReadCounties(const std::string& path, CountyTable* table, BadLineSink* sink, std::string* err,
                  const InputLimits& limits = {}, CentroidTable* centroids = nullptr);

}  // namespace samapi::import

#endif  // CALLDESK_SAMAPI_IMPORT_LICENCE_PARSE_H_
