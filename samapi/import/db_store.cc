/*
 * Stores parsed licence, county and country data in an SQLite database and derives from it the
 * tables that are served. The Write methods fill the source tables, ApplyDaily changes them, and
 * BuildServedTables then computes records, name index, counties and call changes; ReadServed and
 * the Load methods bring stored rows back into memory. Everything goes through the one connection
 * db_, so an Open method comes first, and CreateSchema before the first write to a new database. A
 * failing call returns false with the reason in err, and rows written before the failure stay,
 * since nothing here opens a transaction.
 */
#include "samapi/import/db_store.h"

#include <algorithm>
#include <future>
#include <map>
#include <cstring>
#include <string_view>

#include "samapi/import/text_codec.h"
#include "samapi/schema.h"
#include "samapi/service/data_file.h"

namespace samapi::import {
namespace {

// The source rows, kept beside the served tables so that a later run can change some of them and
// derive everything again. The primary keys allow one row per USI, callsign or zipcode, which is
// what the INSERT OR REPLACE statements below rely on.
constexpr const char kPrivateSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS uls_en(usi INTEGER PRIMARY KEY, call_sign TEXT, entity_type TEXT,
  entity_name TEXT, first_name TEXT, mi TEXT, last_name TEXT, street_address TEXT, city TEXT,
  state TEXT, zip_code TEXT, po_box TEXT, applicant_type_code TEXT);
CREATE TABLE IF NOT EXISTS uls_hd(usi INTEGER PRIMARY KEY, call_sign TEXT, license_status TEXT,
  grant_date INTEGER, expired_date INTEGER, cancellation_date INTEGER, last_action_date INTEGER);
CREATE TABLE IF NOT EXISTS uls_am(usi INTEGER PRIMARY KEY, call_sign TEXT, operator_class TEXT,
  previous_call_sign TEXT);
CREATE TABLE IF NOT EXISTS ised(callsign TEXT PRIMARY KEY, first_name TEXT, surname TEXT,
  address_line TEXT, city TEXT, prov_cd TEXT, postal_code TEXT, quals TEXT, club_name TEXT,
  club_name_2 TEXT, club_address TEXT, club_city TEXT, club_prov_cd TEXT,
  club_postal_code TEXT) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS county_source(zip TEXT PRIMARY KEY, county TEXT NOT NULL) WITHOUT ROWID;
)sql";

// A prepared statement that finalizes itself.
class Stmt {
 public:
  // A statement that does not compile leaves st_ null, so callers test ok() before they bind.
  // SQLite's message stays on the connection for Fail to pick up.
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) st_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return st_ != nullptr; }
  // SQLITE_STATIC means SQLite keeps the pointer and makes no copy: the bytes must stay alive and
  // unchanged until Run has stepped the statement. A view whose data pointer is null binds SQL
  // NULL, not an empty text.
  Stmt& Text(int i, std::string_view s) {
    sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
    return *this;
  }
  Stmt& Blob(int i, std::string_view s) {
    sqlite3_bind_blob(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
    return *this;
  }
  Stmt& Int(int i, int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  Stmt& Real(int i, double v) {
    sqlite3_bind_double(st_, i, v);
    return *this;
  }
  /// Steps an insert or delete and resets. True on success.
  bool Run() {
    int rc = sqlite3_step(st_);
    // The reset makes the statement ready for the next row but keeps its bindings, so a parameter
    // that is not bound again would repeat the previous row's value.
    sqlite3_reset(st_);
    return rc == SQLITE_DONE;
  }
  // False both at the end of the rows and on an error; Step returns the code itself for loops that
  // tell the two apart.
  bool Row() { return sqlite3_step(st_) == SQLITE_ROW; }
  int Step() { return sqlite3_step(st_); }
  std::string_view ColBlob(int i) {
    const void* p = sqlite3_column_blob(st_, i);
    return p ? std::string_view(static_cast<const char*>(p),
                                static_cast<size_t>(sqlite3_column_bytes(st_, i)))
             : std::string_view();
  }
  // The view points into SQLite's own memory and ends with the next step, reset or finalize, so
  // callers copy what they keep. The text is fetched before its length because fetching may
  // convert the value and change the byte count. NULL comes back as an empty view.
  std::string_view ColText(int i) {
    const unsigned char* p = sqlite3_column_text(st_, i);
    return p ? std::string_view(reinterpret_cast<const char*>(p),
                                static_cast<size_t>(sqlite3_column_bytes(st_, i)))
             : std::string_view();
  }
  int64_t ColInt(int i) { return sqlite3_column_int64(st_, i); }

 private:
  sqlite3_stmt* st_ = nullptr;
};

}  // namespace

Db::~Db() { Close(); }

// Clearing db_ makes a second call harmless; the Open methods and the destructor both start here,
// so one object can be opened again and again.
void Db::Close() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

// Returns false so that callers can return its result directly. The message is that of the
// connection's latest failed call, so use it before any other SQLite call.
bool Db::Fail(std::string* err, const std::string& what) {
  *err = what + ": " + (db_ ? sqlite3_errmsg(db_) : "no database");
  return false;
}

