/*
 * Decides whether a zip archive is readable, stays within unpacking limits and holds the members
 * its kind requires. The two entry points, for a path and for bytes in memory, differ only in how
 * they open the archive; both then hand it to one check that takes ownership of it. That check
 * tests the declared sizes, then unpacks the members into a scratch buffer, keeping only their
 * names and the counts text. Weekly and daily archives also yield a stamp, a decimal number
 * running from year down to second, so that a later time compares greater.
 */
#include "samapi/sync/archive.h"

#include <zip.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "samapi/import/importer.h"
#include "samapi/import/input_source.h"

namespace samapi::sync {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};

// Takes ownership of `z`: the guard discards it on every return, so callers must not touch it
// afterwards. `*stamp` is written only for the weekly and daily kinds; the others leave it as it
// came.
bool CheckOpened(zip_t* z, Kind kind, const ArchiveLimits& limits, Stamp* stamp,
                 std::string* err) {
  std::unique_ptr<zip_t, ZipDiscard> guard(z);
  // A limit of zero or less selects the default for the kind.
  const int64_t member_cap = limits.member > 0 ? limits.member : MaxMemberBytes(kind);
  const int64_t total_cap = limits.total > 0 ? limits.total : MaxArchiveBytes(kind);
  const zip_int64_t n = zip_get_num_entries(z, 0);
  // What the members declare, before a byte is unpacked.
  int64_t declared = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // A member whose size is not declared is passed over here; the counting in the second pass
    // still bounds it.
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0 ||
        (st.valid & ZIP_STAT_SIZE) == 0) {
      continue;
    }
    const std::string name = (st.valid & ZIP_STAT_NAME) && st.name != nullptr ? st.name : "?";
    if (st.size > static_cast<zip_uint64_t>(member_cap)) {
      *err = name + ": declares " + std::to_string(st.size) + " bytes unpacked, more than " +
             import::LimitText(member_cap);
      return false;
    }
    // The member cap was tested first, so the cast cannot turn a huge declared size negative.
    declared += static_cast<int64_t>(st.size);
    if (declared > total_cap) {
      *err = "the members declare more than " + import::LimitText(total_cap) + " unpacked";
      return false;
    }
  }
  std::set<std::string> members;
  std::string counts;
  std::vector<char> buf(1 << 16);
  int64_t all = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* raw = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    std::string name = raw != nullptr ? raw : "";
    // Folders and letter case are ignored: "x/EN.dat" becomes "en.dat". Without a slash, npos + 1
    // wraps to 0 and the whole name is kept.
    std::string base = Lower(name.substr(name.find_last_of('/') + 1));
    if (base.empty()) continue;  // a folder
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (f == nullptr) {
      *err = name + ": " + zip_strerror(z);
      return false;
    }
    int64_t total = 0;
    // Members that are not needed are read to the end too, since only a full read checks their CRC
    // and counts their real size.
    for (;;) {
      zip_int64_t got = zip_fread(f, buf.data(), buf.size());
      if (got < 0) {  // libzip checks the CRC at the member's end
        *err = name + ": " + zip_file_strerror(f);
        zip_fclose(f);
        return false;
      }
      if (got == 0) break;
      total += got;
      all += got;
      // Counted, not believed: a member may hold more than it declares.
      if (total > member_cap || all > total_cap) {
        *err = total > member_cap
                   ? name + ": unpacks to more than " + import::LimitText(member_cap)
                   : "the members unpack to more than " + import::LimitText(total_cap);
        zip_fclose(f);
        return false;
      }
      // The size is tested before a chunk is added, so the text can pass 65536 bytes by at most
      // one chunk.
      if (base == "counts" && counts.size() < 65536) {
        counts.append(buf.data(), static_cast<size_t>(got));
      }
    }
    zip_fclose(f);
    members.insert(base);
  }
  std::vector<std::string> need;
  switch (kind) {
    case Kind::kWeekly:
      need = {"en.dat", "hd.dat", "am.dat", "counts"};
      break;
    case Kind::kDaily:
      need = {"counts"};
      break;
    case Kind::kIsed:
      need = {"amateur_delim.txt"};
      break;
    case Kind::kGeonames:
      need = {"us.txt"};
      break;
  }
  for (const std::string& m : need) {
    if (members.count(m) == 0) {
      *err = "no " + m + " in the archive";
      return false;
    }
  }
  if (kind == Kind::kWeekly || kind == Kind::kDaily) {
    *stamp = CountsStamp(counts);
    if (*stamp == 0) {
      *err = "the counts file has no creation date";
      return false;
    }
  }
  return true;
}

