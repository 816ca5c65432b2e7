/*
 * Answers callsign lookups by flattening a database record into a CallbookEntry of text fields and
 * rendering that entry as JSON or XML in two response shapes. LookUp finds the record, following
 * replaced callsigns, and FromRecord fills the entry from it. The renderers read only the entry
 * and never go back to the database. Cleaning is split between the two stages: control characters
 * in database text become blanks on filling, and markup is escaped on rendering, so a new field
 * needs both.
 */
#include "httpd/callbook.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

#include "common/text.h"
#include "sam/record_fields.h"
#include "samapi/import/text_codec.h"
#include "samapi/maidenhead.h"
#include "samapi/sam_record.h"

namespace calldesk::httpd {
namespace {

// A record's callsign chain is short; a table that loops is cut off here.
constexpr int kMaxSuccessors = 8;

// ReadRecordFields expects a record at its place within a whole response, so a bare record gets
// kRecordOffset blanks in front. Without them every field would be read from the wrong position.
std::string Response(const std::string& record) {
  return std::string(samapi::kRecordOffset, ' ') + record;
}

// Turns a day of the year into month/day/year: day 62 of 1995 gives 03/03/1995. A day that
// MonthAndDay refuses gives empty text, which callers store as "no date".
std::string Date(int day, int year) {
  int month = 0, month_day = 0;
  if (!MonthAndDay(day, year, &month, &month_day)) return {};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", month, month_day, year);
  return buf;
}

std::string Degrees(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

std::string OperClass(char letter) {
  switch (letter) {
    case 'N':
      return "NOVICE";
    case 'T':
      return "TECHNICIAN";
    case 'G':
      return "GENERAL";
    case 'A':
      return "ADVANCED";
    case 'E':
      return "EXTRA";
    default:
      return {};
  }
}

// Operator class letters such as E fall to the default, so an ordinary licensee is a PERSON.
std::string Type(char letter) {
  switch (letter) {
    case 'C':
      return "CLUB";
    case 'M':
      return "MILITARY";
    case 'R':
      return "RACES";
    default:
      return "PERSON";
  }
}

// Without an answer the entry is left untouched, so the zones stay empty rather than "0".
// CallookObject takes an empty country as "nothing to show".
void AddCountry(samapi::Database& db, const std::string& callsign, CallbookEntry* e) {
  std::optional<samapi::CountryAnswer> c = db.CountryOf(callsign);
  if (!c || c->entity.empty()) return;
  e->country = ControlsAsBlanks(c->entity);
  e->dxcc = ControlsAsBlanks(c->prefix);
  e->continent = ControlsAsBlanks(c->continent);
  e->cq_zone = std::to_string(c->cq_zone);
  e->itu_zone = std::to_string(c->itu_zone);
}

std::string Text(const std::string& s) { return ControlsAsBlanks(Trim(s)); }

}  // namespace

// Lower case passes because LookUp raises the case itself. LookUp does not call this check.
bool IsCallsignText(const std::string& callsign) {
  if (callsign.empty() || callsign.size() > samapi::kCountryCallsignWidth) return false;
  for (char c : callsign)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/'))
      return false;
  return true;
}

// The canadian flag selects the field layout, so it must match the record. County, position and
// dates are filled for US records only.
CallbookEntry FromRecord(samapi::Database& db, const std::string& record, int today_year,
                         bool canadian) {
  const std::string response = Response(record);
  const RecordFields f = ReadRecordFields(Upper(response), response, canadian);
  CallbookEntry e;
  e.valid = true;
  e.canadian = canadian;
  e.callsign = Text(f.callsign);
  e.requested = e.callsign;
  const bool organisation =
      ClassOfLetter(f.class_letter) && ClassOfLetter(f.class_letter)->organisation;
  // The same letter reads differently by country: A sets oper_class in a US record but
  // qualifications in a Canadian one, where oper_class stays empty.
  if (canadian) {
    e.type = f.class_letter == 'C' ? "CLUB" : "PERSON";
    if (f.class_letter == 'A') e.qualifications = "ADVANCED";
    if (f.class_letter == 'B') e.qualifications = "BASIC";
  } else {
    e.type = Type(f.class_letter);
    if (!organisation) e.oper_class = OperClass(f.class_letter);
  }
  e.first_name = Text(f.first_name);
  e.middle_initial = f.middle_initial == ' ' ? "" : Text(std::string(1, f.middle_initial));
  e.last_name = Text(f.last_name);
  // Empty parts add no space: JOHN, no initial and SMITH give "JOHN SMITH", and a club with only a
  // last name gives just that name.
  for (const std::string* part : {&e.first_name, &e.middle_initial, &e.last_name}) {
    if (part->empty()) continue;
    if (!e.name.empty()) e.name += ' ';
    e.name += *part;
  }
  e.line1 = Text(f.address);
  e.city = Text(f.city);
  e.state = Text(f.state);
  e.zip = Text(f.zip);
  // Builds "NASHUA, NH 03060". Without a city it is "NH 03060", without a state "NASHUA, 03060",
  // and a city alone gets no comma.
  e.line2 = e.city;
  if (!e.state.empty() || !e.zip.empty()) {
    if (!e.line2.empty()) e.line2 += ", ";
    e.line2 += e.state;
    if (!e.state.empty() && !e.zip.empty()) e.line2 += ' ';
    e.line2 += e.zip;
  }
  if (!canadian) {
    // The county and centroid lookups take five digits, so a longer ZIP is cut first.
    const std::string zip5 = Left(e.zip, 5);
    if (std::optional<std::string> county = db.County(zip5); county && !county->empty())
      e.county = Text(*county);
    // The position is that of the ZIP area, not of the station. With no centroid, all three fields
    // stay empty together.
    if (std::optional<samapi::Database::Centroid> c = db.ZipCentroid(zip5)) {
      e.latitude = Degrees(c->latitude);
      e.longitude = Degrees(c->longitude);
      e.gridsquare = samapi::MaidenheadSubsquare(c->latitude, c->longitude);
    }
    // A record added at this BBS carries no dates.
    if (f.local_mark != 3) {
      if (f.licence_date != 0 && f.licence_year != 0 &&
          !LicensedBefore1981(f.licence_date, f.licence_year))
        e.grant_date = Date(f.licence_date, LicenceYear(f.licence_year, today_year));
      // There is no test for zero here as for the grant date; Date's empty result covers a day it
      // cannot convert.
      e.expiry_date = Date(f.expiry_date, ExpiryYear(f.expiry_year));
    }
  }
  if (std::optional<std::string> old = db.OldCall(e.callsign)) e.previous = Text(*old);
  return e;
}

// A callsign's own record wins over any successor. If WA1OLD has no record and was replaced by
// K1ABC, the entry has requested WA1OLD, with callsign and new_call K1ABC.
CallbookEntry LookUp(samapi::Database& db, const std::string& callsign_in, int today_year,
                     bool zones) {
  const std::string requested = Upper(callsign_in);
  std::string call = requested;
  std::set<std::string> tried;
  // Steps 0 to 8 look up the request and at most eight successors. The tried set ends a loop such
  // as WA1AAA to WA1BBB to WA1AAA sooner, and the bound limits a long chain without repeats.
  for (int step = 0; step <= kMaxSuccessors; ++step) {
    tried.insert(call);
    if (std::optional<std::string> record = db.RecordByCallsign(call)) {
      // As calldesk reads it: a callsign beginning with V has the Canadian layout.
      CallbookEntry e = FromRecord(db, *record, today_year, call[0] == 'V');
      e.requested = requested;
      if (call != requested) e.new_call = e.callsign;
      if (zones) AddCountry(db, e.callsign, &e);
      return e;
    }
    std::optional<std::string> next = db.NewCall(call);
    if (!next) break;
    std::string successor = Text(*next);
    if (successor.empty() || tried.count(successor)) break;
    call = successor;
  }
  CallbookEntry e;
  e.requested = requested;
  // The country goes into a scratch entry first, so that it is copied only when it lies outside
  // the callbook countries. It is looked up for the callsign requested, not the last successor,
  // and regardless of the zones flag.
  CallbookEntry country;
  AddCountry(db, requested, &country);
  if (!IsCallbookCountry(country.dxcc)) {
    e.country = country.country;
    e.dxcc = country.dxcc;
    e.continent = country.continent;
    e.cq_zone = country.cq_zone;
    e.itu_zone = country.itu_zone;
  }
  return e;
}

namespace {

using nlohmann::ordered_json;

// Every value is text; a DX country's fields are ours, beside the public ones.
ordered_json CallookObject(const CallbookEntry& e) {
  // An ordered_json keeps insertion order, so the order of these assignments is the order of both
  // the JSON and the XML output.
  ordered_json j;
  if (!e.valid) {
    j["status"] = "INVALID";
    if (!e.country.empty()) {
      j["country"] = e.country;
      j["dxcc"] = e.dxcc;
      j["cqZone"] = e.cq_zone;
      j["ituZone"] = e.itu_zone;
      j["continent"] = e.continent;
    }
    return j;
  }
  j["status"] = "VALID";
  j["type"] = e.type;
  j["current"] = {{"callsign", e.callsign}, {"operClass", e.oper_class}};
  j["previous"] = {{"callsign", e.previous}, {"operClass", ""}};
  // Fields the entry has no data for are still written, as empty text, so clients find the same
  // keys in each valid answer.
  j["trustee"] = {{"callsign", ""}, {"name", ""}};
  j["name"] = e.name;
  j["address"] = {{"line1", e.line1}, {"line2", e.line2}, {"attn", ""}};
  j["location"] = {
      {"latitude", e.latitude}, {"longitude", e.longitude}, {"gridsquare", e.gridsquare}};
  j["otherInfo"] = {{"grantDate", e.grant_date},
                    {"expiryDate", e.expiry_date},
                    {"lastActionDate", ""},
                    {"frn", ""},
                    {"ulsUrl", ""}};
  if (e.canadian) j["qualifications"] = e.qualifications;
  if (!e.new_call.empty()) j["newCall"] = e.new_call;
  return j;
}

// Nested objects become nested elements. Each leaf must be a string, since get<std::string>()
// throws on a number, and keys are written unescaped, so they must be valid element names.
void XmlElements(const ordered_json& j, std::string& out) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    out += "<" + it.key() + ">";
    if (it->is_object())
      XmlElements(*it, out);
    else
      out += Escape(it->get<std::string>());
    out += "</" + it.key() + ">";
  }
}

constexpr char kHamQthHead[] =
    "<?xml version=\"1.0\"?>\n<HamQTH version=\"2.7\" xmlns=\"https://www.hamqth.com\">\n";
constexpr char kHamQthTail[] = "</HamQTH>\n";

// Only the value is escaped; name must already be a valid element name.
void Element(std::string& out, const char* name, const std::string& value) {
  out += std::string("<") + name + ">" + Escape(value) + "</" + name + ">\n";
}

}  // namespace