// Without SQLITE_OPEN_CREATE the file must already exist, and SQLITE_OPEN_NOFOLLOW refuses a
// symbolic link. SQLITE_OPEN_NOMUTEX leaves out the connection's lock, so just one thread at a
// time may use db_.
bool Db::Open(const std::string& path, std::string* err) {
  Close();
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                      nullptr) !=
      SQLITE_OK) {
    return Fail(err, path);
  }
  // An update works on a copy of the served file: data, not code. (Defensive mode
  // would refuse the journal mode below; RunUpdate checks the copy's schema.)
  sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  // With triggers and views off, a write changes no more than its own statement names, whatever
  // else the file's schema holds.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  // The file is private until it is renamed into place, so nothing needs a journal.
  return Exec(
      "PRAGMA page_size=8192; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
      "PRAGMA locking_mode=EXCLUSIVE; PRAGMA cache_size=-32768; PRAGMA temp_store=FILE;",
      err);
}

// The new database has no tables at all, so CreateSchema must run before any of the Write methods.
bool Db::OpenMemory(std::string* err) {
  Close();
  if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    return Fail(err, ":memory:");
  }
  return true;
}

bool Db::OpenReadOnly(const std::string& path, std::string* err) {
  Close();
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    return Fail(err, path);
  }
  TreatAsData(db_);
  // An empty string from SchemaProblem means the schema is acceptable. When it is not, the
  // connection stays open until the next Close.
  if (std::string problem = SchemaProblem(); !problem.empty()) {
    *err = path + ": " + problem;
    return false;
  }
  return true;
}

std::string Db::SchemaProblem() const { return samapi::SchemaProblem(db_); }

// Runs the statements of `sql` in order and stops at the first that fails; those ahead of it have
// taken effect. SQLite allocates the message, so it is copied into `err` and then freed.
bool Db::Exec(const char* sql, std::string* err) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    *err = std::string("sqlite: ") + (msg ? msg : "error");
    sqlite3_free(msg);
    return false;
  }
  return true;
}

bool Db::CreateSchema(std::string* err) {
  return Exec(kServedSchema, err) && Exec(kPrivateSchema, err);
}

// The order matters little to the tables, which do not refer to each other, but the first failure
// ends the call and leaves the later tables as they were.
bool Db::WriteUls(const UlsTables& uls, std::string* err) {
  return WriteEn(uls.en, err) && WriteHd(uls.hd, err) && WriteAm(uls.am, err);
}

bool Db::WriteEn(const Table<EnRow>& t, std::string* err) {
  // Rows of one USI keep the licensee row (entity type L) when there is one, else
  // the last one written: what SettleEn keeps, for rows that arrive unsettled. A
  // licensee row simply replaces; only the rare other rows need the conditional
  // upsert, which costs more.
  Stmt replace(db_, "INSERT OR REPLACE INTO uls_en VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)");
  // Example for one USI: after an L row, another row meets the WHERE clause, which is false, and
  // changes nothing; after a row of another type it overwrites every column. IS NOT also holds
  // when the stored type is NULL, where <> would give NULL and keep the old row.
  Stmt other(db_,
             "INSERT INTO uls_en VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(usi) DO UPDATE SET "
             "call_sign=excluded.call_sign, entity_type=excluded.entity_type, "
             "entity_name=excluded.entity_name, first_name=excluded.first_name, mi=excluded.mi, "
             "last_name=excluded.last_name, street_address=excluded.street_address, "
             "city=excluded.city, state=excluded.state, zip_code=excluded.zip_code, "
             "po_box=excluded.po_box, applicant_type_code=excluded.applicant_type_code "
             "WHERE uls_en.entity_type IS NOT 'L'");
  if (!replace.ok() || !other.ok()) return Fail(err, "uls_en");
  for (const EnRow& r : t.rows) {
    Stmt& st = t.T(r.entity_type) == "L" ? replace : other;
    st.Int(1, r.usi).Text(2, t.T(r.call)).Text(3, t.T(r.entity_type)).Text(4, t.T(r.entity_name));
    st.Text(5, t.T(r.first)).Text(6, t.T(r.mi)).Text(7, t.T(r.last)).Text(8, t.T(r.street));
    st.Text(9, t.T(r.city)).Text(10, t.T(r.state)).Text(11, t.T(r.zip)).Text(12, t.T(r.po_box));
    st.Text(13, t.T(r.applicant_type));
    if (!st.Run()) return Fail(err, "uls_en");
  }
  return true;
}

// HD and AM keep the last row of a USI.
bool Db::WriteHd(const Table<HdRow>& t, std::string* err) {
  Stmt st(db_, "INSERT OR REPLACE INTO uls_hd VALUES(?,?,?,?,?,?,?)");
  if (!st.ok()) return Fail(err, "uls_hd");
  for (const HdRow& r : t.rows) {
    // The status is bound as one byte inside the row itself, which is a reference into t.rows and
    // so outlives the step.
    st.Int(1, r.usi).Text(2, t.T(r.call)).Text(3, std::string_view(&r.status, 1));
    st.Int(4, r.grant).Int(5, r.expired).Int(6, r.cancelled).Int(7, r.last_action);
    if (!st.Run()) return Fail(err, "uls_hd");
  }
  return true;
}