std::string ZipError(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  // The message is copied before zip_error_fini, which may free the text it came from.
  std::string text = std::string("not a readable zip archive (") + zip_error_strerror(&ze) + ")";
  zip_error_fini(&ze);
  return text;
}

}  // namespace

Stamp CountsStamp(const std::string& counts) {
  const import::Ymd date = import::CountsFileDate(counts);
  if (date == 0) return 0;
  size_t at = counts.find("File Creation Date:");
  // 19 is the length of the label, so reading starts right after its colon.
  std::istringstream in(counts.substr(at + 19, 80));
  std::string weekday, month, day, time;
  in >> weekday >> month >> day >> time;
  int h = 0, m = 0, s = 0;
  // A missing or malformed time counts as midnight, and the date still stands. Second 60 is let
  // through as a leap second.
  if (std::sscanf(time.c_str(), "%d:%d:%d", &h, &m, &s) != 3 || h < 0 || h > 23 || m < 0 ||
      m > 59 || s < 0 || s > 60) {
    h = m = s = 0;
  }
  // 14:05:09 adds 140509 below the date's digits.
  return Stamp{date} * 1000000 + h * 10000 + m * 100 + s;
}

std::string StampText(Stamp s) {
  char buf[48];
  // Cuts one field out of the digits: for a time part of 140509, dividing by 100 gives 1405, and
  // modulo 100 leaves minute 5. Seconds are not shown.
  const auto part = [s](int64_t div, int64_t mod) { return static_cast<int>(s / div % mod); };
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", part(10000000000, 10000),
                part(100000000, 100), part(1000000, 100), part(10000, 100), part(100, 100));
  return buf;
}

// Uses UTC and the same digit layout as CountsStamp.
Stamp StampOfTime(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return (tm.tm_year + 1900) * Stamp{10000000000} + (tm.tm_mon + 1) * Stamp{100000000} +
         tm.tm_mday * Stamp{1000000} + tm.tm_hour * 10000 + tm.tm_min * 100 + tm.tm_sec;
}

int64_t MaxMemberBytes(Kind kind) {
  return kind == Kind::kWeekly || kind == Kind::kDaily ? import::kMaxInputBytes
                                                       : int64_t{256} << 20;
}

int64_t MaxArchiveBytes(Kind kind) {
  // The weekly's members together unpack to about 1.5 GB today.
  return kind == Kind::kWeekly || kind == Kind::kDaily ? 2 * import::kMaxInputBytes
                                                       : int64_t{256} << 20;
}

bool CheckArchive(const std::string& path, Kind kind, const ArchiveLimits& limits, Stamp* stamp,
                  std::string* err) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (z == nullptr) {
    *err = ZipError(code);
    return false;
  }
  return CheckOpened(z, kind, limits, stamp, err);
}

bool CheckArchiveBytes(std::string_view bytes, Kind kind, const ArchiveLimits& limits,
                       Stamp* stamp, std::string* err) {
  zip_error_t ze;
  zip_error_init(&ze);
  // The 0 leaves the memory with the caller: libzip reads straight from `bytes`, which must stay
  // valid until CheckOpened has discarded the archive.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
  if (src == nullptr) {
    *err = std::string("cannot read the archive (") + zip_error_strerror(&ze) + ")";
    zip_error_fini(&ze);
    return false;
  }
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &ze);
  if (z == nullptr) {
    *err = ZipError(zip_error_code_zip(&ze));
    zip_error_fini(&ze);
    // libzip takes over the source only when the open succeeds, so it is freed here and not below.
    zip_source_free(src);
    return false;
  }
  zip_error_fini(&ze);
  return CheckOpened(z, kind, limits, stamp, err);
}

}  // namespace samapi::sync
