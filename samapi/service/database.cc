#include "samapi/service/database.h"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>

#include "samapi/generation.h"
#include "samapi/sam_record.h"
#include "samapi/schema.h"
#include "samapi/service/data_file.h"
#include "samapi/service/mapping_guard.h"

namespace samapi {
namespace {

// Index i of this table prepares Statement i.
constexpr const char* kSql[] = {
    "SELECT record FROM records WHERE callsign = ?1 ORDER BY number LIMIT 1",
    "SELECT record FROM records WHERE number = ?1",
    "SELECT position FROM name_index WHERE country = ?1 AND key >= ?2"
    " ORDER BY key, position LIMIT 1",
    "SELECT coalesce(max(position), 0) FROM name_index WHERE country = ?1",
    "SELECT r.record FROM name_index AS n JOIN records AS r ON r.number = n.number"
    " WHERE n.country = ?1 AND n.position = ?2",
    "SELECT county FROM counties WHERE zip = ?1",
    "SELECT new_call FROM new_calls WHERE old_call = ?1",
    "SELECT old_call FROM old_calls WHERE callsign = ?1",
    "SELECT number, record FROM records WHERE zip = ?1 AND country = 0 AND number > ?2"
    " ORDER BY number LIMIT ?3",
    "SELECT e.name, e.prefix, a.continent, a.cq_zone, a.itu_zone, e.award_only"
    " FROM cty_aliases AS a JOIN cty_entities AS e ON e.id = a.entity"
    " WHERE a.alias = ?1 AND a.exact = ?2",
    "SELECT latitude, longitude FROM zip_centroids WHERE zip = ?1",
};

// The longest value each statement may answer: a record is kRecordSize bytes, the
// other answers are short texts. Anything longer is not of samdb's making.
constexpr size_t kLongestText = 255;
constexpr size_t kLongest[] = {kRecordSize,  kRecordSize,  0,           0,
                               kRecordSize,  kLongestText, kLongestText, kLongestText,
                               kRecordSize,  0,            0};
static_assert(std::size(kLongest) == std::size(kSql));

// Pages read through a mapping cost no copy into SQLite's cache; they are the page
// cache's, which a small board reclaims under pressure, so resident memory stays
// bounded. A file renamed over this one leaves the mapping on the old file; one cut
// in place is what Unchanged() and the mapping guard are for.
constexpr const char kMmapPragma[] = "PRAGMA mmap_size=1073741824";

// Resets a statement and its bindings whichever way the lookup leaves.
class StatementScope {
 public:
  explicit StatementScope(sqlite3_stmt* s) : s_(s) {}
  // Bindings outlive a reset, so both calls are needed. Without the reset, the next bind on a
  // statement that has returned a row fails with SQLITE_MISUSE.
  ~StatementScope() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  StatementScope(const StatementScope&) = delete;
  StatementScope& operator=(const StatementScope&) = delete;

