/*
 * Turns the bytes of a wp.sys image into records, and those records into White Pages text files
 * held in memory. DecodeWpSys picks the field offsets by record size and reads each field with
 * small string and little-endian integer readers; EncodeWpRecord mirrors it field by field.
 * BuildWpFiles keeps one record per callsign, groups them by file name, formats them with
 * WpEntryLine and applies the size limit. Cleaning and date clamping happen only on the way out,
 * so decoded records keep the raw values.
 */
#include "fbb/wp_sys.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "whitepages/white_pages.h"

namespace calldesk::fbb {
namespace {

// Offsets of one record; the dates are `date_size` bytes wide.
struct Layout {
  // Changing this between 4 and 8 shifts every field behind the dates: active_home() is 24 + 2 * 8
  // = 40 in a 202-byte record and 24 + 2 * 4 = 32 in a 194-byte one.
  int date_size;
  int callsign = 0, name = 7, changed = 21, seen = 22, active_date = 24;
  int temp_date() const { return active_date + date_size; }
  int active_home() const { return active_date + 2 * date_size; }
  int temp_home() const { return active_home() + 41; }
  int active_zip() const { return temp_home() + 41; }
  int temp_zip() const { return active_zip() + 9; }
  int active_qth() const { return temp_zip() + 9; }
  int temp_qth() const { return active_qth() + 31; }
  int size() const { return temp_qth() + 31; }
};

Layout LayoutFor(int record_size) { return Layout{record_size == kWpRecordSize32 ? 4 : 8}; }

std::string CString(std::string_view rec, int offset, int width) {
  std::string_view field = rec.substr(static_cast<size_t>(offset), static_cast<size_t>(width));
  // A slot filled to its last byte has no NUL; find then returns npos and substr keeps the full
  // width.
  size_t nul = field.find('\0');
  return std::string(field.substr(0, nul));
}

void PutCString(std::string& rec, int offset, int width, const std::string& value) {
  // Leaves at least one zero byte as terminator, which works because the caller hands in a
  // zero-filled record. A 7-byte callsign slot thus keeps at most 6 characters.
  size_t n = std::min(value.size(), static_cast<size_t>(width - 1));
  std::memcpy(rec.data() + offset, value.data(), n);
}

int64_t GetInt(std::string_view rec, int offset, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(rec[static_cast<size_t>(offset + i)]);
  // The bytes fb ff ff ff give 0xfffffffb with bit 31 set, so the upper half is filled with ones
  // and the result is -5. The width test comes first because a shift by 64 is undefined.
  if (width < 8 && (v >> (8 * width - 1)) & 1) v |= ~uint64_t{0} << (8 * width);  // sign
  return static_cast<int64_t>(v);
}

void PutInt(std::string& rec, int offset, int width, int64_t value) {
  auto v = static_cast<uint64_t>(value);
  for (int i = 0; i < width; ++i) rec[static_cast<size_t>(offset + i)] = static_cast<char>(v >> (8 * i));
}

// A value that reads back whole: no control characters, no "~" (the lookup finds a
// tag anywhere in the line), and for the one-word fields no blanks.
std::string Clean(const std::string& value, bool one_word) {
  std::string out;
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    // Dropped without a substitute, so "12\t345" becomes "12345"; bytes from 128 up pass
    // unchanged.
    if (c < 32 || c == 127) continue;
    if (ch == '~') ch = '-';
    if (ch == ' ' && one_word) ch = '_';
    out.push_back(ch);
  }
  // One-word values have no blanks left to trim. A value of blanks alone ends up empty through the
  // npos cases.
  if (!one_word) {
    size_t end = out.find_last_not_of(' ');
    out.erase(end == std::string::npos ? 0 : end + 1);
    size_t start = out.find_first_not_of(' ');
    out.erase(0, start == std::string::npos ? out.size() : start);
  }
  return out;
}

// Returns a reference to one of its arguments, so both must outlive the result. A non-empty active
// value wins even if the temporary part is dated later.
const std::string& Either(const std::string& active, const std::string& temp) {
  return active.empty() ? temp : active;
}

// The dates of wp.sys are whatever 8 bytes the file holds. Taken into years 1 to 9999
// before any arithmetic, so that no sum can overflow; real dates are far inside.
constexpr int64_t kFirstWpDate = -62135596800;  // 0001-01-01 00:00:00 UTC
constexpr int64_t kLastWpDate = 253402300799;   // 9999-12-31 23:59:59 UTC

int64_t ClampDate(int64_t seconds) { return std::clamp(seconds, kFirstWpDate, kLastWpDate); }

// A date of 0 takes part as an ordinary number: beside a negative date the maximum is 0, which
// WpEntryLine then treats as no date.
int64_t LastDate(const WpRecord& r) {
  return std::max(ClampDate(r.active_date), ClampDate(r.temp_date));
}

// The date at which FBB's housekeeping drops an entry last seen at `last`.
int64_t ExpiryDate(int64_t last, int expire_days) {
  // This is 2932896 days, so the product below stays within about 2.5e11 seconds either way and
  // the sum cannot overflow before the outer clamp.
  constexpr int64_t kMaxDays = kLastWpDate / 86400;
  const int64_t days = std::clamp<int64_t>(expire_days, -kMaxDays, kMaxDays);
  return ClampDate(ClampDate(last) + days * 86400);
}

}  // namespace

