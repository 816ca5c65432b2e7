/*
 * Turns a day of the year and a two-digit year into date text by taking off month lengths until
 * the rest fits a month. LicensedText and ExpiresText first widen the year, each by its own
 * century rule, since the leap-year test needs the full year, and then get month and day through
 * DateText. MonthAndDay makes the same walk but gives numbers.
 */
#include "samapi/record_dates.h"

#include <cmath>

namespace samapi {
namespace {

struct Month {
  const char* name;
  int days;  // February as in a common year
};

constexpr Month kMonths[12] = {
    {"January", 31}, {"February", 28}, {"March", 31},     {"April", 30},
    {"May", 31},     {"June", 30},     {"July", 31},      {"August", 31},
    {"September", 30}, {"October", 31}, {"November", 30}, {"December", 31},
};

bool IsLeapYear(double year) {
  return (std::fmod(year, 4) == 0 && std::fmod(year, 100) != 0) || std::fmod(year, 400) == 0;
}

std::string DateText(int day, double year) {
  std::string text;
  DayOfYearText(day, year, text);
  return text;
}

}  // namespace

void DayOfYearText(int& day, double year, std::string& text) {
  if (day == 0) {
    text.clear();
    return;
  }
  for (int m = 0; m < 12; ++m) {
    int length = kMonths[m].days;
    if (m == 1 && IsLeapYear(year)) length = 29;
    // Day 60 of 2024 leaves 29 after January, which fits February; in 2023 it does not, and 1 is
    // left for March.
    if (length >= day) {
      // The day as every number in a reply is written: a blank before it, or its sign.
      text = std::string(kMonths[m].name) + (day < 0 ? "" : " ") + std::to_string(day);
      return;
    }
    day -= length;
  }
}

int LicenceYear(int two_digit, int today_year) {
  return two_digit <= today_year % 100 ? 2000 + two_digit : 1900 + two_digit;
}

int ExpiryYear(int two_digit) { return (two_digit < 93 ? 2000 : 1900) + two_digit % 100; }

bool MonthAndDay(int day, int year, int* month, int* month_day) {
  if (day <= 0) return false;
  for (int m = 0; m < 12; ++m) {
    const int length = m == 1 && IsLeapYear(year) ? 29 : kMonths[m].days;
    if (length >= day) {
      *month = m + 1;
      *month_day = day;
      return true;
    }
    day -= length;
  }
  return false;
}

std::string LicensedText(int day, int year2, int today_year) {
  // Tested before the year is worked out, or this pair would read as February 27.
  if (day == 58 && year2 == 81) return "Before 1981";
  if (day == 0 || year2 == 0) return {};
  const int year = LicenceYear(year2, today_year);
  return DateText(day, year) + ", " + std::to_string(year);
}

std::string ExpiresText(int day, int year2) {
  const int year = ExpiryYear(year2);
  const std::string date = DateText(day, year);
  // The shortest real date, "May 1", has five characters; anything shorter is the empty text of a
  // date that was not found.
  return date.size() > 4 ? date + ", " + std::to_string(year) : std::string();
}

}  // namespace samapi
