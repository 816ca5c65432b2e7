// The SQLite side of `samdb`: the served tables of samapi/schema.h and the private
// tables that keep the licence rows for later daily updates.
//
// Private tables (read by `samdb` only):
//   uls_en(usi INTEGER PRIMARY KEY, call_sign, entity_type, entity_name, first_name,
//          mi, last_name, street_address, city, state, zip_code, po_box,
//          applicant_type_code)
//   uls_hd(usi INTEGER PRIMARY KEY, call_sign, license_status, grant_date,
//          expired_date, cancellation_date, last_action_date)   dates as yyyymmdd
//   uls_am(usi INTEGER PRIMARY KEY, call_sign, operator_class, previous_call_sign)
//   ised(callsign PRIMARY KEY, ... the ISED columns ...)
//   county_source(zip PRIMARY KEY, county)   the imported ZIP-to-county table
//   meta keys "data_date" (yyyymmdd) beside the served ones.
// A Db is used from one thread at a time.
#ifndef CALLDESK_SAMAPI_IMPORT_DB_STORE_H_
#define CALLDESK_SAMAPI_IMPORT_DB_STORE_H_

#include <sqlite3.h>

#include <map>
#include <string>
#include <vector>

#include "samapi/import/cty_parse.h"
#include "samapi/import/licence_rows.h"
#include "samapi/import/sam_build.h"

namespace samapi::import {

/// What BuildServedTables built, beside the tables.
struct ServedSummary {
  int64_t us_records = 0, ca_records = 0;
  int64_t active_without_en = 0;  ///< active licences built without a name row
  int64_t new_calls = 0, counties = 0;
  int64_t county_names = 0;  ///< of the counties rows, those that name a county
  Ymd data_date = 0;                   ///< latest grant, cancellation or action date
  std::vector<std::string> zip_index;  ///< 100 files' content, ZI.00 .. ZI.99
};

class Db {
 public:
  Db() = default;
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  /// Opens the existing file `path` (a FileSet's temporary file) for a bulk build:
  /// no journal, no syncing. A symbolic link anywhere in `path` is refused, and no
  /// file is created.
  bool Open(const std::string& path, std::string* err);
  /// Opens `path` read-only, as data (samapi/service/data_file.h): a file not of
  /// samdb's shape is refused.
  bool OpenReadOnly(const std::string& path, std::string* err);
  /// Opens a new in-memory database.
  bool OpenMemory(std::string* err);
  /// Why the open file is not of samdb's shape (samapi/service/data_file.h), or "".
  std::string SchemaProblem() const;
  void Close();
  sqlite3* handle() const { return db_; }

  /// Runs `sql` (several statements allowed).
  bool Exec(const char* sql, std::string* err);

  /// Creates the served and the private tables.
  bool CreateSchema(std::string* err);
  /// Writes licence rows; rows of a USI already stored replace it as ReadEn, ReadHd
  /// and ReadAm settle them, so rows may come in unsettled batches in file order.
  bool WriteUls(const UlsTables& uls, std::string* err);
  bool WriteEn(const Table<EnRow>& rows, std::string* err);
  bool WriteHd(const Table<HdRow>& rows, std::string* err);
  bool WriteAm(const Table<AmRow>& rows, std::string* err);
  bool WriteIsed(const std::vector<CaRow>& rows, std::string* err);
  bool WriteCountySource(const CountyTable& table, std::string* err);
  /// Replaces the country prefix table (cty_entities, cty_aliases) with `table`.
  bool WriteCty(const CtyTable& table, std::string* err);
  /// Replaces the zip centroids with `table`.
  bool WriteCentroids(const CentroidTable& table, std::string* err);
  /// Replaces the meta rows.
  bool WriteMeta(const std::map<std::string, std::string>& meta, std::string* err);
  /// Empties the served tables and builds them from the stored licence rows, `ca`
  /// and `counties`, then indexes them. SQLite joins and sorts (through its bounded
  /// cache and temporary files); held here are a batch of records being built and,
  /// per record, its name key and zip code for the sorts done here.
  bool BuildServedTables(const std::vector<CaRow>& ca, const CountyTable& counties, Ymd today,
                         ServedSummary* out, std::string* err);
  /// Reads the served tables back into `built` (records, name order, pairs).
  bool ReadServed(BuildResult* built, std::string* err);

  /// For each FCC table: deletes every row of a USI that `daily` holds, then inserts
  /// the daily rows.
  bool ApplyDaily(const UlsTables& daily, std::string* err);

  bool LoadIsed(std::vector<CaRow>* rows, std::string* err);
  bool LoadCountySource(CountyTable* table, std::string* err);
  bool LoadMeta(std::map<std::string, std::string>* meta, std::string* err);
  /// The number of served records.
  bool CountRecords(int64_t* count, std::string* err);
  /// The number of rows of table `table` (a name of this file's schema).
  bool CountRows(const char* table, int64_t* count, std::string* err);
  /// What the served tables hold that an import may lose: the Canadian records and
  /// the zipcodes that name a county.
  bool CountKept(int64_t* canadian_records, int64_t* county_names, std::string* err);

 private:
  bool Fail(std::string* err, const std::string& what);
  sqlite3* db_ = nullptr;
};

}  // namespace samapi::import

#endif  // CALLDESK_SAMAPI_IMPORT_DB_STORE_H_