std::string EncodeWpRecord(const WpRecord& r, int record_size) {
  Layout l = LayoutFor(record_size);
  std::string rec(static_cast<size_t>(l.size()), '\0');
  PutCString(rec, l.callsign, 7, r.callsign);
  PutCString(rec, l.name, 13, r.name);
  rec[static_cast<size_t>(l.changed)] = r.changed;
  PutInt(rec, l.seen, 2, r.seen);
  PutInt(rec, l.active_date, l.date_size, r.active_date);
  PutInt(rec, l.temp_date(), l.date_size, r.temp_date);
  PutCString(rec, l.active_home(), 41, r.active_home_bbs);
  PutCString(rec, l.temp_home(), 41, r.temp_home_bbs);
  PutCString(rec, l.active_zip(), 9, r.active_zip);
  PutCString(rec, l.temp_zip(), 9, r.temp_zip);
  PutCString(rec, l.active_qth(), 31, r.active_qth);
  PutCString(rec, l.temp_qth(), 31, r.temp_qth);
  return rec;
}

bool DecodeWpSys(std::string_view image, int record_size, std::vector<WpRecord>& records,
                 std::string& error) {
  records.clear();
  if (record_size != kWpRecordSize64 && record_size != kWpRecordSize32) {
    error = "record size must be 202 or 194, not " + std::to_string(record_size);
    return false;
  }
  Layout l = LayoutFor(record_size);
  // An empty image passes with zero records. Size alone cannot settle the layout: 19594 bytes is
  // 97 records of 202 and also 101 of 194, so the callsign bytes are checked as well.
  if (image.size() % static_cast<size_t>(record_size) != 0) {
    error = "size " + std::to_string(image.size()) + " bytes is not a whole number of " +
            std::to_string(record_size) + "-byte records";
    return false;
  }
  size_t count = image.size() / static_cast<size_t>(record_size);
  for (size_t i = 0; i < count; ++i) {
    std::string_view rec = image.substr(i * static_cast<size_t>(record_size),
                                        static_cast<size_t>(record_size));
    WpRecord r;
    r.callsign = CString(rec, l.callsign, 7);
    // An unused slot is skipped, but it still counts in the record number of an error message.
    if (r.callsign.empty()) continue;
    for (char ch : r.callsign) {
      auto c = static_cast<unsigned char>(ch);
      if (c <= 32 || c >= 127) {
        error = "record " + std::to_string(i + 1) + " holds no callsign text";
        records.clear();
        return false;
      }
    }
    r.name = CString(rec, l.name, 13);
    r.changed = rec[static_cast<size_t>(l.changed)];
    // GetInt sign-extends, so ff ff arrives as -1; the cast turns it back into 65535.
    r.seen = static_cast<uint16_t>(GetInt(rec, l.seen, 2));
    r.active_date = GetInt(rec, l.active_date, l.date_size);
    r.temp_date = GetInt(rec, l.temp_date(), l.date_size);
    r.active_home_bbs = CString(rec, l.active_home(), 41);
    r.temp_home_bbs = CString(rec, l.temp_home(), 41);
    r.active_zip = CString(rec, l.active_zip(), 9);
    r.temp_zip = CString(rec, l.temp_zip(), 9);
    r.active_qth = CString(rec, l.active_qth(), 31);
    r.temp_qth = CString(rec, l.temp_qth(), 31);
    records.push_back(std::move(r));
  }
  return true;
}