 private:
  sqlite3_stmt* s_;
};

// The length is passed because a string_view need not end in a zero byte. SQLITE_TRANSIENT makes
// SQLite copy the text, so the caller's buffer may go away before the step.
void BindText(sqlite3_stmt* s, int index, std::string_view text) {
  sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// "uid 1001 (bob)": the account a refusal by the file system concerns.
std::string ThisAccount() {
  const uid_t uid = ::geteuid();
  std::string who = "uid " + std::to_string(uid);
  if (const passwd* pw = ::getpwuid(uid); pw && pw->pw_name)
    who += std::string(" (") + pw->pw_name + ")";
  return who;
}

}  // namespace

std::string OpenFailureText(int error_number) {
  switch (error_number) {
    case ENOENT:
      return "no such file (the database is missing: samdb import builds it)";
    case EACCES:
      return "permission denied: this account, " + ThisAccount() + ", may not read it";
    case ENOTDIR:
      return "a part of the path is not a directory";
    default:
      return std::strerror(error_number);
  }
}

std::unique_ptr<Database> Database::Open(const std::string& path, std::string* error) {
  // samdb's replacement is a rename of a whole file: one that falls between our own
  // open and SQLite's leaves the new file in place, which the next try opens.
  constexpr int kTries = 5;
  for (int attempt = 1;; ++attempt) {
    bool replaced = false;
    std::unique_ptr<Database> db = OpenOnce(path, error, &replaced);
    // The cause may quote the file's own text: a log or terminal shows it.
    if (!db) *error = Printable(*error);
    if (db || !replaced || attempt == kTries) return db;
  }
}

std::unique_ptr<Database> Database::OpenOnce(const std::string& path, std::string* error,
                                             bool* replaced) {
  GuardDatabaseMappings();
  auto db = std::make_unique<Database>(OpenKey());
  db->faults_seen_ = GuardedMappingFaults();
  if (!db->OpenOwnDescriptor(path, error)) return nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db->db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    *error = path + ": " + (db->db_ ? sqlite3_errmsg(db->db_) : sqlite3_errstr(rc));
    return nullptr;
  }
  // SQLite opened the file that the path named after our own open: when the path
  // still names ours, both are one file (a rename in between shows here).
  struct stat now, ours;
  if (::stat(path.c_str(), &now) != 0 || ::fstat(db->fd_, &ours) != 0 ||
      now.st_dev != ours.st_dev || now.st_ino != ours.st_ino) {
    *error = path + ": replaced while it was being opened";
    *replaced = true;
    return nullptr;
  }
  // Whoever can write the file must not be able to run code in a reader or hang it.
  TreatAsData(db->db_);
  db->time_limit_ = std::make_unique<QueryTimeLimit>(db->db_, kQueryTimeLimit);
  // A writer updating the file in place holds its lock only briefly; wait for it
  // rather than answer "not found".
  sqlite3_busy_timeout(db->db_, 2000);
  // samdb never changes a served file in place (it renames a new one over it), so
  // the read lock is taken once and kept instead of twice per call.
  sqlite3_exec(db->db_, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr);
  sqlite3_exec(db->db_, kMmapPragma, nullptr, nullptr, nullptr);
  if (std::string problem = SchemaProblem(db->db_); !problem.empty()) {
    *error = path + ": " + problem;
    return nullptr;
  }
  if (!db->LoadMeta(error) || !db->Prepare(error)) {
    *error = path + ": " + *error;
    return nullptr;
  }
  if (!db->Unchanged()) {
    *error = path + ": changed in place while it was being opened";
    return nullptr;
  }
  return db;
}

bool Database::OpenOwnDescriptor(const std::string& path, std::string* error) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    *error = path + ": " + OpenFailureText(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *error = path + ": a directory, not the database file";
    return false;
  }
  opened_ = StateOf(st);
  // A file that is still being written (a copy over the path in progress) is shorter
  // than its header says: its pages past the end would read as zeros.
  unsigned char h[100];
  if (::pread(fd_, h, sizeof h, 0) == static_cast<ssize_t>(sizeof h) &&
      std::memcmp(h, "SQLite format 3", 16) == 0) {
    auto be32 = [&h](int at) {
      return uint32_t{h[at]} << 24 | uint32_t{h[at + 1]} << 16 | uint32_t{h[at + 2]} << 8 |
             uint32_t{h[at + 3]};
    };
    const uint32_t page_size = h[16] == 0 && h[17] == 1 ? 65536 : (uint32_t{h[16]} << 8 | h[17]);
    const uint32_t pages = be32(28);
    // The page count is the header's own only when written with the change counter.
    if (be32(92) == be32(24) && static_cast<uint64_t>(pages) * page_size >
                                    static_cast<uint64_t>(st.st_size)) {
      *error = path + ": incomplete (" + std::to_string(st.st_size) + " of " +
               std::to_string(static_cast<uint64_t>(pages) * page_size) +
               " bytes; still being written?)";
      return false;
    }
  }
  return true;
}