bool Db::WriteAm(const Table<AmRow>& t, std::string* err) {
  Stmt st(db_, "INSERT OR REPLACE INTO uls_am VALUES(?,?,?,?)");
  if (!st.ok()) return Fail(err, "uls_am");
  for (const AmRow& r : t.rows) {
    // A blank class becomes a view without data and is stored as NULL. BuildServedTables reads
    // that back as empty text and makes it a blank again.
    std::string_view cls =
        r.operator_class == ' ' ? std::string_view() : std::string_view(&r.operator_class, 1);
    st.Int(1, r.usi).Text(2, t.T(r.call)).Text(3, cls).Text(4, t.T(r.previous_call));
    if (!st.Run()) return Fail(err, "uls_am");
  }
  return true;
}

// Adds to what the table holds: a callsign that is already there gets the new row, the others
// stay.
bool Db::WriteIsed(const std::vector<CaRow>& rows, std::string* err) {
  Stmt st(db_, "INSERT OR REPLACE INTO ised VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  if (!st.ok()) return Fail(err, "ised");
  for (const CaRow& r : rows) {
    st.Text(1, r.callsign).Text(2, r.first_name).Text(3, r.surname).Text(4, r.address);
    st.Text(5, r.city).Text(6, r.province).Text(7, r.postal_code).Text(8, r.quals);
    st.Text(9, r.club_name).Text(10, r.club_name_2).Text(11, r.club_address);
    st.Text(12, r.club_city).Text(13, r.club_province).Text(14, r.club_postal_code);
    if (!st.Run()) return Fail(err, "ised");
  }
  return true;
}

// Merges like WriteIsed, so zipcodes that `table` does not mention keep their county.
bool Db::WriteCountySource(const CountyTable& table, std::string* err) {
  Stmt st(db_, "INSERT OR REPLACE INTO county_source VALUES(?,?)");
  if (!st.ok()) return Fail(err, "county_source");
  for (const auto& [zip, county] : table) {
    if (!st.Text(1, zip).Text(2, county).Run()) return Fail(err, "county_source");
  }
  return true;
}

// Replaces both tables whole. Aliases refer to entities by number, and a new file may number them
// differently, so old rows of either table cannot stay beside new ones.
bool Db::WriteCty(const CtyTable& table, std::string* err) {
  if (!Exec("DELETE FROM cty_aliases; DELETE FROM cty_entities;", err)) return false;
  Stmt entity(db_, "INSERT INTO cty_entities VALUES(?,?,?,?,?,?,?,?,?,?)");
  Stmt alias(db_, "INSERT INTO cty_aliases VALUES(?,?,?,?,?,?,?,?,?)");
  if (!entity.ok() || !alias.ok()) return Fail(err, "cty tables");
  // Entity ids count from 1 in file order.
  for (size_t i = 0; i < table.entities.size(); ++i) {
    const CtyEntity& e = table.entities[i];
    const CtyValues& v = e.values;
    entity.Int(1, static_cast<int64_t>(i + 1)).Text(2, e.name).Text(3, e.prefix);
    entity.Int(4, e.award_only).Text(5, v.continent).Int(6, v.cq_zone).Int(7, v.itu_zone);
    entity.Real(8, v.latitude).Real(9, v.longitude).Real(10, v.utc_offset);
    if (!entity.Run()) return Fail(err, "cty_entities");
  }
  for (const CtyAlias& a : table.aliases) {
    const CtyValues& v = a.values;
    // The alias holds an index from 0 and the table an id from 1: index 0 is stored as entity 1.
    alias.Text(1, a.alias).Int(2, a.exact).Int(3, static_cast<int64_t>(a.entity + 1));
    alias.Text(4, v.continent).Int(5, v.cq_zone).Int(6, v.itu_zone);
    alias.Real(7, v.latitude).Real(8, v.longitude).Real(9, v.utc_offset);
    if (!alias.Run()) return Fail(err, "cty_aliases");
  }
  return true;
}

bool Db::WriteCentroids(const CentroidTable& table, std::string* err) {
  if (!Exec("DELETE FROM zip_centroids", err)) return false;
  Stmt st(db_, "INSERT INTO zip_centroids VALUES(?,?,?)");
  if (!st.ok()) return Fail(err, "zip_centroids");
  for (const auto& [zip, c] : table) {
    if (!st.Text(1, zip).Real(2, c.latitude).Real(3, c.longitude).Run()) {
      return Fail(err, "zip_centroids");
    }
  }
  return true;
}

// Drops every stored key before it writes, so a caller that wants to change one value must pass
// the others too, for instance as LoadMeta returned them.
bool Db::WriteMeta(const std::map<std::string, std::string>& meta, std::string* err) {
  if (!Exec("DELETE FROM meta", err)) return false;
  Stmt st(db_, "INSERT INTO meta VALUES(?,?)");
  if (!st.ok()) return Fail(err, "meta");
  for (const auto& [k, v] : meta) {
    if (!st.Text(1, k).Text(2, v).Run()) return Fail(err, "meta");
  }
  return true;
}

namespace {

// The active licences with their EN and AM columns, in record order: by callsign,
// then USI.
constexpr const char kActiveLicences[] = R"sql(
SELECT h.call_sign, h.grant_date, h.expired_date, e.usi IS NOT NULL, e.entity_name,
       e.first_name, e.mi, e.last_name, e.street_address, e.city, e.state, e.zip_code,
       e.po_box, e.applicant_type_code, a.operator_class
FROM uls_hd h LEFT JOIN uls_en e ON e.usi = h.usi LEFT JOIN uls_am a ON a.usi = h.usi
WHERE h.license_status = 'A'
ORDER BY h.call_sign, h.usi
)sql";

// The AM rows that name a previous callsign, with their HD row's callsign, status
// and grant date when there is one.
constexpr const char kPreviousCalls[] = R"sql(
SELECT a.usi, a.previous_call_sign, a.call_sign, h.usi IS NOT NULL, h.call_sign,
       h.license_status, h.grant_date
FROM uls_am a LEFT JOIN uls_hd h ON h.usi = a.usi
WHERE a.previous_call_sign <> ''
)sql";

