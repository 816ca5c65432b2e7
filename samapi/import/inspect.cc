/*
 * Answers questions about a built database on the command line: the records of a callsign, a
 * search by name, and counts with a check of the zip index files. Each Run function first opens
 * the file through ReadDb::Open, which prints the reason to stderr when it fails, and returns an
 * exit status of 0 or 1. Results go to the given stream, and DescribeRecord turns the fixed-width
 * record bytes into lines for both lookup and find. Lookup and stats also open the same file
 * through the service's Database class, to show what the service would answer; they carry on
 * without those lines if that fails.
 */
#include "samapi/import/inspect.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include "samapi/import/importer.h"
#include "samapi/import/text_codec.h"
#include "samapi/generation.h"
#include "samapi/maidenhead.h"
#include "samapi/record_dates.h"
#include "samapi/sam_record.h"
#include "samapi/service/data_file.h"
#include "samapi/service/database.h"

namespace samapi::import {
namespace {

// sqlite3_close_v2 accepts a connection that still has unfinalized statements and frees it when
// the last of them goes, so the order in which statements and connection are destroyed is not
// critical.
struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtCloser {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtCloser>;

// The database file opened as data (samapi/service/data_file.h); the time limit goes
// before the connection.
class ReadDb {
 public:
  explicit operator bool() const { return db_ != nullptr; }
  sqlite3* get() const { return db_.get(); }

  // Returns an empty ReadDb on failure, after printing why, so callers need only test it and
  // leave. The path is tried with stat and open before SQLite sees it, since SQLite's own message
  // for a file it cannot open does not tell a missing file from a directory or a refused
  // permission.
  static ReadDb Open(const std::string& path, std::chrono::milliseconds time_limit) {
    ReadDb out;
    sqlite3* db = nullptr;
    const std::string shown = Printable(path);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      std::fprintf(stderr, "samdb: cannot open %s: %s\n", shown.c_str(),
                   OpenFailureText(errno).c_str());
      return out;
    }
    if (S_ISDIR(st.st_mode)) {
      std::fprintf(stderr, "samdb: cannot open %s: a directory, not the database file\n",
                   shown.c_str());
      return out;
    }
    if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      ::close(fd);
    } else {
      std::fprintf(stderr, "samdb: cannot open %s: %s\n", shown.c_str(),
                   OpenFailureText(errno).c_str());
      return out;
    }
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "samdb: cannot open %s: %s\n", shown.c_str(),
                   db ? Printable(sqlite3_errmsg(db)).c_str() : "out of memory");
      // SQLite may hand back a connection even when opening fails. It holds the message printed
      // above and must still be closed; closing a null one does nothing.
      sqlite3_close_v2(db);
      return out;
    }
    // Comes first on the new connection, before SchemaProblem looks at the database and before the
    // callers' queries.
    TreatAsData(db);
    if (std::string problem = SchemaProblem(db); !problem.empty()) {
      std::fprintf(stderr, "samdb: %s: %s\n", shown.c_str(), problem.c_str());
      sqlite3_close_v2(db);
      return out;
    }
    // From here the connection belongs to out; the returns above had to close it by hand.
    out.db_.reset(db);
    out.limit_ = std::make_unique<QueryTimeLimit>(db, time_limit);
    return out;
  }

 private:
  std::unique_ptr<sqlite3, DbCloser> db_;
  // Declared after db_ on purpose: members are destroyed in reverse order, so the limit goes while
  // its connection is still open.
  std::unique_ptr<QueryTimeLimit> limit_;
};

// A look-up asks an index for a few rows; stats count whole tables.
constexpr std::chrono::milliseconds kStatsTimeLimit{60000};

// A failure is printed here and gives a null pointer, so callers only choose between giving up and
// leaving out a line.
StmtPtr Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "samdb: %s\n", Printable(sqlite3_errmsg(db)).c_str());
    return nullptr;
  }
  return StmtPtr(st);
}

