/*
 * Checks the month walk directly, then the two text functions built on it. Today's year is passed
 * in as 2026, so the century choice does not depend on the clock.
 */
#include "samapi/record_dates.h"

#include <gtest/gtest.h>

namespace samapi {
namespace {

TEST(RecordDatesTest, DayOfYearWalksTheMonthsWithLeapYears) {
  struct Case {
    int day;
    double year;
    const char* text;
  } cases[] = {{1, 2021, "January 1"},   {60, 2024, "February 29"}, {60, 2023, "March 1"},
               {60, 1900, "March 1"},    {60, 2000, "February 29"}, {155, 2015, "June 4"},
               {365, 2023, "December 31"}, {366, 2024, "December 31"}, {0, 2024, ""}};
  for (const Case& c : cases) {
    int day = c.day;
    // A non-empty start shows that day 0 clears the text.
    std::string text = "unchanged";
    DayOfYearText(day, c.year, text);
    EXPECT_EQ(text, c.text) << c.day << " " << c.year;
  }
  // Taking off all 365 days leaves 35, which no month took, so the text stays.
  int past_end = 400;
  std::string text = "kept";
  DayOfYearText(past_end, 2023, text);
  EXPECT_EQ(text, "kept");
}

TEST(RecordDatesTest, LicenceAndExpiryTextsAsTheRepliesWriteThem) {
  EXPECT_EQ(LicensedText(155, 15, 2026), "June 4, 2015");
  EXPECT_EQ(LicensedText(62, 85, 2026), "March 3, 1985");
  // 26 equals today's two digits and stays in this century; 27 is the first to fall back.
  EXPECT_EQ(LicensedText(1, 26, 2026), "January 1, 2026");
  EXPECT_EQ(LicensedText(1, 27, 2026), "January 1, 1927");
  EXPECT_EQ(LicensedText(58, 81, 2026), "Before 1981");
  EXPECT_EQ(LicensedText(0, 15, 2026), "");
  EXPECT_EQ(LicensedText(155, 0, 2026), "");
  EXPECT_EQ(ExpiresText(155, 25), "June 4, 2025");
  EXPECT_EQ(ExpiresText(1, 92), "January 1, 2092");
  EXPECT_EQ(ExpiresText(1, 93), "January 1, 1993");
  EXPECT_EQ(ExpiresText(0, 25), "");
}

}  // namespace
}  // namespace samapi
