// The SQLite database that `samdb` builds and `samapid` serves. `samdb` owns every
// table; `samapid` reads only the served tables below and never writes.
//
// Served tables:
//   meta(key, value)            "edition": 9-character edition text (function 3);
//                               "features": the licence data's feature byte as
//                               decimal (function 22); the service adds
//                               kFeatureCountry and kFeatureGrid itself when the
//                               tables below hold that data;
//                               "built": ISO time of the build; "schema": kSchemaVersion.
//   records(number, callsign, country, record, zip)
//                               one SAM record per active licence; number is the record
//                               number (function 5, ZI.nn entries); country 0 = US,
//                               1 = Canada; record = 122 bytes (samapi/sam_record.h);
//                               callsign upper case.
//   name_index(country, position, key, number)
//                               positions 1, 2, ... per country, in (key, callsign)
//                               order; key = samapi::NameKey (35 bytes).
//   counties(zip, county)       one row for every zipcode some US record holds; county
//                               is "" when no ZIP-to-county table names it.
//   new_calls(old_call, new_call)  function 23.
//   old_calls(callsign, old_call)  function 24.
//   cty_entities(id, name, prefix, award_only, continent, cq_zone, itu_zone, latitude,
//                longitude, utc_offset)
//                               the countries of cty.dat (function 25), id = order in
//                               the file from 1; prefix = the primary prefix without
//                               "*", award_only = 1 when it had one; longitude EAST
//                               positive (cty.dat writes west positive).
//   cty_aliases(alias, exact, entity, continent, cq_zone, itu_zone, latitude,
//               longitude, utc_offset)
//                               every prefix (exact 0) and whole callsign ("=CALL",
//                               exact 1) of an entity, upper case, with the values
//                               that hold for it: the entity's, or the alias's own
//                               overrides. An exact callsign beats every prefix; of
//                               the prefixes the longest that begins the callsign.
//   zip_centroids(zip, latitude, longitude)
//                               the centre of each zipcode's area (GeoNames), east
//                               positive (function 26 turns it into a grid square).
// The cty_* tables and zip_centroids came after schema 1's first databases: one
// without them (or with them empty) simply has no such data.
#ifndef CALLDESK_SAMAPI_SCHEMA_H_
#define CALLDESK_SAMAPI_SCHEMA_H_

namespace samapi {

inline constexpr int kSchemaVersion = 1;

inline constexpr const char kServedSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS records(
  number INTEGER PRIMARY KEY,
  callsign TEXT NOT NULL,
  country INTEGER NOT NULL,
  record BLOB NOT NULL,
  zip TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS name_index(
  country INTEGER NOT NULL,
  position INTEGER NOT NULL,
  key BLOB NOT NULL,
  number INTEGER NOT NULL,
  PRIMARY KEY(country, position)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS counties(zip TEXT PRIMARY KEY, county TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS new_calls(old_call TEXT PRIMARY KEY, new_call TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS old_calls(callsign TEXT PRIMARY KEY, old_call TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS cty_entities(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  prefix TEXT NOT NULL,
  award_only INTEGER NOT NULL,
  continent TEXT NOT NULL,
  cq_zone INTEGER NOT NULL,
  itu_zone INTEGER NOT NULL,
  latitude REAL NOT NULL,
  longitude REAL NOT NULL,
  utc_offset REAL NOT NULL);
CREATE TABLE IF NOT EXISTS cty_aliases(
  alias TEXT NOT NULL,
  exact INTEGER NOT NULL,
  entity INTEGER NOT NULL,
  continent TEXT NOT NULL,
  cq_zone INTEGER NOT NULL,
  itu_zone INTEGER NOT NULL,
  latitude REAL NOT NULL,
  longitude REAL NOT NULL,
  utc_offset REAL NOT NULL,
  PRIMARY KEY(alias, exact)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS zip_centroids(
  zip TEXT PRIMARY KEY,
  latitude REAL NOT NULL,
  longitude REAL NOT NULL) WITHOUT ROWID;
)sql";

/// Indexes of the served tables, created after the bulk load.
inline constexpr const char kServedIndexes[] = R"sql(
CREATE INDEX IF NOT EXISTS records_by_callsign ON records(callsign);
CREATE INDEX IF NOT EXISTS records_by_zip ON records(zip, number);
CREATE INDEX IF NOT EXISTS name_index_by_key ON name_index(country, key, position);
)sql";

}  // namespace samapi

#endif  // CALLDESK_SAMAPI_SCHEMA_H_