std::string CallookJson(const CallbookEntry& e) {
  // No indentation, and UTF-8 is written as it is. The replace handler substitutes invalid bytes,
  // where the default would throw.
  return CallookObject(e).dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

std::string CallookXml(const CallbookEntry& e) {
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<callook>";
  XmlElements(CallookObject(e), out);
  return out + "</callook>\n";
}

std::string HamQthXml(const CallbookEntry& e) {
  if (!e.valid) return HamQthError("Callsign not found");
  std::string out = kHamQthHead;
  out += "<search>\n";
  Element(out, "callsign", e.callsign);
  // A club usually has no first name, so its full name stands in.
  Element(out, "nick", e.first_name.empty() ? e.name : e.first_name);
  Element(out, "qth", e.city);
  // The DXCC entity numbers (ADIF) of the two callbooks this database holds.
  Element(out, "country", e.canadian ? "Canada" : "United States");
  Element(out, "adif", e.canadian ? "1" : "291");
  // Both zones are empty unless LookUp was called with zones set.
  Element(out, "itu", e.itu_zone);
  Element(out, "cq", e.cq_zone);
  Element(out, "grid", e.gridsquare);
  Element(out, "adr_name", e.name);
  Element(out, "adr_street1", e.line1);
  Element(out, "adr_city", e.city);
  Element(out, "adr_zip", e.zip);
  Element(out, "adr_country", e.canadian ? "Canada" : "United States");
  if (!e.canadian) {
    Element(out, "us_state", e.state);
    Element(out, "us_county", e.county);
  }
  Element(out, "latitude", e.latitude);
  Element(out, "longitude", e.longitude);
  out += "</search>\n";
  return out + kHamQthTail;
}

std::string HamQthSession(const std::string& session_id) {
  std::string out = kHamQthHead;
  out += "<session>\n";
  Element(out, "session_id", session_id);
  out += "</session>\n";
  return out + kHamQthTail;
}

std::string HamQthError(const std::string& text) {
  std::string out = kHamQthHead;
  out += "<session>\n";
  Element(out, "error", text);
  out += "</session>\n";
  return out + kHamQthTail;
}

std::string Escape(const std::string& text) {
  // The database stores UTF-8; a text that is not (a hand-made file) shows its other
  // bytes as "?", since XML and HTML take no stray bytes.
  const bool utf8 = samapi::import::IsValidUtf8(text);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // Tabs and line breaks count as control bytes here and also become "?". The comparisons
        // use the unsigned b because a plain char may be negative from 0x80 up.
        out += b < 0x20 || b == 0x7f || (b >= 0x80 && !utf8) ? '?' : c;
    }
  }
  return out;
}

}  // namespace calldesk::httpd