// One candidate for the other end of a call change, with what decides between several candidates
// for the same callsign. Equal grant dates fall back to the higher USI, so the result does not
// depend on the order in which rows arrive.
struct CallChoice {
  std::string call;
  bool active = false;
  Ymd grant = 0;
  int64_t usi = 0;
  // The most recently granted licence.
  bool Newer(const CallChoice& o) const { return grant != o.grant ? grant > o.grant : usi > o.usi; }
  // An active licence first, then the most recently granted.
  bool Beats(const CallChoice& o) const {
    if (active != o.active) return active;
    return Newer(o);
  }
};

// The callsigns of the active licences, sorted, packed in one string.
class CallSet {
 public:
  // `call` must not sort before the last one added.
  void AddInOrder(std::string_view call) {
    // Two active licences with the same callsign arrive next to each other, so comparing with the
    // last entry is enough to keep the set free of duplicates.
    if (!starts_.empty() && Get(starts_.size() - 1) == call) return;
    starts_.push_back(static_cast<uint32_t>(text_.size()));
    text_.append(call);
  }
  // Binary search over the half-open range lo to hi. It needs the byte order in which the entries
  // were added, which is also how SQLite sorts text by default.
  bool Contains(std::string_view call) const {
    size_t lo = 0, hi = starts_.size();
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      std::string_view m = Get(mid);
      if (m == call) return true;
      if (m < call) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return false;
  }

 private:
  // An entry ends where the next one starts, and the last one at the end of the text. With AA1 and
  // K1AB added, text_ is AA1K1AB and starts_ is 0, 3, so entry 0 has 3 bytes and entry 1 has 4.
  std::string_view Get(size_t i) const {
    size_t end = i + 1 < starts_.size() ? starts_[i + 1] : text_.size();
    return std::string_view(text_).substr(starts_[i], end - starts_[i]);
  }
  std::string text_;
  std::vector<uint32_t> starts_;
};

template <size_t N>
void PutText(std::array<char, N>& dst, std::string_view s) {
  // Cuts to N - 1 bytes so that the closing zero always fits; bytes after that zero keep what they
  // held.
  s = s.substr(0, N - 1);
  std::memcpy(dst.data(), s.data(), s.size());
  dst[s.size()] = '\0';
}

}  // namespace

