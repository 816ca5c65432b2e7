// The record's dates as the replies write them: a day of the year and a two-digit
// year become "July 4, 2020". Shared by the reply rendering and `samdb lookup`, so
// that the sysop reads what a user is sent.
#ifndef CALLDESK_SAMAPI_RECORD_DATES_H_
#define CALLDESK_SAMAPI_RECORD_DATES_H_

#include <string>

namespace samapi {

/// Month name and day ("July 4") of day-of-year `day` in `year`; February has 29
/// days in leap years. `day` is changed as the months are walked (the lengths of the
/// months before it are taken off). Day 0 sets `text` to ""; a day past the year's
/// end leaves `text` as it was.
void DayOfYearText(int& day, double year, std::string& text);

/// The four-digit year of a licence year (two digits): this century up to
/// `today_year`'s, the last one after it.
int LicenceYear(int two_digit, int today_year);
/// The four-digit year of an expiry year (two digits): 2000-2092, else 1993-1999.
int ExpiryYear(int two_digit);
/// Month (1-12) and day of month of day `day` of `year` (1 = 1 January). False for
/// day 0 or below and a day beyond the year's end.
bool MonthAndDay(int day, int year, int* month, int* month_day);

/// The licence date text: "March 3, 1985"; "Before 1981" for day 58 of year 81; ""
/// for none (day or year 0). A two-digit year up to `today_year`'s is of this century,
/// a later one of the century before.
std::string LicensedText(int day, int year2, int today_year);

/// The expiry date text: "March 3, 2035", years below 93 in 20xx, others in 19xx;
/// "" when the date gives no month and day.
std::string ExpiresText(int day, int year2);

}  // namespace samapi

#endif  // CALLDESK_SAMAPI_RECORD_DATES_H_
