// The fields of a SAM record as the reply text reads them, and the rules that turn its
// stored numbers into dates and its class letter into a class: one place for every
// program that shows a record (calldesk's reply lines, samhttpd's callbook answers).
#ifndef CALLDESK_SAM_RECORD_FIELDS_H_
#define CALLDESK_SAM_RECORD_FIELDS_H_

#include <cstdint>
#include <string>

namespace calldesk {

/// A record's fields, without the trailing space that reply lines add to each text.
struct RecordFields {
  std::string callsign;  ///< blanks trimmed at both ends
  char class_letter = ' ';
  std::string last_name;
  std::string first_name;
  char middle_initial = ' ';  ///< ' ': none
  std::string address;
  std::string city;
  std::string state;
  /// US layout: the zero-terminated zipcode field; Canadian: the seven stored bytes.
  std::string zip;
  std::string birth_year;  ///< the two stored characters
  int birth_date = 0;      ///< day of year, 0 = none
  int expiry_date = 0;
  int expiry_year = 0;     ///< two-digit year
  int licence_date = 0;
  int licence_year = 0;
  int local_mark = 0;      ///< 1 edited at this BBS, 3 added at this BBS (US layout only)
};

/// Reads the record at byte 40 of a response: texts from `upper` (the upper-cased
/// response), numbers from `unchanged`. A short response reads as if the missing bytes
/// were the blanks the buffer was filled with. The Canadian layout has nothing after
/// its postal code.
RecordFields ReadRecordFields(const std::string& upper, const std::string& unchanged,
                              bool canadian);

/// The class of a class letter: its name ("Technician") and whether the letter is
/// one of an organisation's licence (club, military, RACES), which shows no birth
/// year. Null for a letter of no class.
struct LicenceClass {
  char letter;
  const char* name;
  bool organisation;
};
const LicenceClass* ClassOfLetter(char letter);

/// The four-digit year of a licence year (two digits): this century up to this year,
/// the last one after it.
int LicenceYear(int two_digit, int today_year);
/// The four-digit year of an expiry year (two digits): 2000-2092, else 1993-1999.
int ExpiryYear(int two_digit);
/// Licence date 58 of year 81: licensed some time before 1981.
inline bool LicensedBefore1981(int day, int two_digit) { return day == 58 && two_digit == 81; }

/// Whether a country prefix (cty.dat's primary prefix) is one of the two national
/// callbooks this database is: a callsign of theirs that no record holds names no
/// DX country.
inline bool IsCallbookCountry(const std::string& prefix) { return prefix == "K" || prefix == "VE"; }

/// Month (1-12) and day of month of day `day` of `year` (1 = 1 January). False for
/// day 0 and a day beyond the year's end.
bool MonthAndDay(int day, int year, int* month, int* month_day);

}  // namespace calldesk

#endif  // CALLDESK_SAM_RECORD_FIELDS_H_