// Rebuilds the served record tables from nothing. It reads the uls_ tables, which must be filled
// before, but takes the Canadian rows and the counties from its arguments, not from ised or
// county_source. Records come first because their numbers and callsigns feed all the later steps:
// the name index, the zip index and the check for callsigns in use. The helper threads touch
// memory only; every SQLite call stays on the calling thread.
bool Db::BuildServedTables(const std::vector<CaRow>& ca, const CountyTable& counties, Ymd today,
                           ServedSummary* out, std::string* err) {
  *out = ServedSummary();
  // The indexes go first, so that the many inserts below need not keep them up to date;
  // kServedIndexes runs at the very end.
  if (!Exec("DROP INDEX IF EXISTS records_by_callsign; DROP INDEX IF EXISTS records_by_zip;"
            "DROP INDEX IF EXISTS name_index_by_key;"
            "DELETE FROM records; DELETE FROM name_index; DELETE FROM counties;"
            "DELETE FROM new_calls; DELETE FROM old_calls;",
            err)) {
    return false;
  }
  {
    // The latest grant, cancellation or action date up to today.
    Stmt st(db_,
            "SELECT coalesce(max(max(iif(grant_date <= ?1, grant_date, 0),"
            " iif(cancellation_date <= ?1, cancellation_date, 0),"
            " iif(last_action_date <= ?1, last_action_date, 0))), 0) FROM uls_hd");
    // The inner max compares the three dates of one row, the outer one all rows. A date after
    // today, or a NULL, counts as 0, and coalesce gives 0 for an empty table. An aggregate query
    // returns a row even then, so having none is an error.
    if (!st.ok() || !st.Int(1, today).Row()) return Fail(err, "data date");
    out->data_date = static_cast<Ymd>(st.ColInt(0));
  }
  // The records, US ones first, each country in callsign order. The name keys and
  // zipcodes are kept, a few dozen bytes a record, to be sorted here: cheaper than
  // a round trip through a scratch table.
  struct NameKeyEntry {
    std::array<char, 35> key;
    uint32_t number;
  };
  struct ZipEntry {
    std::array<char, 8> zip;
    uint32_t number;
  };
  std::vector<NameKeyEntry> keys;
  std::vector<ZipEntry> zips;
  CallSet active_calls;
  {
    Stmt rec(db_, "INSERT INTO records VALUES(?,?,?,?,?)");
    if (!rec.ok()) return Fail(err, "records");
    // Numbers run from 1 without gaps across both countries, so a number alone tells the country
    // later on, and ReadServed can use number - 1 as an index.
    uint32_t number = 0;
    SamRow row;
    auto add = [&](uint8_t country) {
      row.number = ++number;
      row.country = country;
      keys.push_back({row.key, row.number});
      // Canadian records and records without a zipcode take no part in the counties or the zip
      // index.
      if (country == 0 && row.zip[0] != '\0') zips.push_back({row.zip, row.number});
      rec.Int(1, row.number).Text(2, row.Callsign()).Int(3, country).Blob(4, row.Record());
      return rec.Text(5, row.Zip()).Run();
    };
    Stmt us(db_, kActiveLicences);
    if (!us.ok()) return Fail(err, "active licences");
    // SQLite delivers the rows on this thread and takes the records on it; a second
    // thread builds the records of one batch while the next batch is read.
    struct Pending {
      std::string text[11];  // callsign, then the EN columns of UsLicence
      Ymd grant, expired;
      bool has_en;
      char operator_class;
    };
    constexpr size_t kBatch = 4096;
    // Two buffers take turns: while one is filled from SQLite, the other is turned into records.
    // Pending owns its texts because column views do not survive the next step.
    std::vector<Pending> pending[2] = {std::vector<Pending>(kBatch), std::vector<Pending>(kBatch)};
    std::vector<SamRow> built[2] = {std::vector<SamRow>(kBatch), std::vector<SamRow>(kBatch)};
    size_t filled[2] = {0, 0};
    auto build = [&](int b) {
      for (size_t i = 0; i < filled[b]; ++i) {
        const Pending& p = pending[b][i];
        UsLicence h;
        h.call = p.text[0];
        // The order must be that of columns 4 to 13 of kActiveLicences, which the reading loop
        // puts into text[1] to text[10]. The views point into pending[b], so that buffer may not
        // be refilled while build runs on it.
        std::string_view* en[] = {&h.entity_name, &h.first, &h.mi,  &h.last,   &h.street,
                                  &h.city,        &h.state, &h.zip, &h.po_box, &h.applicant_type};
        for (int j = 0; j < 10; ++j) *en[j] = p.text[1 + j];
        h.grant = p.grant;
        h.expired = p.expired;
        h.has_en = p.has_en;
        h.operator_class = p.operator_class;
        // The buffers are used again for later batches, so each record is cleared before it is
        // built.
        built[b][i] = SamRow();
        BuildUsRecord(h, &built[b][i]);
      }
    };
    // Stores the built batch `b`: its records, and its callsigns (in order) for the
    // call changes to look up.
    auto store = [&](int b) {
      for (size_t i = 0; i < filled[b]; ++i) {
        active_calls.AddInOrder(pending[b][i].text[0]);
        row = built[b][i];
        if (!add(0)) return false;
      }
      return true;
    };
    int rc = SQLITE_ROW;
    // Declared after the buffers: if an exception leaves this block, the future's destructor waits
    // for the task before the buffers are destroyed.
    std::future<void> building;
    int b = 0;
    // With 5000 licences, the first pass reads 4096 rows into buffer 0 and starts building them.
    // The second reads 904 into buffer 1, stores buffer 0 and starts on buffer 1. The third reads
    // nothing, stores buffer 1 and ends. Batches are thus stored in the order read, which the
    // numbering and AddInOrder need.
    for (;;) {
      filled[b] = 0;
      // The order of the tests matters. After SQLITE_DONE no further step is taken, as it could
      // start the query over, and a full buffer stops the loop before a row is fetched that would
      // have no place.
      while (rc == SQLITE_ROW && filled[b] < kBatch && (rc = us.Step()) == SQLITE_ROW) {
        Pending& p = pending[b][filled[b]++];
        for (int j = 0; j < 11; ++j) {
          // Maps 0 to column 0, the callsign, and 1 to 10 to columns 4 to 13; columns 1 to 3 and
          // 14 are read separately below.
          std::string_view v = us.ColText(j == 0 ? 0 : 3 + j);
          p.text[j].assign(v.data(), v.size());
        }
        p.grant = static_cast<Ymd>(us.ColInt(1));
        p.expired = static_cast<Ymd>(us.ColInt(2));
        p.has_en = us.ColInt(3) != 0;
        std::string_view cls = us.ColText(14);
        p.operator_class = cls.empty() ? ' ' : cls[0];
        if (!p.has_en) ++out->active_without_en;
      }
      if (building.valid()) {
        // Waits for the other buffer and passes on any exception its task threw. Just after this
        // may the buffer be stored and later refilled.
        building.get();
        if (!store(1 - b)) return Fail(err, "records");
      }
      // On a read error no new task is started; the check after the loop reports it.
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) break;
      if (filled[b] == 0) break;
      building = std::async(std::launch::async, build, b);
      b = 1 - b;
    }
    if (rc != SQLITE_DONE) return Fail(err, "active licences");
    out->us_records = number;
    std::vector<const CaRow*> ca_sorted;
    for (const CaRow& c : ca) ca_sorted.push_back(&c);
    // Sorts pointers, since `ca` is const and its rows are large. The stable sort leaves rows of
    // the same callsign in the order they were given.
    std::stable_sort(ca_sorted.begin(), ca_sorted.end(),
                     [](const CaRow* a, const CaRow* b) { return a->callsign < b->callsign; });
    for (const CaRow* c : ca_sorted) {
      row = SamRow();
      BuildCaRecord(*c, &row);
      if (!add(1)) return Fail(err, "records");
    }
    out->ca_records = number - out->us_records;
  }
  // The name keys sort on another thread while the zipcodes and call changes are
  // done here. Numbers follow callsign order within a country, and the US numbers
  // come first, so the name index order of (country, key, callsign, number) is that
  // of (country, key, number).
  const auto us_count = static_cast<uint32_t>(out->us_records);
  // From here until keys_sorted.get() the vector `keys` belongs to the other thread. On an early
  // return the future's destructor waits for the sort, and `keys`, declared earlier, is still
  // there.
  std::future<void> keys_sorted = std::async(std::launch::async, [&keys, us_count] {
    std::sort(keys.begin(), keys.end(), [us_count](const NameKeyEntry& a, const NameKeyEntry& b) {
      bool ca = a.number > us_count, cb = b.number > us_count;
      // False is US and true is Canadian, so when the two differ, a comes first exactly when b is
      // the Canadian one.
      if (ca != cb) return cb;
      int c = std::memcmp(a.key.data(), b.key.data(), a.key.size());
      return c != 0 ? c < 0 : a.number < b.number;
    });
  });
  {
    // Counties for every zipcode a US record holds; zip index entries by zip, number.
    std::sort(zips.begin(), zips.end(), [](const ZipEntry& a, const ZipEntry& b) {
      int c = std::strcmp(a.zip.data(), b.zip.data());
      return c != 0 ? c < 0 : a.number < b.number;
    });
    Stmt st(db_, "INSERT INTO counties VALUES(?,?)");
    if (!st.ok()) return Fail(err, "counties");
    // One slot for each value of the first two zip digits, 00 to 99; a slot without entries stays
    // an empty string.
    out->zip_index.assign(100, std::string());
    std::string last;
    for (size_t i = 0; i < zips.size(); ++i) {
      std::string_view zip = zips[i].zip.data();
      const uint32_t number = zips[i].number;
      // The list is sorted by zipcode, so a new value shows up once. It gets its row even when no
      // county is known, with an empty name, and just the named ones count towards county_names.
      if (i == 0 || zip != last) {
        last.assign(zip);
        auto it = counties.find(last);
        // Folded again for a county table that a build before plain ASCII stored.
        const std::string county = it == counties.end() ? std::string() : FoldToAscii(it->second);
        st.Text(1, last).Text(2, county);
        if (!st.Run()) return Fail(err, "counties");
        ++out->counties;
        if (!county.empty()) ++out->county_names;
      }
      // Other forms have a county row by now but no place in the index, and the number conversions
      // below need five digits.
      if (zip.size() != 5 || !AllDigits(zip)) continue;
      int last3 = std::stoi(last.substr(2));
      std::string& file = out->zip_index[static_cast<size_t>(std::stoi(last.substr(0, 2)))];
      // Example: zipcode 02139 and record 70000 go to slot 2 as the bytes 8B 00 7C 70 11 01 00,
      // that is 139 low byte first, the marker, then 70000 (hexadecimal 11170) low byte first.
      char e[7] = {static_cast<char>(last3 & 0xFF),
                   static_cast<char>(last3 >> 8),
                   '|',
                   static_cast<char>(number & 0xFF),
                   static_cast<char>((number >> 8) & 0xFF),
                   static_cast<char>((number >> 16) & 0xFF),
                   static_cast<char>((number >> 24) & 0xFF)};
      file.append(e, 7);
    }
  }
  {
    // Call changes, from licences of any status that name a previous callsign; a
    // previous callsign that is active again belongs to its new holder, and so does
    // the callsign of a lapsed licence when an active licence holds it again: the
    // link is then a past holder's.
    std::map<std::string, CallChoice> new_call, old_call;
    Stmt st(db_, kPreviousCalls);
    if (!st.ok()) return Fail(err, "call changes");
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) {
      const int64_t usi = st.ColInt(0);
      std::string_view prev = st.ColText(1);
      const bool has_hd = st.ColInt(3) != 0;
      // The callsign in the HD row takes precedence over the one in the AM row, which serves when
      // there is no HD row. Such a licence counts as not active and, with grant date 0, as older
      // than any dated one.
      std::string_view call = has_hd ? st.ColText(4) : st.ColText(2);
      const bool active = has_hd && st.ColText(5) == "A";
      if (prev.empty() || call.empty() || prev == call || active_calls.Contains(prev)) continue;
      // Because of this test, the candidates for one callsign in old_call are either all active or
      // all inactive.
      if (!active && active_calls.Contains(call)) continue;
      const Ymd grant = has_hd ? static_cast<Ymd>(st.ColInt(6)) : 0;
      CallChoice c{std::string(call), active, grant, usi};
      CallChoice p{std::string(prev), active, grant, usi};
      // A licence for B that names A as its previous callsign gives new_call[A] = B and
      // old_call[B] = A. If a licence for C granted later names A too, new_call[A] becomes C,
      // while old_call[B] and old_call[C] both say A.
      auto [it, fresh] = new_call.try_emplace(std::string(prev), c);
      if (!fresh && c.Newer(it->second)) it->second = c;
      auto [jt, fresh2] = old_call.try_emplace(std::string(call), p);
      if (!fresh2 && p.Beats(jt->second)) jt->second = p;
    }
    if (rc != SQLITE_DONE) return Fail(err, "call changes");
    Stmt add_new(db_, "INSERT INTO new_calls VALUES(?,?)");
    Stmt add_old(db_, "INSERT INTO old_calls VALUES(?,?)");
    if (!add_new.ok() || !add_old.ok()) return Fail(err, "call changes");
    for (const auto& [k, v] : new_call) {
      if (!add_new.Text(1, k).Text(2, v.call).Run()) return Fail(err, "new_calls");
    }
    for (const auto& [k, v] : old_call) {
      if (!add_old.Text(1, k).Text(2, v.call).Run()) return Fail(err, "old_calls");
    }
    out->new_calls = static_cast<int64_t>(new_call.size());
  }
  // The sort must be finished before the loop below reads the keys.
  keys_sorted.get();
  {
    // Name index positions per country.
    Stmt st(db_, "INSERT INTO name_index VALUES(?,?,?,?)");
    if (!st.ok()) return Fail(err, "name_index");
    int64_t position[2] = {0, 0};
    for (const NameKeyEntry& k : keys) {
      const int country = k.number > us_count ? 1 : 0;
      // Positions count from 1 in each country on their own: with US numbers up to 3, record 4 is
      // Canadian and the first of its country gets position 1 again.
      st.Int(1, country).Int(2, ++position[country]);
      st.Blob(3, std::string_view(k.key.data(), k.key.size())).Int(4, k.number);
      if (!st.Run()) return Fail(err, "name_index");
    }
    // Assigning a new vector gives the memory back before the indexes are built; clear() would
    // keep it reserved.
    keys = std::vector<NameKeyEntry>();
  }
  return Exec(kServedIndexes, err);
}