// The change time is left out: a rename over the path (samdb's replacement) changes
// the old file's link count and so its change time, not its content.
Database::FileState Database::StateOf(const struct stat& st) {
  return {st.st_size, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

bool Database::Unchanged() {
  if (changed_in_place_) return false;
  // A page past the end of a cut file read as zeros (mapping_guard.h) counts as a
  // change whatever the file looks like now; so does one of another database of this
  // process, which errs on the side of no answer.
  struct stat st;
  if (GuardedMappingFaults() != faults_seen_ || ::fstat(fd_, &st) != 0 ||
      StateOf(st) != opened_) {
    changed_in_place_ = true;
  }
  return !changed_in_place_;
}

Database::Database(OpenKey) {}

Database::~Database() {
  for (sqlite3_stmt* s : statements_) sqlite3_finalize(s);
  time_limit_.reset();  // it holds hooks of the connection
  sqlite3_close(db_);
  if (fd_ >= 0) ::close(fd_);
}

bool Database::LoadMeta(std::string* error) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT key, value FROM meta", -1, &s, nullptr) != SQLITE_OK) {
    *error = std::string("not a Calldesk database (") + sqlite3_errmsg(db_) + ")";
    return false;
  }
  std::string schema;
  bool have_features = false;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    auto text = [s](int col) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
      return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, col))) : "";
    };
    std::string key = text(0), value = text(1);
    if (key == "schema") {
      schema = value;
    } else if (key == "edition") {
      edition_ = value.substr(0, 9);
      edition_.resize(9, ' ');
    } else if (key == "generation") {
      if (IsGenerationStamp(value)) generation_ = value;
    } else if (key == "features") {
      unsigned v = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (ec == std::errc() && v <= 255) {
        features_ = static_cast<uint8_t>(v);
        have_features = true;
      }
    }
  }
  std::string step_error = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db_);
  sqlite3_finalize(s);
  if (!step_error.empty()) {
    *error = "cannot read meta (" + step_error + ")";
    return false;
  }
  if (schema != std::to_string(kSchemaVersion)) {
    *error = "schema version \"" + Printable(schema.substr(0, 40)) + "\", expected " +
             std::to_string(kSchemaVersion);
    return false;
  }
  if (!have_features) features_ = kFeatureByte;
  return true;
}

bool Database::Prepare(std::string* error) {
  for (int i = 0; i < kRequiredStatements; ++i) {
    if (sqlite3_prepare_v3(db_, kSql[i], -1, SQLITE_PREPARE_PERSISTENT, &statements_[i],
                           nullptr) != SQLITE_OK) {
      *error = std::string("missing served tables (") + sqlite3_errmsg(db_) + ")";
      return false;
    }
  }
  sqlite3_stmt* t = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT typeof(key) FROM name_index LIMIT 1", -1, &t, nullptr) ==
      SQLITE_OK) {
    if (sqlite3_step(t) == SQLITE_ROW)
      keys_as_text_ = std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(t, 0))) ==
                      "text";
  }
  sqlite3_finalize(t);
  for (Country c : {Country::kUs, Country::kCanada}) {
    sqlite3_stmt* s = statements_[kNameCount];
    StatementScope scope(s);
    sqlite3_bind_int(s, 1, static_cast<int>(c));
    if (sqlite3_step(s) != SQLITE_ROW) {
      *error = std::string("cannot read the name index (") + sqlite3_errmsg(db_) + ")";
      return false;
    }
    auto n = static_cast<uint32_t>(sqlite3_column_int64(s, 0));
    (c == Country::kUs ? us_records_ : ca_records_) = n;
  }
  // Databases built before the country prefixes and zip centroids, or without their
  // files, lack them; they answer everything else as before.
  PrepareIfFilled(kCountryAlias, "cty_aliases");
  PrepareIfFilled(kCentroid, "zip_centroids");
  features_ =
      static_cast<uint8_t>(features_ & ~(kFeatureCountry | kFeatureGrid | kFeatureGeneration));
  if (has_countries()) features_ |= kFeatureCountry;
  if (has_centroids()) features_ |= kFeatureGrid;
  if (!generation_.empty()) features_ |= kFeatureGeneration;
  return true;
}

