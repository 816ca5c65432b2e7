// An in-process SAMAPI over records held in memory, answering in the same layouts
// as samapid. Lets handler tests choose every byte of a record.
#ifndef CALLDESK_TESTS_FAKE_SAM_H_
#define CALLDESK_TESTS_FAKE_SAM_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/multiplex.h"
#include "samapi/sam_record.h"

namespace calldesk::testing {

/// The fields of a licence that handler tests choose; the rest stay blank.
struct Licensee {
  std::string call, first, last;
  char class_letter = 'G';
  std::string address = "5 ELM ST";
  std::string city = "NASHUA";
  std::string state = "NH";
  std::string zip = "03060";
  int16_t licence_date = 0;  ///< day of year, 0 = none
  uint8_t licence_year = 0;
  int16_t expiry_date = 0;
  uint8_t expiry_year = 0;
};
samapi::SamFields Record(const Licensee& who);

class FakeSam {
 public:
  /// Adds a record; returns its record number (1, 2, ...). The record also enters the
  /// US or Canadian name index.
  uint32_t Add(const samapi::SamFields& fields);
  /// Adds a record given as its 122 raw bytes (for byte-level tests).
  uint32_t AddRaw(const std::string& record, bool canadian = false);
  void SetCounty(const std::string& zip5, const std::string& county) { counties_[zip5] = county; }
  void SetNewCall(const std::string& old_call, const std::string& new_call) {
    new_calls_[old_call] = new_call;
  }
  void SetOldCall(const std::string& call, const std::string& old_call) {
    old_calls_[call] = old_call;
  }
  /// What function 25 answers for `callsign` (exactly as given, upper case).
  void SetCountry(const std::string& callsign, const samapi::CountryAnswer& country) {
    countries_[callsign] = country;
  }
  /// What function 26 answers for `zip5`.
  void SetGrid(const std::string& zip5, const std::string& square) { grids_[zip5] = square; }
  /// The ZI.nn file content for the zip prefix `prefix2`, entries in record order.
  std::string ZipIndex(const std::string& prefix2) const;

  /// A multiplex answering from this fake. The fake must outlive it.
  std::unique_ptr<Multiplex> NewMultiplex();
  /// The handler itself, for wrapping.
  void Handle(Registers& regs, std::string_view request, std::string& buffer);

  int id = 153;
  bool answering = true;   ///< false: every call stays unanswered
  std::string edition = "Dec 2026 ";
  uint8_t features = samapi::kFeatureByte;
  std::vector<int> calls;  ///< function codes in call order (0 for the presence test)

 private:
  struct Entry {
    std::string key;
    std::string callsign;
    uint32_t number;
  };
  void Index(uint32_t number, bool canadian);

  std::vector<std::string> records_;  // record number n at n-1
  std::vector<bool> canadian_;
  std::vector<Entry> us_index_, ca_index_;  // sorted by key, then callsign
  std::map<std::string, std::string> counties_, new_calls_, old_calls_, grids_;
  std::map<std::string, samapi::CountryAnswer> countries_;
};

}  // namespace calldesk::testing

#endif  // CALLDESK_TESTS_FAKE_SAM_H_