// Column i as text, as a terminal may show it.
std::string ColText(sqlite3_stmt* st, int i) {
  const unsigned char* p = sqlite3_column_text(st, i);
  // The length is asked for after sqlite3_column_text, so it counts the bytes of the text form
  // just fetched. An SQL NULL gives a null pointer and becomes an empty string.
  return p ? Printable(std::string_view(reinterpret_cast<const char*>(p),
                                        static_cast<size_t>(sqlite3_column_bytes(st, i))))
           : std::string();
}

// Reads a field of fixed width that ends at its first NUL, or fills the whole width when there is
// none. The offset must lie within the record, or substr throws; DescribeRecord checks the size
// before it calls this.
std::string ZText(std::string_view r, size_t off, size_t width) {
  std::string_view f = r.substr(off, width);
  size_t z = f.find('\0');
  return Printable(z == std::string_view::npos ? f : f.substr(0, z));
}

// A row that did not come, for a reason other than its absence, is said so.
bool Stepped(sqlite3* db, sqlite3_stmt* st, int* rc) {
  *rc = sqlite3_step(st);
  // SQLITE_DONE is the normal end and prints nothing. Both the end and an error return false, so a
  // loop stops either way and rc tells them apart.
  if (*rc != SQLITE_ROW && *rc != SQLITE_DONE) {
    std::fprintf(stderr, "samdb: %s\n", Printable(sqlite3_errmsg(db)).c_str());
  }
  return *rc == SQLITE_ROW;
}

// Little-endian and signed: the bytes E5 07 give 0x07E5, which is 2021, and FF FF gives -1. The
// casts to uint8_t keep a low byte of 0x80 or more from being sign-extended over the high byte.
int Get16(std::string_view r, size_t off) {
  return static_cast<int16_t>(static_cast<uint8_t>(r[off]) |
                              (static_cast<uint8_t>(r[off + 1]) << 8));
}

int ThisYear() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_year + 1900;
}

// A date as the replies show it, or "none".
std::string DateOrNone(std::string text) { return text.empty() ? "none" : text; }

// Gives the first column of the first row. No row, an SQL NULL and a failed query all come back as
// an empty string, though a failure is also printed.
std::string Lookup1(sqlite3* db, const char* sql, const std::string& key) {
  StmtPtr st = Prepare(db, sql);
  if (!st) return {};
  sqlite3_bind_text(st.get(), 1, key.c_str(), -1, SQLITE_TRANSIENT);
  int rc;
  return Stepped(db, st.get(), &rc) ? ColText(st.get(), 0) : std::string();
}

}  // namespace

// The size must be exactly kRecordSize before the fixed offsets below are read; other sizes give a
// short note instead of fields. Passing 0 as today_year means the current year, while a fixed year
// makes the output repeatable.
std::string DescribeRecord(std::string_view r, int country, int today_year) {
  if (today_year == 0) today_year = ThisYear();
  if (r.size() < kRecordSize) return "(short record)\n";
  if (r.size() > kRecordSize) {
    return "(" + std::to_string(r.size()) + " bytes, not a licence record)\n";
  }
  std::string call = Printable(Trim(r.substr(0, 6)));
  // A blank or NUL initial becomes an empty string, so that the name line does not get a second
  // space.
  std::string mi = r[42] == ' ' || r[42] == '\0' ? "" : Printable(r.substr(42, 1));
  std::string s;
  s += "Call     " + call + "   class " + Printable(r.substr(7, 1)) +
       (country ? "   (Canada)" : "") + "\n";
  s += "Name     " + ZText(r, 30, 12) + (mi.empty() ? "" : " " + mi) + " " + ZText(r, 9, 21) + "\n";
  s += "Address  " + ZText(r, 44, 36) + "\n";
  // Canadian records differ from byte 104 on: seven bytes are shown there instead of six, and the
  // function returns before the date fields, which are read for the other records only.
  if (country == 1) {
    s += "City     " + ZText(r, 80, 21) + " " + ZText(r, 101, 3) + " " +
         Printable(r.substr(104, 7)) + "\n";
    return s;
  }
  s += "City     " + ZText(r, 80, 21) + " " + ZText(r, 101, 3) + " " + ZText(r, 104, 6) + "\n";
  s += "Licensed " +
       DateOrNone(LicensedText(Get16(r, 118), static_cast<uint8_t>(r[120]), today_year)) + "\n";
  s += "Expires  " + DateOrNone(ExpiresText(Get16(r, 115), static_cast<uint8_t>(r[117]))) + "\n";
  return s;
}

