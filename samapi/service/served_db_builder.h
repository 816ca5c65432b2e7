// Writes a served database (samapi/schema.h) straight from SAM records, without the
// importer: for the service's tests, fuzzing and benchmarks, which choose every
// record themselves. Fills the tables the way `samdb` does: name-index positions
// 1, 2, ... per country in (key, callsign) order, a county row (empty unless set)
// for every zipcode that a US record holds, and the country prefix and zip centroid
// tables with what was given (empty otherwise, as without cty.dat and GeoNames).
// Not thread-safe.
#ifndef CALLDESK_SAMAPI_SERVICE_SERVED_DB_BUILDER_H_
#define CALLDESK_SAMAPI_SERVICE_SERVED_DB_BUILDER_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "samapi/sam_record.h"

namespace samapi {

class ServedDbBuilder {
 public:
  /// Adds a record; returns its record number (1, 2, ...).
  uint32_t Add(const SamFields& fields);
  void SetCounty(const std::string& zip5, const std::string& county) { counties_[zip5] = county; }
  void SetNewCall(const std::string& old_call, const std::string& new_call) {
    new_calls_[old_call] = new_call;
  }
  void SetOldCall(const std::string& call, const std::string& old_call) {
    old_calls_[call] = old_call;
  }
  /// A prefix (`exact` false) or whole callsign of the country prefix table, with
  /// the values function 25 answers for it; entities with the same name and primary
  /// prefix are one row of cty_entities.
  void AddCountryAlias(const std::string& alias, bool exact, const CountryAnswer& country) {
    aliases_.push_back({alias, exact, country});
  }
  void SetCentroid(const std::string& zip5, double latitude, double longitude) {
    centroids_[zip5] = {latitude, longitude};
  }
  /// Writes the whole database to a temporary file beside `path` and renames it into
  /// place, as `samdb` does. False, with `*error` set, on failure.
  bool Write(const std::string& path, std::string* error) const;

  std::string edition = "Dec 2026 ";
  std::string features = std::to_string(kFeatureByte);  ///< meta value, decimal
  std::string schema = "1";                              ///< meta value
  std::string generation;  ///< meta value; empty: none, as before the stamps

 private:
  struct Entry {
    std::string callsign;
    std::string record;
    std::string key;
    std::string zip;
    bool canadian;
  };
  struct Alias {
    std::string alias;
    bool exact;
    CountryAnswer country;
  };
  std::vector<Entry> records_;  // record number n at n-1
  std::map<std::string, std::string> counties_, new_calls_, old_calls_;
  std::vector<Alias> aliases_;
  std::map<std::string, std::pair<double, double>> centroids_;
};

}  // namespace samapi

#endif  // CALLDESK_SAMAPI_SERVICE_SERVED_DB_BUILDER_H_
