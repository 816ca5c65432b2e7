// From licence rows to what the service serves: one SAM record per active licence,
// the name index, the call changes, the county rows and the zip index entries.
// The records are built one at a time here; Db::BuildServedTables (db_store.h) does
// the joining and ordering in SQLite, so that no table has to be held in memory.
#ifndef CALLDESK_SAMAPI_IMPORT_SAM_BUILD_H_
#define CALLDESK_SAMAPI_IMPORT_SAM_BUILD_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "samapi/import/licence_rows.h"
#include "samapi/sam_record.h"

namespace samapi::import {

/// One served record.
struct SamRow {
  uint32_t number = 0;
  uint8_t country = 0;              ///< 0 US, 1 Canada
  std::array<char, 11> callsign{};  ///< zero-terminated, upper case
  std::array<char, 8> zip{};        ///< zero-terminated: US 5 digits, Canada "A1A 1A1"
  std::array<char, kRecordSize> record{};
  std::array<char, 35> key{};  ///< NameKey of the record's names

  std::string_view Callsign() const { return callsign.data(); }
  std::string_view Zip() const { return zip.data(); }
  std::string_view Record() const { return {record.data(), record.size()}; }
  std::string_view Key() const { return {key.data(), key.size()}; }
};

using CallPairs = std::vector<std::pair<std::string, std::string>>;

struct BuildResult {
  std::vector<SamRow> records;  ///< by number, numbers 1..n
  std::vector<uint32_t>
      name_order[2];    ///< per country: indexes into records, in (key, callsign) order
  CallPairs new_calls;  ///< (old call, new call), sorted by old call
  CallPairs old_calls;  ///< (callsign, previous call), sorted by callsign
  CallPairs counties;   ///< (zip, county), sorted by zip
  std::vector<std::string> zip_index;  ///< 100 files' content, ZI.00 .. ZI.99
  Ymd data_date = 0;                   ///< latest grant, cancellation or action date
  int64_t us_records = 0, ca_records = 0;
  int64_t active_without_en = 0;  ///< active licences built without a name row
};

/// The SAM class letter of a US licence from its applicant type and operator class.
char UsClassLetter(std::string_view applicant_type, char operator_class);

/// The Canadian postal code in the 7-character form "A1A 1A1" when it has six
/// letters and digits, else the text upper-cased as given.
std::string CanadianPostalCode(std::string_view code);

/// Day of year (1..366) of a yyyymmdd date, 0 for none.
int16_t DayOfYear(Ymd date);

/// Edition text for the data of `date`: "Dec 2026 " (9 characters).
std::string EditionText(Ymd date);

/// What the record of one active US licence is made of: its HD row, and its EN and
/// AM rows when it has them. Views into the caller's rows.
struct UsLicence {
  std::string_view call;
  Ymd grant = 0, expired = 0;
  bool has_en = false;
  std::string_view entity_name, first, mi, last, street, city, state, zip, po_box, applicant_type;
  char operator_class = ' ';  ///< ' ' without an AM row
};

/// Fills the callsign, zip, record and key of `row` (not its number or country).
void BuildUsRecord(const UsLicence& licence, SamRow* row);
void BuildCaRecord(const CaRow& licence, SamRow* row);

/// Builds everything the service serves, all in memory (through an in-memory
/// database and the same steps as an import). `today` (yyyymmdd) caps the data
/// date, so a stray future date does not name the edition.
BuildResult BuildServed(const UlsTables& uls, const std::vector<CaRow>& ca,
                        const CountyTable& counties, Ymd today);

}  // namespace samapi::import

#endif  // CALLDESK_SAMAPI_IMPORT_SAM_BUILD_H_