// Appends to `built`, which should come in empty: the name index part finds a record by its place
// in the vector.
bool Db::ReadServed(BuildResult* built, std::string* err) {
  {
    Stmt st(db_, "SELECT number, callsign, country, record, zip FROM records ORDER BY number");
    if (!st.ok()) return Fail(err, "records");
    while (st.Row()) {
      SamRow r;
      r.number = static_cast<uint32_t>(st.ColInt(0));
      PutText(r.callsign, st.ColText(1));
      r.country = static_cast<uint8_t>(st.ColInt(2));
      std::string_view rec = st.ColBlob(3);
      // Copies no more than either side holds; a shorter blob leaves the rest of the record as
      // SamRow made it.
      std::memcpy(r.record.data(), rec.data(), std::min(rec.size(), r.record.size()));
      PutText(r.zip, st.ColText(4));
      built->records.push_back(r);
    }
  }
  {
    Stmt st(db_, "SELECT country, key, number FROM name_index ORDER BY country, position");
    if (!st.ok()) return Fail(err, "name_index");
    while (st.Row()) {
      const auto i = static_cast<uint32_t>(st.ColInt(2) - 1);
      std::string_view key = st.ColBlob(1);
      // Record number n sits at index n - 1 because the numbers run from 1 without gaps. With
      // at(), a number beyond the records throws instead of reading past the vector.
      SamRow& r = built->records.at(i);
      std::memcpy(r.key.data(), key.data(), std::min(key.size(), r.key.size()));
      built->name_order[st.ColInt(0) != 0].push_back(i);
    }
  }
  struct PairTable {
    const char* sql;
    CallPairs* rows;
  };
  for (const PairTable& p :
       {PairTable{"SELECT * FROM counties ORDER BY zip", &built->counties},
        PairTable{"SELECT * FROM new_calls ORDER BY old_call", &built->new_calls},
        PairTable{"SELECT * FROM old_calls ORDER BY callsign", &built->old_calls}}) {
    Stmt st(db_, p.sql);
    if (!st.ok()) return Fail(err, p.sql);
    while (st.Row()) p.rows->emplace_back(st.ColText(0), st.ColText(1));
  }
  return true;
}