// The same groups as the lookup that reads these files.
char WpGroupDigit(std::string_view callsign) { return WhitePagesGroup(callsign); }

std::string WpFileName(std::string_view callsign, bool single_group) {
  char group = WpGroupDigit(callsign);
  // The group is required even with `single_group`, so N0CALL/M gets no file in either layout. The
  // empty test keeps back() valid.
  if (group == 0 || callsign.empty()) return {};
  auto last = static_cast<unsigned char>(callsign.back());
  // The lookup appends the last character as it stands; only letters and digits
  // make a file name that means the same on every file system.
  if (!std::isalnum(last)) return {};
  return std::string(1, single_group ? '0' : group) + static_cast<char>(last) + ".WP";
}

std::string WpDateText(int64_t seconds) {
  if (seconds == 0) return {};
  auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return {};
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string WpEntryLine(const WpRecord& r, int expire_days) {
  int64_t last = LastDate(r);
  std::string line = "C~" + Clean(r.callsign, true);
  line += " N~" + Clean(r.name, true);
  line += " Q~" + Clean(Either(r.active_home_bbs, r.temp_home_bbs), true);
  line += " Z~" + Clean(Either(r.active_zip, r.temp_zip), true);
  line += " O~" + WpDateText(last);
  // Without the test on 0 an undated record would get an expiry counted from 1970, such as
  // 1970-04-01 for 90 days.
  line += " E~" + (last == 0 ? std::string() : WpDateText(ExpiryDate(last, expire_days)));
  line += " L~" + Clean(Either(r.active_qth, r.temp_qth), false);
  line += "\n";
  return line;
}

std::map<std::string, std::string> BuildWpFiles(const std::vector<WpRecord>& records,
                                                bool single_group, int expire_days,
                                                size_t max_file_bytes, int& skipped,
                                                int& dropped) {
  skipped = 0;
  dropped = 0;
  // One record per callsign: the most recently dated one.
  std::unordered_map<std::string, const WpRecord*> latest;
  // The map points into `records`, which must stay unchanged until the lines are built. Keys are
  // cleaned callsigns, so raw ones that clean to the same text compete for one entry.
  for (const WpRecord& r : records) {
    std::string call = Clean(r.callsign, true);
    auto [it, inserted] = latest.emplace(call, &r);
    // Equal dates keep the record that came first in `records`.
    if (!inserted && LastDate(r) > LastDate(*it->second)) it->second = &r;
  }
  std::map<std::string, std::vector<const WpRecord*>> by_file;
  for (const auto& [call, r] : latest) {
    std::string name = WpFileName(call, single_group);
    if (name.empty()) {
      ++skipped;
      continue;
    }
    by_file[name].push_back(r);
  }
  std::map<std::string, std::string> files;
  for (auto& [name, recs] : by_file) {
    // Keep the most recently seen entries when the file would be too large to read.
    std::sort(recs.begin(), recs.end(), [](const WpRecord* a, const WpRecord* b) {
      // The callsign decides between equal dates, since the unordered map gives no fixed order and
      // the size limit below depends on this one.
      return LastDate(*a) != LastDate(*b) ? LastDate(*a) > LastDate(*b) : a->callsign < b->callsign;
    });
    std::vector<std::pair<std::string, std::string>> lines;  // callsign, line
    size_t total = 0;
    for (const WpRecord* r : recs) {
      std::string line = WpEntryLine(*r, expire_days);
      // Goes on instead of stopping, so a shorter, older entry may still fit after a longer one
      // was left out.
      if (total + line.size() > max_file_bytes) {
        ++dropped;
        continue;
      }
      total += line.size();
      lines.emplace_back(Clean(r->callsign, true), std::move(line));
    }
    std::sort(lines.begin(), lines.end());
    std::string content;
    content.reserve(total);
    for (auto& l : lines) content += l.second;
    files[name] = std::move(content);
  }
  return files;
}

}  // namespace calldesk::fbb
