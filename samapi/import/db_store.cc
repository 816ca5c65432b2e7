#include "samapi/import/db_store.h"

#include <cstring>
#include <string_view>

#include "samapi/schema.h"

namespace samapi::import {
namespace {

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
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) st_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return st_ != nullptr; }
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
  /// Steps an insert or delete and resets. True on success.
  bool Run() {
    int rc = sqlite3_step(st_);
    sqlite3_reset(st_);
    return rc == SQLITE_DONE;
  }
  bool Row() { return sqlite3_step(st_) == SQLITE_ROW; }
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

void Db::Close() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

bool Db::Fail(std::string* err, const std::string& what) {
  *err = what + ": " + (db_ ? sqlite3_errmsg(db_) : "no database");
  return false;
}

bool Db::Open(const std::string& path, std::string* err) {
  Close();
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) !=
      SQLITE_OK) {
    return Fail(err, path);
  }
  // The file is private until it is renamed into place, so nothing needs a journal.
  return Exec(
      "PRAGMA page_size=8192; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
      "PRAGMA locking_mode=EXCLUSIVE; PRAGMA cache_size=-32768; PRAGMA temp_store=FILE;",
      err);
}

bool Db::OpenReadOnly(const std::string& path, std::string* err) {
  Close();
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    return Fail(err, path);
  }
  return true;
}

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

bool Db::WriteUls(const UlsTables& uls, std::string* err) {
  {
    Stmt st(db_, "INSERT OR REPLACE INTO uls_en VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)");
    if (!st.ok()) return Fail(err, "uls_en");
    const auto& t = uls.en;
    for (const EnRow& r : t.rows) {
      st.Int(1, r.usi).Text(2, t.T(r.call)).Text(3, t.T(r.entity_type)).Text(4, t.T(r.entity_name));
      st.Text(5, t.T(r.first)).Text(6, t.T(r.mi)).Text(7, t.T(r.last)).Text(8, t.T(r.street));
      st.Text(9, t.T(r.city)).Text(10, t.T(r.state)).Text(11, t.T(r.zip)).Text(12, t.T(r.po_box));
      st.Text(13, t.T(r.applicant_type));
      if (!st.Run()) return Fail(err, "uls_en");
    }
  }
  {
    Stmt st(db_, "INSERT OR REPLACE INTO uls_hd VALUES(?,?,?,?,?,?,?)");
    if (!st.ok()) return Fail(err, "uls_hd");
    const auto& t = uls.hd;
    for (const HdRow& r : t.rows) {
      st.Int(1, r.usi).Text(2, t.T(r.call)).Text(3, std::string_view(&r.status, 1));
      st.Int(4, r.grant).Int(5, r.expired).Int(6, r.cancelled).Int(7, r.last_action);
      if (!st.Run()) return Fail(err, "uls_hd");
    }
  }
  {
    Stmt st(db_, "INSERT OR REPLACE INTO uls_am VALUES(?,?,?,?)");
    if (!st.ok()) return Fail(err, "uls_am");
    const auto& t = uls.am;
    for (const AmRow& r : t.rows) {
      std::string_view cls =
          r.operator_class == ' ' ? std::string_view() : std::string_view(&r.operator_class, 1);
      st.Int(1, r.usi).Text(2, t.T(r.call)).Text(3, cls).Text(4, t.T(r.previous_call));
      if (!st.Run()) return Fail(err, "uls_am");
    }
  }
  return true;
}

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

bool Db::WriteCountySource(const CountyTable& table, std::string* err) {
  Stmt st(db_, "INSERT OR REPLACE INTO county_source VALUES(?,?)");
  if (!st.ok()) return Fail(err, "county_source");
  for (const auto& [zip, county] : table) {
    if (!st.Text(1, zip).Text(2, county).Run()) return Fail(err, "county_source");
  }
  return true;
}

