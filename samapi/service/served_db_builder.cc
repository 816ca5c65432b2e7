/*
 * Collects records and side tables in memory, then writes them out as one SQLite database. Add
 * encodes and normalises each record as it arrives, and its place in records_ fixes its record
 * number. Write leaves the collected data unchanged: it fills a temporary file inside one
 * transaction, tables first and indexes last, and renames it to the final path only after the
 * commit. Every insert goes through Statement, which is bound, stepped and reset once per row.
 */
#include "samapi/service/served_db_builder.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "samapi/schema.h"

namespace samapi {
namespace {

// Only the ASCII letters a to z change, by subtracting 32 ('k' 107 becomes 'K' 75); digits, blanks
// and other bytes pass through.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// A prepared statement finalized on every way out.
class Statement {
 public:
  // On a compile error SQLite leaves s_ null, which is what ok() tests.
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return s_ != nullptr; }
  Statement& Text(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so v may be gone before Step
    // runs.
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Blob(int i, const std::string& v) {
    sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Int(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Statement& Real(int i, double v) {
    sqlite3_bind_double(s_, i, v);
    return *this;
  }
  // Resetting straight after the step readies the statement for the next row. Only SQLITE_DONE
  // counts as success, so this suits statements that return no rows. Bindings survive the reset,
  // so each row must bind every parameter again.
  bool Step() {
    int rc = sqlite3_step(s_);
    sqlite3_reset(s_);
    return rc == SQLITE_DONE;
  }

 private:
  sqlite3_stmt* s_ = nullptr;
};

}  // namespace

uint32_t ServedDbBuilder::Add(const SamFields& f) {
  Entry e;
  e.record = EncodeSamRecord(f);
  std::string call = f.callsign.substr(0, kCallsignWidth);
  // Trailing blanks go, inner ones stay: "k1ab  " has its last non-blank at 3, so 4 characters
  // remain and become "K1AB". For an all-blank call npos + 1 wraps to 0 and the result is empty.
  e.callsign = Upper(call.substr(0, call.find_last_not_of(' ') + 1));
  // The names are cut to their record widths first, so the key is built from no more of a name
  // than those widths allow.
  e.key = NameKey(f.last_name.substr(0, kLastNameWidth), f.first_name.substr(0, kFirstNameWidth),
                  f.middle_initial);
  e.zip = f.canadian ? f.zip.substr(0, kPostalWidth) : f.zip.substr(0, kZipWidth);
  e.canadian = f.canadian;
  records_.push_back(std::move(e));
  return static_cast<uint32_t>(records_.size());
}

bool ServedDbBuilder::Write(const std::string& path, std::string* error) const {
  std::string tmp = path + ".building";
  // A file left by an interrupted build would otherwise be opened and added to.
  unlink(tmp.c_str());
  sqlite3* db = nullptr;
  auto fail = [&](const std::string& what) {
    *error = what + ": " + (db ? sqlite3_errmsg(db) : "cannot open");
    sqlite3_close(db);
    unlink(tmp.c_str());
    return false;
  };
  if (sqlite3_open(tmp.c_str(), &db) != SQLITE_OK) return fail(tmp);
  // Without a journal there is no rollback; a failed build is abandoned instead of undone.
  sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  if (sqlite3_exec(db, kServedSchema, nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail("schema");
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return fail("begin");
  {
    // The inner block finalizes these statements before the commit and the close, since
    // sqlite3_close refuses a connection that still has statements.
    Statement meta(db, "INSERT INTO meta(key, value) VALUES(?1, ?2)");
    Statement record(db, "INSERT INTO records(number, callsign, country, record, zip) "
                         "VALUES(?1, ?2, ?3, ?4, ?5)");
    Statement entry(db, "INSERT INTO name_index(country, position, key, number) "
                        "VALUES(?1, ?2, ?3, ?4)");
    Statement county(db, "INSERT OR REPLACE INTO counties(zip, county) VALUES(?1, ?2)");
    Statement new_call(db, "INSERT INTO new_calls(old_call, new_call) VALUES(?1, ?2)");
    Statement old_call(db, "INSERT INTO old_calls(callsign, old_call) VALUES(?1, ?2)");
    if (!meta.ok() || !record.ok() || !entry.ok() || !county.ok() || !new_call.ok() ||
        !old_call.ok())
      return fail("prepare");
    std::map<std::string, std::string> meta_rows = {{"edition", edition},
                                                     {"features", features},
                                                     {"schema", schema},
                                                     {"built", "2026-12-24T00:00:00Z"}};
    // An empty generation leaves the row out altogether instead of storing an empty value.
    if (!generation.empty()) meta_rows["generation"] = generation;
    for (const auto& [k, v] : meta_rows)
      if (!meta.Text(1, k).Text(2, v).Step()) return fail("meta");
    std::map<std::string, std::string> counties;
    for (size_t i = 0; i < records_.size(); ++i) {
      const Entry& e = records_[i];
      if (!record.Int(1, static_cast<int64_t>(i + 1)).Text(2, e.callsign).Int(3, e.canadian)
               .Blob(4, e.record).Text(5, e.zip).Step())
        return fail("records");
      // emplace keeps an existing entry, so a zipcode shared by many US records yields one row.
      if (!e.canadian) counties.emplace(e.zip, "");
    }
    // Names that were set replace the empty ones, and also add zipcodes that no record holds.
    for (const auto& [zip, name] : counties_) counties[zip] = name;
    for (const auto& [zip, name] : counties)
      if (!county.Text(1, zip).Text(2, name).Step()) return fail("counties");
    for (int country = 0; country < 2; ++country) {
      std::vector<size_t> order;
      for (size_t i = 0; i < records_.size(); ++i)
        if (records_[i].canadian == (country == 1)) order.push_back(i);
      // Ties on key fall back to callsign; records equal in both keep the order they were added
      // in.
      std::stable_sort(order.begin(), order.end(), [this](size_t a, size_t b) {
        const Entry &x = records_[a], &y = records_[b];
        return x.key != y.key ? x.key < y.key : x.callsign < y.callsign;
      });
      // Positions restart at 1 for each country, while number refers back to records. If records 2
      // and 5 are the Canadian ones and 5 sorts first, position 1 holds number 5 and position 2
      // holds number 2.
      for (size_t p = 0; p < order.size(); ++p)
        if (!entry.Int(1, country)
                 .Int(2, static_cast<int64_t>(p + 1))
                 .Blob(3, records_[order[p]].key)
                 .Int(4, static_cast<int64_t>(order[p] + 1))
                 .Step())
          return fail("name_index");
    }
    for (const auto& [o, n] : new_calls_)
      if (!new_call.Text(1, o).Text(2, n).Step()) return fail("new_calls");
    for (const auto& [c, o] : old_calls_)
      if (!old_call.Text(1, c).Text(2, o).Step()) return fail("old_calls");
    Statement entity(db, "INSERT INTO cty_entities VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, 0, 0)");
    Statement alias(db,
                    "INSERT OR REPLACE INTO cty_aliases VALUES(?1, ?2, ?3, ?4, ?5, ?6, 0, 0, 0)");
    Statement centroid(db, "INSERT INTO zip_centroids VALUES(?1, ?2, ?3)");
    if (!entity.ok() || !alias.ok() || !centroid.ok()) return fail("prepare");
    std::map<std::pair<std::string, std::string>, int64_t> entities;
    for (const Alias& a : aliases_) {
      const CountryAnswer& c = a.country;
      // The size is read before the insertion, so ids run 1, 2, and so on. A known name and prefix
      // pair returns its earlier id with fresh false. The entity row thus takes its values from
      // the first alias, while each alias row keeps its own continent and zones.
      auto [it, fresh] = entities.try_emplace({c.entity, c.prefix}, entities.size() + 1);
      if (fresh && !entity.Int(1, it->second).Text(2, c.entity).Text(3, c.prefix)
                        .Int(4, c.award_only).Text(5, c.continent).Int(6, c.cq_zone)
                        .Int(7, c.itu_zone).Step())
        return fail("cty_entities");
      if (!alias.Text(1, a.alias).Int(2, a.exact).Int(3, it->second).Text(4, c.continent)
               .Int(5, c.cq_zone).Int(6, c.itu_zone).Step())
        return fail("cty_aliases");
    }
    for (const auto& [zip, where] : centroids_)
      if (!centroid.Text(1, zip).Real(2, where.first).Real(3, where.second).Step())
        return fail("zip_centroids");
  }
  // Building the indexes after the rows saves updating them on every insert.
  if (sqlite3_exec(db, kServedIndexes, nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail("indexes");
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail("commit");
  sqlite3_close(db);
  db = nullptr;
  // The temporary name differs only by its suffix, so both lie in one directory and the rename
  // replaces an older database in a single step.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    *error = "rename " + tmp + ": failed";
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace samapi