// Removes the stored rows of each USI in the day's data, then writes the new ones. Without the
// deletion WriteEn would let a stored licensee row win over a newer row of another type. Each
// table loses just the USIs that its own daily rows name, so a USI that appears in HD alone keeps
// its EN and AM rows.
bool Db::ApplyDaily(const UlsTables& daily, std::string* err) {
  struct Del {
    const char* sql;
    std::vector<int64_t> usis;
  };
  std::vector<Del> dels(3);
  dels[0].sql = "DELETE FROM uls_en WHERE usi=?";
  dels[1].sql = "DELETE FROM uls_hd WHERE usi=?";
  dels[2].sql = "DELETE FROM uls_am WHERE usi=?";
  for (const auto& r : daily.en.rows) dels[0].usis.push_back(r.usi);
  for (const auto& r : daily.hd.rows) dels[1].usis.push_back(r.usi);
  for (const auto& r : daily.am.rows) dels[2].usis.push_back(r.usi);
  for (const Del& d : dels) {
    Stmt st(db_, d.sql);
    if (!st.ok()) return Fail(err, d.sql);
    // A USI listed twice is harmless: deleting no row still counts as success.
    for (int64_t usi : d.usis) {
      if (!st.Int(1, usi).Run()) return Fail(err, d.sql);
    }
  }
  return WriteUls(daily, err);
}

