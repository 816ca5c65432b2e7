// LinFBB's White Pages database wp.sys and the White Pages text entries made from it.
//
// wp.sys is a flat file of fixed-size records, one per callsign, written by xfbbd
// as a packed C struct. Each record has an "active" part (the data FBB uses) and a
// "temporary" part (newer data that FBB's housekeeping promotes once it has been
// stable for a while). On 64-bit builds the two dates are 8-byte time_t values and a
// record is 202 bytes; 32-bit builds write 4-byte dates and 194-byte records.
#ifndef CALLDESK_FBB_WP_SYS_H_
#define CALLDESK_FBB_WP_SYS_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace calldesk::fbb {

/// Record sizes that xfbbd writes: with 8-byte and with 4-byte dates.
inline constexpr int kWpRecordSize64 = 202;
inline constexpr int kWpRecordSize32 = 194;

/// One wp.sys record, strings without their NUL padding.
struct WpRecord {
  std::string callsign;
  std::string name;
  char changed = 0;       ///< update flag (U, G, I) or 0
  uint16_t seen = 0;      ///< number of updates
  int64_t active_date = 0;  ///< seconds since 1970 (UTC), 0 = none
  int64_t temp_date = 0;
  std::string active_home_bbs;
  std::string temp_home_bbs;
  std::string active_zip;
  std::string temp_zip;
  std::string active_qth;
  std::string temp_qth;
};

/// Encodes `record` in the layout of `record_size` (202 or 194). Fields longer than
/// their slot are cut so that the NUL terminator fits. Used to write test fixtures.
std::string EncodeWpRecord(const WpRecord& record, int record_size = kWpRecordSize64);

/// Decodes a whole wp.sys image. Records whose callsign is empty are skipped.
/// Returns false with `error` set when the image is not a whole number of records
/// of `record_size`, or when a callsign holds bytes that are not printable text
/// (the usual sign of the wrong record size).
bool DecodeWpSys(std::string_view image, int record_size, std::vector<WpRecord>& records,
                 std::string& error);

/// The White Pages group digit of `callsign`, from its next-to-last character after
/// trailing blanks; 0 (no character) when the callsign has no group.
char WpGroupDigit(std::string_view callsign);

/// The White Pages file name for `callsign` ("1C.WP" for N1ABC), or empty when the
/// callsign has no group or its last character cannot be part of a file name.
/// `single_group`: every callsign goes into group 0 (layout setting S).
std::string WpFileName(std::string_view callsign, bool single_group);

/// Date as YYYY-MM-DD (UTC); empty for 0.
std::string WpDateText(int64_t seconds);

/// The entry line for `record`, LF-terminated:
/// "C~call N~name Q~homebbs Z~zip O~lastdate E~expiry L~qth\n".
/// O~ is the later of the two record dates; E~ is that date plus `expire_days`
/// (when FBB's housekeeping drops an entry that nothing refreshes); both empty
/// when the record has no date; a date outside the years 1 to 9999 counts as the
/// nearest end of them. Values come from the active part, or from the
/// temporary part where the active one is empty. Blanks inside the one-word values
/// become "_", "~" becomes "-", and control characters are dropped, so that every
/// value reads back whole.
std::string WpEntryLine(const WpRecord& record, int expire_days);

/// The White Pages files for `records`: file name -> content, entries sorted by
/// callsign. A callsign that appears twice keeps its most recently dated record.
/// Callsigns without a file name are counted in `skipped`. When a file would exceed
/// `max_file_bytes`, its least recently dated entries are left out (counted in
/// `dropped`), since the lookup gives no text from a larger file.
std::map<std::string, std::string> BuildWpFiles(const std::vector<WpRecord>& records,
                                                bool single_group, int expire_days,
                                                size_t max_file_bytes, int& skipped,
                                                int& dropped);

/// Largest White Pages file that the lookup reads (64 MiB).
inline constexpr size_t kWpMaxFileBytes = size_t{64} << 20;

}  // namespace calldesk::fbb

#endif  // CALLDESK_FBB_WP_SYS_H_