void Database::PrepareIfFilled(Statement which, const char* table) {
  sqlite3_stmt* probe = nullptr;
  const std::string sql = std::string("SELECT 1 FROM ") + table + " LIMIT 1";
  // A missing table fails the prepare and an empty one fails the step; both leave the slot null,
  // which has_countries and has_centroids read as no data.
  const bool filled = sqlite3_prepare_v2(db_, sql.c_str(), -1, &probe, nullptr) == SQLITE_OK &&
                      sqlite3_step(probe) == SQLITE_ROW;
  sqlite3_finalize(probe);
  if (!filled) return;
  if (sqlite3_prepare_v3(db_, kSql[which], -1, SQLITE_PREPARE_PERSISTENT, &statements_[which],
                         nullptr) != SQLITE_OK) {
    statements_[which] = nullptr;  // a table of another shape: no such data
  }
}

std::optional<std::string> Database::FirstColumn(Statement which) {
  sqlite3_stmt* s = statements_[which];
  int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) {
    // The size first: a value of another making is refused, not copied.
    auto n = static_cast<size_t>(sqlite3_column_bytes(s, 0));
    if (n > kLongest[which]) {
      error_ = "a value of " + std::to_string(n) + " bytes, longer than " +
               std::to_string(kLongest[which]) + ", in \"" + kSql[which] + "\"";
      return std::nullopt;
    }
    const void* p = sqlite3_column_blob(s, 0);
    return p ? std::string(static_cast<const char*>(p), n) : std::string();
  }
  if (rc != SQLITE_DONE) NoteError(kSql[which]);
  return std::nullopt;
}

void Database::NoteError(const char* what) {
  error_ = Printable(sqlite3_errmsg(db_));
  if (time_limit_ && time_limit_->expired())
    error_ += " (ran longer than " + std::to_string(kQueryTimeLimit.count()) + " ms)";
  error_ += std::string(" in \"") + what + "\"";
}

std::string Database::TakeError() {
  std::string e;
  e.swap(error_);
  return e;
}

std::optional<std::string> Database::RecordByCallsign(std::string_view callsign) {
  sqlite3_stmt* s = statements_[kByCallsign];
  StatementScope scope(s);
  BindText(s, 1, callsign);
  return FirstColumn(kByCallsign);
}

std::optional<std::string> Database::RecordByNumber(uint32_t number) {
  sqlite3_stmt* s = statements_[kByNumber];
  StatementScope scope(s);
  sqlite3_bind_int64(s, 1, number);
  return FirstColumn(kByNumber);
}

uint32_t Database::NamePosition(Country country, std::string_view key) {
  sqlite3_stmt* s = statements_[kNamePosition];
  StatementScope scope(s);
  sqlite3_bind_int(s, 1, static_cast<int>(country));
  // Keys compare bytewise (memcmp, then length) as blobs and as binary-collated text;
  // the bound key must be of the stored type, since a blob sorts after every text.
  if (keys_as_text_)
    BindText(s, 2, key);
  else
    sqlite3_bind_blob(s, 2, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) return static_cast<uint32_t>(sqlite3_column_int64(s, 0));
  if (rc != SQLITE_DONE) NoteError(kSql[kNamePosition]);
  // No row means that every key of this country is below the given one: with 3 entries the answer
  // is 4, with none it is 1. A failed read gives the same number and shows only through TakeError.
  return record_count(country) + 1;
}

std::optional<std::string> Database::RecordAtPosition(Country country, uint32_t position) {
  sqlite3_stmt* s = statements_[kAtPosition];
  StatementScope scope(s);
  sqlite3_bind_int(s, 1, static_cast<int>(country));
  sqlite3_bind_int64(s, 2, position);
  return FirstColumn(kAtPosition);
}

std::optional<std::string> Database::County(std::string_view zip5) {
  sqlite3_stmt* s = statements_[kCounty];
  StatementScope scope(s);
  BindText(s, 1, zip5);
  return FirstColumn(kCounty);
}