// "Fed. Rep. of Germany (DL), EU, CQ zone 14, ITU zone 28", as function 25 answers.
std::string CountryText(const CountryAnswer& c) {
  return Printable(c.entity) + " (" + Printable(c.prefix) + "), " + Printable(c.continent) +
         ", CQ zone " +
         std::to_string(c.cq_zone) + ", ITU zone " + std::to_string(c.itu_zone) +
         (c.award_only ? ", an entity of one award only" : "");
}

// Returns 0 when a record was found or when the callsign has been replaced by a newer one; a
// country found from the prefix alone still gives 1.
int RunLookup(const std::string& db_path, const std::string& callsign, std::FILE* out) {
  ReadDb db = ReadDb::Open(db_path, kQueryTimeLimit);
  if (!db) return 1;
  // The country prefixes and zip centroids, read as the service reads them; a
  // database that cannot be served has none to show.
  std::string served_error;
  // This may be null while db is usable, so each use below tests it first. The error text is not
  // shown, because the records can be listed without it.
  std::unique_ptr<Database> served = Database::Open(db_path, &served_error);
  std::string call = UpperAscii(Trim(callsign));
  StmtPtr st =
      Prepare(db.get(),
              "SELECT number, country, record, zip FROM records WHERE callsign=? ORDER BY number");
  if (!st) return 1;
  sqlite3_bind_text(st.get(), 1, call.c_str(), -1, SQLITE_TRANSIENT);
  int found = 0;
  int rc;
  // One callsign can have several records, and they are printed in order of record number.
  while (Stepped(db.get(), st.get(), &rc)) {
    ++found;
    int64_t number = sqlite3_column_int64(st.get(), 0);
    int country = sqlite3_column_int(st.get(), 1);
    // This view points into memory owned by SQLite and is valid only until the next step of the
    // statement, so the record is described within the same pass of the loop.
    std::string_view rec(static_cast<const char*>(sqlite3_column_blob(st.get(), 2)),
                         static_cast<size_t>(sqlite3_column_bytes(st.get(), 2)));
    std::string zip = ColText(st.get(), 3);
    std::fprintf(out, "Record   %lld\n%s", static_cast<long long>(number),
                 DescribeRecord(rec, country).c_str());
    // County and grid square are looked up by zipcode for country 0 only. A zipcode missing from
    // either table just leaves out its line.
    if (country == 0) {
      StmtPtr c = Prepare(db.get(), "SELECT county FROM counties WHERE zip=?");
      if (c) {
        sqlite3_bind_text(c.get(), 1, zip.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(c.get()) == SQLITE_ROW) {
          std::fprintf(out, "County   %s\n", ColText(c.get(), 0).c_str());
        }
      }
      if (auto centre = served ? served->ZipCentroid(zip) : std::nullopt) {
        const std::string square = MaidenheadSquare(centre->latitude, centre->longitude);
        if (!square.empty()) std::fprintf(out, "Grid     %s\n", square.c_str());
      }
    }
  }
  // The two tables are searched in opposite directions: old_calls by the current callsign, to find
  // the earlier one, and new_calls by the earlier callsign, to find its successor.
  std::string old_call = Lookup1(db.get(), "SELECT old_call FROM old_calls WHERE callsign=?", call);
  std::string new_call = Lookup1(db.get(), "SELECT new_call FROM new_calls WHERE old_call=?", call);
  if (found == 0) {
    std::fprintf(out, "%s: no record\n", Printable(call).c_str());
    // What Calldesk adds after its "not in the database" line.
    if (auto country = served ? served->CountryOf(call) : std::nullopt) {
      std::fprintf(out, "Country  %s\n", CountryText(*country).c_str());
    }
  }
  if (!old_call.empty()) std::fprintf(out, "Old call %s\n", old_call.c_str());
  if (!new_call.empty()) std::fprintf(out, "New call %s (replaced by it)\n", new_call.c_str());
  return found > 0 || !new_call.empty() ? 0 : 1;
}

