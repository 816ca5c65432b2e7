// What samhttpd answers about a callsign, read from the served database with the
// rules calldesk's reply lines follow (sam/record_fields.h), and the three shapes the
// loggers parse: callook's JSON and XML, HamQTH's XML.
#ifndef CALLDESK_HTTPD_CALLBOOK_H_
#define CALLDESK_HTTPD_CALLBOOK_H_

#include <optional>
#include <string>
#include <vector>

#include "samapi/service/database.h"

namespace calldesk::httpd {

/// One licence as the loggers' formats carry it; every text empty when unknown.
struct CallbookEntry {
  bool valid = false;      ///< a record was found
  bool canadian = false;
  std::string requested;   ///< the callsign asked for (upper case)
  std::string callsign;    ///< the record's (the successor's when the call changed)
  std::string new_call;    ///< set when `requested` was replaced by `callsign`
  std::string previous;    ///< the former callsign
  std::string type;        ///< PERSON, CLUB, MILITARY, RACES
  std::string oper_class;  ///< NOVICE ... EXTRA; empty for organisations and Canada
  std::string qualifications;  ///< Canada: BASIC or ADVANCED
  std::string first_name, middle_initial, last_name;
  std::string name;        ///< as the reply's Name line: first, middle, last
  std::string line1;       ///< street
  std::string city, state, zip;
  std::string line2;       ///< "CITY, ST 12345"
  std::string county;
  std::string latitude, longitude;  ///< the zipcode's centre, not the station's
  std::string gridsquare;           ///< six characters, of that centre
  std::string grant_date, expiry_date;  ///< MM/DD/YYYY
  // The country of the callsign (cty.dat), for a DX callsign without a record and,
  // when asked, for a record (HamQTH's zones).
  std::string country, dxcc, continent, cq_zone, itu_zone;
};

/// Looks `callsign` up as calldesk does: the record, else the record of the callsign
/// that replaced it (one step at a time, never back to one already tried), else the
/// country of a DX callsign. `today_year` decides the century of licence years.
/// `zones` also looks up the record's country (HamQTH's zones), which callook's
/// answer of a record does not carry.
CallbookEntry LookUp(samapi::Database& db, const std::string& callsign, int today_year,
                     bool zones = false);
/// The entry of a record already read (searches).
CallbookEntry FromRecord(samapi::Database& db, const std::string& record, int today_year,
                         bool canadian);

/// Whether `callsign` has the form a lookup takes: 1 to 12 of A-Z, 0-9 and "/"
/// after upper-casing.
bool IsCallsignText(const std::string& callsign);

std::string CallookJson(const CallbookEntry& e);
std::string CallookXml(const CallbookEntry& e);
/// HamQTH's <search> answer, or its "Callsign not found" error when !e.valid.
std::string HamQthXml(const CallbookEntry& e);
/// HamQTH's session answer and error answer.
std::string HamQthSession(const std::string& session_id);
std::string HamQthError(const std::string& text);

/// Escapes text for XML and HTML.
std::string Escape(const std::string& text);

}  // namespace calldesk::httpd

#endif  // CALLDESK_HTTPD_CALLBOOK_H_