std::optional<std::string> Database::NewCall(std::string_view old_call) {
  sqlite3_stmt* s = statements_[kNewCall];
  StatementScope scope(s);
  BindText(s, 1, old_call);
  return FirstColumn(kNewCall);
}

std::optional<std::string> Database::OldCall(std::string_view callsign) {
  sqlite3_stmt* s = statements_[kOldCall];
  StatementScope scope(s);
  BindText(s, 1, callsign);
  return FirstColumn(kOldCall);
}

std::optional<CountryAnswer> Database::CountryOf(std::string_view callsign) {
  sqlite3_stmt* s = statements_[kCountryAlias];
  if (s == nullptr || callsign.empty() || callsign.size() > kCountryCallsignWidth) {
    return std::nullopt;
  }
  for (char c : callsign) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/')) return std::nullopt;
  }
  auto look = [this, s](std::string_view alias, bool exact) -> std::optional<CountryAnswer> {
    StatementScope scope(s);
    BindText(s, 1, alias);
    sqlite3_bind_int(s, 2, exact ? 1 : 0);
    int rc = sqlite3_step(s);
    if (rc != SQLITE_ROW) {
      if (rc != SQLITE_DONE) NoteError(kSql[kCountryAlias]);
      return std::nullopt;
    }
    auto text = [s](int col) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
      return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, col))) : "";
    };
    CountryAnswer c;
    c.entity = text(0);
    c.prefix = text(1);
    c.continent = text(2);
    c.cq_zone = sqlite3_column_int(s, 3);
    c.itu_zone = sqlite3_column_int(s, 4);
    c.award_only = sqlite3_column_int(s, 5) != 0;
    return c;
  };
  // The whole callsign as an exact alias, then its prefixes from the longest: a
  // dozen indexed look-ups at most, cheaper than any scan.
  if (auto c = look(callsign, true)) return c;
  // For "K1ABC" with only the prefix alias "K" stored, the exact look-up misses, then K1ABC, K1AB,
  // K1A and K1 miss, and K matches on the sixth look-up.
  for (size_t n = callsign.size(); n > 0; --n) {
    if (auto c = look(callsign.substr(0, n), false)) return c;
  }
  return std::nullopt;
}

std::vector<std::pair<uint32_t, std::string>> Database::RecordsOfZip(std::string_view zip5,
                                                                   uint32_t after,
                                                                   int limit) {
  std::vector<std::pair<uint32_t, std::string>> out;
  sqlite3_stmt* s = statements_[kByZip];
  StatementScope scope(s);
  BindText(s, 1, zip5);
  sqlite3_bind_int64(s, 2, after);
  sqlite3_bind_int(s, 3, limit);
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    // The size first: a record of another making is refused, not copied.
    auto n = static_cast<size_t>(sqlite3_column_bytes(s, 1));
    if (n > kLongest[kByZip]) {
      error_ = "a value of " + std::to_string(n) + " bytes, longer than " +
               std::to_string(kLongest[kByZip]) + ", in \"" + kSql[kByZip] + "\"";
      return {};
    }
    const void* p = sqlite3_column_blob(s, 1);
    out.emplace_back(static_cast<uint32_t>(sqlite3_column_int64(s, 0)),
                     p ? std::string(static_cast<const char*>(p), n) : std::string());
  }
  if (rc != SQLITE_DONE) NoteError(kSql[kByZip]);
  return out;
}

std::optional<Database::Centroid> Database::ZipCentroid(std::string_view zip5) {
  sqlite3_stmt* s = statements_[kCentroid];
  if (s == nullptr) return std::nullopt;
  StatementScope scope(s);
  BindText(s, 1, zip5);
  int rc = sqlite3_step(s);
  if (rc != SQLITE_ROW) {
    if (rc != SQLITE_DONE) NoteError(kSql[kCentroid]);
    return std::nullopt;
  }
  return Centroid{sqlite3_column_double(s, 0), sqlite3_column_double(s, 1)};
}

}  // namespace samapi