bool Db::WriteServed(const BuildResult& built, const std::map<std::string, std::string>& meta,
                     std::string* err) {
  if (!Exec("DROP INDEX IF EXISTS records_by_callsign; DROP INDEX IF EXISTS name_index_by_key;"
            "DELETE FROM meta; DELETE FROM records; DELETE FROM name_index;"
            "DELETE FROM counties; DELETE FROM new_calls; DELETE FROM old_calls;",
            err)) {
    return false;
  }
  {
    Stmt st(db_, "INSERT INTO meta VALUES(?,?)");
    if (!st.ok()) return Fail(err, "meta");
    for (const auto& [k, v] : meta) {
      if (!st.Text(1, k).Text(2, v).Run()) return Fail(err, "meta");
    }
  }
  {
    Stmt st(db_, "INSERT INTO records VALUES(?,?,?,?,?)");
    if (!st.ok()) return Fail(err, "records");
    for (const SamRow& r : built.records) {
      st.Int(1, r.number).Text(2, r.Callsign()).Int(3, r.country).Blob(4, r.Record());
      if (!st.Text(5, r.Zip()).Run()) return Fail(err, "records");
    }
  }
  {
    Stmt st(db_, "INSERT INTO name_index VALUES(?,?,?,?)");
    if (!st.ok()) return Fail(err, "name_index");
    for (int country = 0; country < 2; ++country) {
      int64_t position = 0;
      for (uint32_t i : built.name_order[country]) {
        const SamRow& r = built.records[i];
        st.Int(1, country).Int(2, ++position).Blob(3, r.Key()).Int(4, r.number);
        if (!st.Run()) return Fail(err, "name_index");
      }
    }
  }
  struct PairTable {
    const char* sql;
    const CallPairs* rows;
  };
  for (const PairTable& p :
       {PairTable{"INSERT OR REPLACE INTO counties VALUES(?,?)", &built.counties},
        PairTable{"INSERT OR REPLACE INTO new_calls VALUES(?,?)", &built.new_calls},
        PairTable{"INSERT OR REPLACE INTO old_calls VALUES(?,?)", &built.old_calls}}) {
    Stmt st(db_, p.sql);
    if (!st.ok()) return Fail(err, p.sql);
    for (const auto& [a, b] : *p.rows) {
      if (!st.Text(1, a).Text(2, b).Run()) return Fail(err, p.sql);
    }
  }
  return Exec(kServedIndexes, err);
}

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
    for (int64_t usi : d.usis) {
      if (!st.Int(1, usi).Run()) return Fail(err, d.sql);
    }
  }
  return WriteUls(daily, err);
}

bool Db::LoadUls(UlsTables* uls, std::string* err) {
  {
    Stmt st(db_, "SELECT * FROM uls_en ORDER BY usi");
    if (!st.ok()) return Fail(err, "uls_en");
    auto& t = uls->en;
    while (st.Row()) {
      EnRow r;
      r.usi = st.ColInt(0);
      TextRef* refs[] = {&r.call,  &r.entity_type, &r.entity_name, &r.first,
                         &r.mi,    &r.last,        &r.street,      &r.city,
                         &r.state, &r.zip,         &r.po_box,      &r.applicant_type};
      for (int i = 0; i < 12; ++i) *refs[i] = t.text.Add(st.ColText(i + 1));
      t.rows.push_back(r);
    }
  }
  {
    Stmt st(db_, "SELECT * FROM uls_hd ORDER BY usi");
    if (!st.ok()) return Fail(err, "uls_hd");
    auto& t = uls->hd;
    while (st.Row()) {
      HdRow r;
      r.usi = st.ColInt(0);
      r.call = t.text.Add(st.ColText(1));
      std::string_view s = st.ColText(2);
      r.status = s.empty() ? ' ' : s[0];
      r.grant = static_cast<Ymd>(st.ColInt(3));
      r.expired = static_cast<Ymd>(st.ColInt(4));
      r.cancelled = static_cast<Ymd>(st.ColInt(5));
      r.last_action = static_cast<Ymd>(st.ColInt(6));
      t.rows.push_back(r);
    }
  }
  {
    Stmt st(db_, "SELECT * FROM uls_am ORDER BY usi");
    if (!st.ok()) return Fail(err, "uls_am");
    auto& t = uls->am;
    while (st.Row()) {
      AmRow r;
      r.usi = st.ColInt(0);
      r.call = t.text.Add(st.ColText(1));
      std::string_view c = st.ColText(2);
      r.operator_class = c.empty() ? ' ' : c[0];
      r.previous_call = t.text.Add(st.ColText(3));
      t.rows.push_back(r);
    }
  }
  return true;
}

bool Db::LoadIsed(std::vector<CaRow>* rows, std::string* err) {
  Stmt st(db_, "SELECT * FROM ised ORDER BY callsign");
  if (!st.ok()) return Fail(err, "ised");
  while (st.Row()) {
    CaRow r;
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

bool Db::LoadMeta(std::map<std::string, std::string>* meta, std::string* err) {
  Stmt st(db_, "SELECT key, value FROM meta");
  if (!st.ok()) return Fail(err, "meta");
  while (st.Row()) (*meta)[std::string(st.ColText(0))] = std::string(st.ColText(1));
  return true;
}

}  // namespace samapi::import