bool Db::LoadIsed(std::vector<CaRow>* rows, std::string* err) {
  Stmt st(db_, "SELECT * FROM ised ORDER BY callsign");
  if (!st.ok()) return Fail(err, "ised");
  while (st.Row()) {
    CaRow r;
    // SELECT * returns the columns in the order of the table definition, so this list must follow
    // the ised table in kPrivateSchema column by column.
    std::string* cols[] = {&r.callsign,      &r.first_name,      &r.surname,      &r.address,
                           &r.city,          &r.province,        &r.postal_code,  &r.quals,
                           &r.club_name,     &r.club_name_2,     &r.club_address, &r.club_city,
                           &r.club_province, &r.club_postal_code};
    for (int i = 0; i < 14; ++i) cols[i]->assign(st.ColText(i));
    rows->push_back(std::move(r));
  }
  return true;
}

bool Db::LoadCountySource(CountyTable* table, std::string* err) {
  Stmt st(db_, "SELECT zip, county FROM county_source");
  if (!st.ok()) return Fail(err, "county_source");
  while (st.Row()) table->emplace(std::string(st.ColText(0)), std::string(st.ColText(1)));
  return true;
}

bool Db::CountRecords(int64_t* count, std::string* err) {
  Stmt st(db_, "SELECT count(*) FROM records");
  if (!st.ok() || !st.Row()) return Fail(err, "records");
  *count = st.ColInt(0);
  return true;
}

bool Db::CountRows(const char* table, int64_t* count, std::string* err) {
  // SQLite cannot bind a table name as a parameter, so `table` goes into the SQL text as it
  // stands: pass fixed names of this schema.
  Stmt st(db_, (std::string("SELECT count(*) FROM ") + table).c_str());
  if (!st.ok() || !st.Row()) return Fail(err, table);
  *count = st.ColInt(0);
  return true;
}

bool Db::CountKept(int64_t* canadian_records, int64_t* county_names, std::string* err) {
  Stmt ca(db_, "SELECT count(*) FROM records WHERE country=1");
  if (!ca.ok() || !ca.Row()) return Fail(err, "records");
  *canadian_records = ca.ColInt(0);
  // Rows with an empty county are zipcodes for which BuildServedTables found no name, so they are
  // left out of the count.
  Stmt names(db_, "SELECT count(*) FROM counties WHERE county<>''");
  if (!names.ok() || !names.Row()) return Fail(err, "counties");
  *county_names = names.ColInt(0);
  return true;
}

// Adds to `meta`: a key it already holds takes the stored value, other keys stay.
bool Db::LoadMeta(std::map<std::string, std::string>* meta, std::string* err) {
  Stmt st(db_, "SELECT key, value FROM meta");
  if (!st.ok()) return Fail(err, "meta");
  while (st.Row()) (*meta)[std::string(st.ColText(0))] = std::string(st.ColText(1));
  return true;
}

}  // namespace samapi::import
