// Sample records shared by the service's tests: US and Canadian licences, two with
// the same name key, a club, and the call change WB2OLD -> K1ABC.
#ifndef CALLDESK_SAMAPI_SERVICE_TEST_RECORDS_H_
#define CALLDESK_SAMAPI_SERVICE_TEST_RECORDS_H_

#include <string>
#include <vector>

#include "samapi/sam_record.h"

namespace samapi {

inline SamFields Us(std::string call, char cls, std::string last, std::string first, char mi,
             std::string zip) {
  SamFields f;
  f.callsign = std::move(call);
  f.class_letter = cls;
  f.last_name = std::move(last);
  f.first_name = std::move(first);
  f.middle_initial = mi;
  f.address = "1 MAIN ST";
  f.city = "SPRINGFIELD";
  f.state = "MA";
  f.zip = std::move(zip);
  f.licence_date = 100;
  f.licence_year = 15;
  f.expiry_date = 100;
  f.expiry_year = 25;
  return f;
}

inline SamFields Ca(std::string call, std::string last, std::string first, std::string postal) {
  SamFields f = Us(std::move(call), 'A', std::move(last), std::move(first), ' ', "");
  f.canadian = true;
  f.zip = std::move(postal);
  f.state = "ON";
  return f;
}

// The records every test here answers from, in record-number order.
inline std::vector<SamFields> Records() {
  return {
      Us("W1AW", 'C', "ARRL HQ OPERATORS CLUB", "", ' ', "06111"),
      Us("K1ABD", 'E', "SMITH", "JOHNNY", ' ', "01101"),
      Us("K1ABC", 'G', "SMITH", "JOHN", 'Q', "01101"),
      Us("N2XYZ", 'T', "SMITHSON", "ALICE", ' ', "12345"),
      Us("AA1AA", 'G', "SMITH", "JOHN", 'Q', "01101"),  // same key as K1ABC: callsign orders
      Ca("VE3ABC", "TREMBLAY", "MARIE", "K1A 0B1"),
      Ca("VA7XYZ", "SMITH", "JOHN", "V5K 1A1"),
  };
}

/// Fills `sink` (ServedDbBuilder or FakeSam) with Records(), the county of 06111
/// and the call change; `all_zips` also names the zipcodes without a county, as the
/// fake needs.
template <typename Sink>
void AddSample(Sink& sink, bool all_zips) {
  for (const SamFields& f : Records()) sink.Add(f);
  sink.SetCounty("06111", "Hartford");
  if (all_zips) {
    sink.SetCounty("01101", "");
    sink.SetCounty("12345", "");
  }
  sink.SetNewCall("WB2OLD", "K1ABC");
  sink.SetOldCall("K1ABC", "WB2OLD");
}

}  // namespace samapi

#endif  // CALLDESK_SAMAPI_SERVICE_TEST_RECORDS_H_
