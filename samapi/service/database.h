// The served licence database, opened read-only: one SQLite file that `samdb` built
// (tables in samapi/schema.h), with a prepared statement per lookup.
// Not thread-safe: one Database belongs to one thread (the service loop).
#ifndef CALLDESK_SAMAPI_SERVICE_DATABASE_H_
#define CALLDESK_SAMAPI_SERVICE_DATABASE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "samapi/sam_record.h"

struct sqlite3;
struct sqlite3_stmt;

namespace samapi {

class QueryTimeLimit;

/// Which name index a search walks (request byte 3 of functions 6 and 7).
enum class Country : int { kUs = 0, kCanada = 1 };

/// Why a file could not be opened or looked up, in the sysop's terms ("no such file
/// (the database is missing: ...)", "permission denied: this account, ... may not
/// read it").
std::string OpenFailureText(int error_number);

class Database {
  struct OpenKey {  // only Open() makes one
    explicit OpenKey() = default;
  };

 public:
  /// Opens `path` read-only and checks that it holds the served tables of this schema
  /// version. Returns null and sets `*error` when it cannot be served.
  static std::unique_ptr<Database> Open(const std::string& path, std::string* error);
  /// Whether the file opened is still as it was then: same length and modification
  /// time (one fstat). samdb replaces the database by renaming a new file over it,
  /// which leaves the open file as it was; a sysop's `cp` over it rewrites it in place,
  /// and then pages read before and after the change would mix two databases. Once
  /// false, false for good: answers must not come from this file any more.
  bool Unchanged();
  bool changed_in_place() const { return changed_in_place_; }
  ~Database();
  /// Use Open().
  explicit Database(OpenKey);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  /// The 122-byte record whose callsign is `callsign` (upper case, US or Canadian).
  std::optional<std::string> RecordByCallsign(std::string_view callsign);
  /// The record numbered `number`.
  std::optional<std::string> RecordByNumber(uint32_t number);
  /// The position of the first name-index entry whose key is not below `key`
  /// (bytewise); one past the last entry when every key is below it.
  uint32_t NamePosition(Country country, std::string_view key);
  /// The record at name-index position `position` (1 = first).
  std::optional<std::string> RecordAtPosition(Country country, uint32_t position);
  /// The county of a zipcode that some record holds ("" when no table names it).
  std::optional<std::string> County(std::string_view zip5);
  /// The callsign that replaced `old_call`.
  std::optional<std::string> NewCall(std::string_view old_call);
  /// The former callsign of `callsign`.
  std::optional<std::string> OldCall(std::string_view callsign);
  /// Up to `limit` US records of zipcode `zip5` numbered above `after`, by number
  /// (the order of the zip index files), with their numbers.
  std::vector<std::pair<uint32_t, std::string>> RecordsOfZip(std::string_view zip5,
                                                             uint32_t after, int limit);
  /// The country of `callsign` (upper case) by the cty_aliases table: the alias
  /// that is the whole callsign exactly, else the longest prefix alias that begins
  /// it ("/" is an ordinary character: DL/K1ABC is taken by DL, K1ABC/P by K). None
  /// when the database has no such table, nothing matches, or the callsign is
  /// empty, longer than kCountryCallsignWidth or holds other than A-Z, 0-9 and "/".
  std::optional<CountryAnswer> CountryOf(std::string_view callsign);
  /// The centre of a zipcode's area, latitude north and longitude east positive.
  struct Centroid {
    double latitude = 0;
    double longitude = 0;
  };
  std::optional<Centroid> ZipCentroid(std::string_view zip5);

  /// Nine characters naming the data's date (blanks when the build set none).
  const std::string& edition() const { return edition_; }
  /// The build's generation stamp (samapi/generation.h); empty for a database built
  /// before the stamps.
  const std::string& generation() const { return generation_; }
  /// The feature byte: the stored one's licence bits, with kFeatureCountry,
  /// kFeatureGrid and kFeatureGeneration set exactly when this database holds
  /// country prefixes, zip centroids and a generation stamp.
  uint8_t features() const { return features_; }
  bool has_countries() const { return statements_[kCountryAlias] != nullptr; }
  bool has_centroids() const { return statements_[kCentroid] != nullptr; }
  uint32_t record_count(Country country) const {
    return country == Country::kUs ? us_records_ : ca_records_;
  }
  /// Last lookup error text since the previous call ("" when none), for the log.
  std::string TakeError();

 private:
  enum Statement {
    kByCallsign,
    kByNumber,
    kNamePosition,
    kNameCount,
    kAtPosition,
    kCounty,
    kNewCall,
    kOldCall,
    kByZip,
    kCountryAlias,  // these two only when the database holds that data
    kCentroid,
    kStatementCount
  };
  static constexpr int kRequiredStatements = kCountryAlias;
  bool Prepare(std::string* error);
  /// Prepares statement `s` when `table` exists and holds a row; else leaves it null.
  void PrepareIfFilled(Statement s, const char* table);
  bool LoadMeta(std::string* error);
  /// Runs statement `s` (bound already); returns column 0 of the first row as text.
  std::optional<std::string> FirstColumn(Statement s);
  void NoteError(const char* what);

  /// What Unchanged() compares: the file as it was opened.
  struct FileState {
    off_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const FileState&) const = default;
  };
  static FileState StateOf(const struct stat& st);
  /// Opens fd_ on the file at `path` and records its state.
  bool OpenOwnDescriptor(const std::string& path, std::string* error);
  /// One try of Open(); `replaced` tells a rename over the path during the try.
  static std::unique_ptr<Database> OpenOnce(const std::string& path, std::string* error,
                                            bool* replaced);

  sqlite3* db_ = nullptr;
  std::unique_ptr<QueryTimeLimit> time_limit_;
  sqlite3_stmt* statements_[kStatementCount] = {};
  int fd_ = -1;  // the same file as SQLite's, for Unchanged()
  FileState opened_;
  uint64_t faults_seen_ = 0;  // GuardedMappingFaults() at the open
  bool changed_in_place_ = false;
  std::string edition_ = std::string(9, ' ');
  std::string generation_;
  uint8_t features_ = 0;
  uint32_t us_records_ = 0;
  uint32_t ca_records_ = 0;
  bool keys_as_text_ = false;  // a builder that stored the keys as text
  std::string error_;
};

}  // namespace samapi

#endif  // CALLDESK_SAMAPI_SERVICE_DATABASE_H_
