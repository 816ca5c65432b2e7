/*
 * Turns licence rows into SAM records and runs the complete build in memory. BuildUsRecord and
 * BuildCaRecord each fill a SamFields with folded, capitalised and cut texts, copy callsign and
 * zip into the row, and end in Finish, which encodes the record and takes the name key from the
 * same fields. BuildServed instead sends the parsed tables through an in-memory Db and gathers
 * what comes back.
 */
#include "samapi/import/sam_build.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "samapi/import/db_store.h"
#include "samapi/import/text_codec.h"

namespace samapi::import {
namespace {

template <size_t N>
void PutZ(std::array<char, N>& dst, std::string_view s) {
  // One byte is kept for the zero: the 11-byte callsign takes at most 10 characters. Bytes after
  // the zero stay as they were.
  s = s.substr(0, N - 1);
  std::memcpy(dst.data(), s.data(), s.size());
  dst[s.size()] = '\0';
}

// A record text as the SAM database holds it: plain ASCII capitals, then cut to its
// field, so that a field is cut in characters. The rows of a database built before
// the reader folded its input are folded here on their next update.
std::string Capitals(std::string_view s) { return UpperAscii(FoldToAscii(s)); }
std::string Cut(std::string_view s, size_t n) { return Capitals(s).substr(0, n); }

// The SAM database holds its texts in capitals: Calldesk compares names with the
// upper-cased request and lower-cases greetings itself.
void Finish(SamRow* row, SamFields f) {
  for (std::string* text : {&f.last_name, &f.first_name, &f.address, &f.city, &f.state})
    *text = UpperAscii(*text);
  if (f.middle_initial >= 'a' && f.middle_initial <= 'z') f.middle_initial = static_cast<char>(f.middle_initial - 32);
  std::string rec = EncodeSamRecord(f);
  std::memcpy(row->record.data(), rec.data(), kRecordSize);
  // The key is made from the names as cut and capitalised for the record, so index and record
  // agree. The copy reads 35 bytes, so NameKey must return at least that many.
  std::string key = NameKey(f.last_name, f.first_name, f.middle_initial);
  std::memcpy(row->key.data(), key.data(), row->key.size());
}

}  // namespace

char UsClassLetter(std::string_view applicant_type, char operator_class) {
  // The applicant type goes first: type R with operator class E gives 'R', not 'E'.
  if (applicant_type == "B") return 'C';
  if (applicant_type == "M") return 'M';
  if (applicant_type == "R") return 'R';
  switch (operator_class) {
    case 'P':
      return 'T';  // Technician Plus is no longer a class of its own
    case 'T':
    case 'G':
    case 'A':
    case 'E':
    case 'N':
      return operator_class;
    default:
      return ' ';
  }
}

std::string CanadianPostalCode(std::string_view given) {
  const std::string code = Capitals(given);
  std::string packed;
  for (char c : code) {
    if (c != ' ') packed.push_back(c);
  }
  // Only the count of non-blank characters decides: "g1r2b3" and "G1R 2B3" both become "G1R 2B3".
  // Other lengths keep their inner blanks and lose the outer ones.
  if (packed.size() == 6) return packed.substr(0, 3) + " " + packed.substr(3);
  return std::string(Trim(code));
}

int16_t DayOfYear(Ymd date) {
  if (date <= 0) return 0;
  int y = date / 10000, m = date / 100 % 100, d = date % 100;
  static constexpr int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month must be 1 to 12, as it indexes the table. 20240301 gives 59 + 1 + 1 = 61; 20240229
  // gives 31 + 29 = 60, since the leap day counts only after February.
  return static_cast<int16_t>(kBefore[m - 1] + d + (leap && m > 2 ? 1 : 0));
}

std::string EditionText(Ymd date) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (date <= 0) return "         ";
  std::string s = std::string(kMonths[date / 100 % 100 - 1]) + " " + std::to_string(date / 10000);
  s.resize(9, ' ');
  return s;
}