// Walks the sorted name index from the key built from both names, first for the US and then for
// Canada. The limit covers both countries together, so many US matches can leave no room for
// Canadian ones.
int RunFind(const std::string& db_path, const std::string& last, const std::string& first,
            int limit, std::FILE* out) {
  ReadDb db = ReadDb::Open(db_path, kQueryTimeLimit);
  if (!db) return 1;
  std::string key = NameKey(last, first, ' ');
  std::string ulast = UpperAscii(last), ufirst = UpperAscii(first);
  int listed = 0;
  for (int country = 0; country < 2; ++country) {
    StmtPtr st = Prepare(db.get(),
                         "SELECT n.position, n.key, r.record FROM name_index n "
                         "JOIN records r ON r.number = n.number "
                         "WHERE n.country=? AND n.key>=? ORDER BY n.key, n.position");
    if (!st) return 1;
    sqlite3_bind_int(st.get(), 1, country);
    // SQLite sorts text values before blobs whatever their content, so the type bound here has to
    // be the one the keys are stored with.
    sqlite3_bind_blob(st.get(), 2, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    int rc;
    while (listed < limit && Stepped(db.get(), st.get(), &rc)) {
      std::string_view k(static_cast<const char*>(sqlite3_column_blob(st.get(), 1)),
                         static_cast<size_t>(sqlite3_column_bytes(st.get(), 1)));
      // Keys come in sorted order, so the first one that does not begin with the last name ends
      // this country. It is a prefix test: "SMITH" also lists SMITHSON, and the scan stops at
      // SMYTH.
      if (k.compare(0, ulast.size(), ulast) != 0) break;
      // The first name starts at byte 21 of the key, after the last name's field. A mismatch skips
      // the row instead of ending the scan, because first names start over with each longer last
      // name: after SMITH ZOE can come SMITHSON ANN.
      if (!ufirst.empty() && k.substr(21).compare(0, ufirst.size(), ufirst) != 0) continue;
      std::string_view rec(static_cast<const char*>(sqlite3_column_blob(st.get(), 2)),
                           static_cast<size_t>(sqlite3_column_bytes(st.get(), 2)));
      std::fprintf(out, "Position %lld (%s name index)\n%s\n",
                   static_cast<long long>(sqlite3_column_int64(st.get(), 0)),
                   country ? "Canadian" : "US", DescribeRecord(rec, country).c_str());
      ++listed;
    }
  }
  if (listed == 0) {
    std::fprintf(out, "no name %s %s\n", Printable(first).c_str(), Printable(last).c_str());
  }
  return listed > 0 ? 0 : 1;
}

// Returns 1 only if the database does not open or the meta query cannot be prepared. A count that
// fails later loses its line or shows as 0, and the status stays 0.
int RunStats(const std::string& db_path, const std::string& zip_dir, std::FILE* out) {
  ReadDb db = ReadDb::Open(db_path, kStatsTimeLimit);
  if (!db) return 1;
  StmtPtr meta = Prepare(db.get(), "SELECT key, value FROM meta ORDER BY key");
  if (!meta) return 1;
  int rc;
  while (Stepped(db.get(), meta.get(), &rc)) {
    std::fprintf(out, "meta %-10s \"%s\"\n", ColText(meta.get(), 0).c_str(),
                 ColText(meta.get(), 1).c_str());
  }
  static constexpr const char* kCounts[][2] = {
      {"US records", "SELECT count(*) FROM records WHERE country=0"},
      {"Canadian records", "SELECT count(*) FROM records WHERE country=1"},
      {"name index entries", "SELECT count(*) FROM name_index"},
      {"zipcodes", "SELECT count(*) FROM counties"},
      {"zipcodes with county", "SELECT count(*) FROM counties WHERE county<>''"},
      {"new-call links", "SELECT count(*) FROM new_calls"},
      {"old-call links", "SELECT count(*) FROM old_calls"},
      {"EN rows", "SELECT count(*) FROM uls_en"},
      {"HD rows", "SELECT count(*) FROM uls_hd"},
      {"HD rows active", "SELECT count(*) FROM uls_hd WHERE license_status='A'"},
      {"AM rows", "SELECT count(*) FROM uls_am"},
      {"ISED rows", "SELECT count(*) FROM ised"},
      {"county table rows", "SELECT count(*) FROM county_source"},
  };
  for (const auto& c : kCounts) {
    StmtPtr st = Prepare(db.get(), c[1]);
    if (st && sqlite3_step(st.get()) == SQLITE_ROW) {
      std::fprintf(out, "%-22s %lld\n", c[0],
                   static_cast<long long>(sqlite3_column_int64(st.get(), 0)));
    }
  }
  // Tables that older databases lack: counted as none rather than as an error.
  static constexpr const char* kOptionalCounts[][3] = {
      {"country entities", "cty_entities", "SELECT count(*) FROM cty_entities"},
      {"country prefixes", "cty_aliases", "SELECT count(*) FROM cty_aliases WHERE exact=0"},
      {"country callsigns", "cty_aliases", "SELECT count(*) FROM cty_aliases WHERE exact=1"},
      {"zip centroids", "zip_centroids", "SELECT count(*) FROM zip_centroids"},
  };
  for (const auto& c : kOptionalCounts) {
    long long n = 0;
    // Asking sqlite_master first avoids the error that preparing a count on an absent table would
    // print; n then stays 0 and the line still appears.
    if (!Lookup1(db.get(), "SELECT name FROM sqlite_master WHERE type='table' AND name=?", c[1])
             .empty()) {
      StmtPtr st = Prepare(db.get(), c[2]);
      if (st && sqlite3_step(st.get()) == SQLITE_ROW) n = sqlite3_column_int64(st.get(), 0);
    }
    std::fprintf(out, "%-22s %lld\n", c[0], n);
  }
  // What the service reports: function 22's byte, with the data it stands for.
  std::string served_error;
  std::string generation;
  // If the service cannot open the file, generation stays empty, and the zip files below are
  // compared with an empty stamp.
  if (std::unique_ptr<Database> served = Database::Open(db_path, &served_error)) {
    generation = served->generation();
    std::fprintf(out, "%-22s 0x%02X%s%s%s\n", "feature byte", served->features(),
                 served->has_countries() ? ", country of a callsign" : "",
                 served->has_centroids() ? ", grid square of a zipcode" : "",
                 generation.empty() ? "" : ", generation stamp");
  }
  if (!zip_dir.empty()) {
    int files = 0;
    int other_build = 0;  // files whose stamp is not the database's
    long long entries = 0;
    for (int p = 0; p < 100; ++p) {
      int fd = ::open(ZipIndexPath(zip_dir, p).c_str(), O_RDONLY | O_CLOEXEC);
      // Index files that are absent or cannot be opened are passed over and not counted.
      if (fd < 0) continue;
      struct stat st;
      if (::fstat(fd, &st) == 0) {
        ++files;
        off_t size = st.st_size;
        char tail[kZipTrailerSize];
        std::optional<std::string> stamp;
        // A file shorter than the trailer is not read, since its offset would be negative. A short
        // or failed read leaves the stamp unset, like a file without a trailer.
        if (size >= static_cast<off_t>(kZipTrailerSize) &&
            ::pread(fd, tail, sizeof tail, size - static_cast<off_t>(sizeof tail)) ==
                static_cast<ssize_t>(sizeof tail)) {
          stamp = ZipTrailerStamp(std::string_view(tail, sizeof tail));
        }
        // The trailer is not made of entries, so its bytes are taken off before counting, but only
        // when it was recognised.
        if (stamp) size -= static_cast<off_t>(kZipTrailerSize);
        // An unstamped file counts as empty here, so it agrees with a database that has no
        // generation and disagrees with one that has.
        if (stamp.value_or("") != generation) ++other_build;
        // Entries are seven bytes each: 7000 bytes before the trailer make 1000 entries, and a
        // remainder under seven is dropped.
        entries += size / 7;
      }
      ::close(fd);
    }
    std::fprintf(out, "%-22s %d files, %lld entries\n", "zip index", files, entries);
    if (other_build > 0) {
      std::fprintf(out, "%-22s %d of them not of this database's build\n", "", other_build);
    }
  }
  return 0;
}

}  // namespace samapi::import
