// The licence rows that the importer keeps from the FCC tables (EN, HD, AM) and the
// ISED list: only the columns that the SAM records and later updates need. Text of
// the FCC rows lives in a TextPool so that 1.6 million rows stay compact.
#ifndef CALLDESK_SAMAPI_IMPORT_LICENCE_ROWS_H_
#define CALLDESK_SAMAPI_IMPORT_LICENCE_ROWS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace samapi::import {

/// A piece of text in a TextPool.
struct TextRef {
  uint32_t offset = 0;
  uint32_t size = 0;
};

/// Append-only text storage in fixed chunks (no reallocation of what is stored).
/// Not thread-safe.
class TextPool {
 public:
  TextRef Add(std::string_view s);
  std::string_view Get(TextRef r) const {
    if (r.size == 0) return {};
    return std::string_view(chunks_[r.offset >> kChunkBits].get() + (r.offset & kChunkMask),
                            r.size);
  }
  size_t bytes() const { return chunks_.size() << kChunkBits; }

 private:
  static constexpr uint32_t kChunkBits = 22;  // 4 MiB
  static constexpr uint32_t kChunkMask = (1u << kChunkBits) - 1;
  std::vector<std::unique_ptr<char[]>> chunks_;
  uint32_t used_ = 1u << kChunkBits;  // forces a first chunk
};

/// A date as yyyymmdd (0 = none).
using Ymd = int32_t;

/// EN: the licensee's name and address.
struct EnRow {
  int64_t usi = 0;
  TextRef call, entity_type, entity_name, first, mi, last, street, city, state, zip, po_box,
      applicant_type;
};

/// HD: status and dates.
struct HdRow {
  int64_t usi = 0;
  TextRef call;
  char status = ' ';
  Ymd grant = 0, expired = 0, cancelled = 0, last_action = 0;
};

/// AM: operator class and previous callsign.
struct AmRow {
  int64_t usi = 0;
  TextRef call;
  char operator_class = ' ';
  TextRef previous_call;
};

/// One FCC table: its rows, sorted by USI with one row per USI, and their text.
template <typename Row>
struct Table {
  TextPool text;
  std::vector<Row> rows;
  std::string_view T(TextRef r) const { return text.Get(r); }
};

/// The three FCC tables.
struct UlsTables {
  Table<EnRow> en;
  Table<HdRow> hd;
  Table<AmRow> am;
};

/// One row of the ISED amateur list.
struct CaRow {
  std::string callsign, first_name, surname, address, city, province, postal_code;
  std::string quals;  ///< the qualification letters present, e.g. "ABD"
  std::string club_name, club_name_2, club_address, club_city, club_province, club_postal_code;
};

/// ZIP code (5 digits) -> county name.
using CountyTable = std::map<std::string, std::string>;

/// The centre of a zipcode's area, as GeoNames gives it: north and EAST positive.
struct ZipCentroid {
  double latitude = 0;
  double longitude = 0;
};

/// ZIP code (5 digits) -> the centre of its area.
using CentroidTable = std::map<std::string, ZipCentroid>;

}  // namespace samapi::import

#endif  // CALLDESK_SAMAPI_IMPORT_LICENCE_ROWS_H_