void BuildUsRecord(const UsLicence& h, SamRow* row) {
  SamFields f;
  f.callsign = Capitals(h.call);
  f.class_letter = UsClassLetter(h.applicant_type, h.operator_class);
  if (h.has_en) {
    std::string_view applicant = h.applicant_type;
    // A licence with neither first nor last name is treated as an organisation too, so its entity
    // name still reaches the record.
    bool organisation = applicant == "B" || applicant == "M" || applicant == "R" ||
                        (h.last.empty() && h.first.empty());
    if (organisation) {
      f.last_name = Cut(h.entity_name, kLastNameWidth);
    } else {
      f.last_name = Cut(h.last, kLastNameWidth);
      f.first_name = Cut(h.first, kFirstNameWidth);
      const std::string mi = Cut(h.mi, 1);
      if (!mi.empty()) f.middle_initial = mi[0];
    }
    std::string street(h.street);
    if (street.empty() && !h.po_box.empty()) street = "PO BOX " + std::string(h.po_box);
    f.address = Cut(street, kAddressWidth);
    f.city = Cut(h.city, kCityWidth);
    f.state = Cut(h.state, kStateWidth);
    f.zip = Cut(h.zip, kZipWidth);
  }
  f.licence_date = DayOfYear(h.grant);
  // Only the last two digits of the year are kept: 20240229 gives 24.
  f.licence_year = static_cast<uint8_t>(h.grant ? h.grant / 10000 % 100 : 0);
  f.expiry_date = DayOfYear(h.expired);
  f.expiry_year = static_cast<uint8_t>(h.expired ? h.expired / 10000 % 100 : 0);
  PutZ(row->callsign, f.callsign);
  PutZ(row->zip, f.zip);
  Finish(row, f);
}

void BuildCaRecord(const CaRow& c, SamRow* row) {
  SamFields f;
  f.canadian = true;
  f.callsign = Capitals(c.callsign);
  const bool club = !c.club_name.empty();
  if (club) {
    f.class_letter = 'C';
    f.last_name = Cut(c.club_name, kLastNameWidth);
    // The address is chosen as a whole, so a club's street is never paired with the holder's city.
    // A club postal code or province alone does not select the club address.
    bool club_address = !c.club_address.empty() || !c.club_city.empty();
    f.address = Cut(club_address ? c.club_address : c.address, kAddressWidth);
    f.city = Cut(club_address ? c.club_city : c.city, kCityWidth);
    f.state = Cut(club_address ? c.club_province : c.province, kStateWidth);
    f.zip = CanadianPostalCode(club_address ? c.club_postal_code : c.postal_code);
  } else {
    f.class_letter = c.quals.find('D') != std::string::npos ? 'A' : 'B';
    f.last_name = Cut(c.surname, kLastNameWidth);
    f.first_name = Cut(c.first_name, kFirstNameWidth);
    f.address = Cut(c.address, kAddressWidth);
    f.city = Cut(c.city, kCityWidth);
    f.state = Cut(c.province, kStateWidth);
    f.zip = CanadianPostalCode(c.postal_code);
  }
  PutZ(row->callsign, f.callsign);
  PutZ(row->zip, f.zip);
  Finish(row, f);
}

BuildResult BuildServed(const UlsTables& uls, const std::vector<CaRow>& ca,
                        const CountyTable& counties, Ymd today) {
  BuildResult out;
  Db db;
  std::string err;
  ServedSummary summary;
  // The order matters: tables before rows, rows before the served tables, and those before
  // reading. The first step that fails stops the chain and leaves its text in err.
  if (!db.OpenMemory(&err) || !db.CreateSchema(&err) || !db.WriteUls(uls, &err) ||
      !db.BuildServedTables(ca, counties, today, &summary, &err) ||
      !db.ReadServed(&out, &err)) {
    std::fprintf(stderr, "samdb: building in memory: %s\n", err.c_str());
    std::abort();  // an in-memory database fails only when memory runs out
  }
  out.zip_index = std::move(summary.zip_index);
  out.data_date = summary.data_date;
  out.us_records = summary.us_records;
  out.ca_records = summary.ca_records;
  out.active_without_en = summary.active_without_en;
  return out;
}

}  // namespace samapi::import
