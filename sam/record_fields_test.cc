/*
 * Checks the record reader by round trip and the code rules by tables of cases. The first test
 * encodes a record, puts it behind blanks up to the record offset and compares what is read back,
 * reusing one input for both layouts. The second probes class letters, the years where the century
 * switches, and days around leap years and year ends.
 */
#include "sam/record_fields.h"

#include <gtest/gtest.h>

#include <string>

#include "samapi/sam_record.h"

namespace calldesk {
namespace {

TEST(RecordFieldsTest, ReadsEveryFieldOfBothLayouts) {
  samapi::SamFields in;
  in.callsign = "N0CALL";
  in.class_letter = 'E';
  in.last_name = "SMITH";
  in.first_name = "JOHN";
  in.middle_initial = 'Q';
  in.address = "12 MAIN ST";
  in.city = "NASHUA";
  in.state = "NH";
  in.zip = "03060";
  in.licence_date = 74;
  in.licence_year = 19;
  in.expiry_date = 74;
  in.expiry_year = 29;
  in.local_change = 1;
  const std::string response = std::string(samapi::kRecordOffset, ' ') + EncodeSamRecord(in);
  // One string can serve as both copies because its texts are already upper case.
  RecordFields f = ReadRecordFields(response, response, /*canadian=*/false);
  EXPECT_EQ(f.callsign, "N0CALL");
  EXPECT_EQ(f.class_letter, 'E');
  EXPECT_EQ(f.last_name, "SMITH");
  EXPECT_EQ(f.first_name, "JOHN");
  EXPECT_EQ(f.middle_initial, 'Q');
  EXPECT_EQ(f.address, "12 MAIN ST");
  EXPECT_EQ(f.city, "NASHUA");
  EXPECT_EQ(f.state, "NH");
  EXPECT_EQ(f.zip, "03060");
  EXPECT_EQ(f.licence_date, 74);
  EXPECT_EQ(f.licence_year, 19);
  EXPECT_EQ(f.expiry_date, 74);
  EXPECT_EQ(f.expiry_year, 29);
  EXPECT_EQ(f.local_mark, 1);

  in.callsign = "VE3XAB";
  in.zip = "K1A 0B1";
  in.canadian = true;
  const std::string ca = std::string(samapi::kRecordOffset, ' ') + EncodeSamRecord(in);
  // The input still carries licence date 74 and local change 1 from the US half. The whole result
  // is replaced here, so the zeros expected below are the struct's defaults.
  f = ReadRecordFields(ca, ca, /*canadian=*/true);
  EXPECT_EQ(f.zip, "K1A 0B1");
  EXPECT_EQ(f.licence_date, 0);  // nothing after the postal code is read
  EXPECT_EQ(f.local_mark, 0);
  // A short answer reads as the blanks it was filled with.
  f = ReadRecordFields("", "", false);
  EXPECT_EQ(f.callsign, "");
  EXPECT_EQ(f.class_letter, ' ');
  // Twelve blanks hold no zero byte, so the field reads as empty, while the class letter is the
  // padding blank itself.
  EXPECT_EQ(f.first_name, "");
}

TEST(RecordFieldsTest, ClassesYearsAndDays) {
  struct ClassCase {
    char letter;
    const char* name;
    bool organisation;
  };
  // Only the first element names its type; the list's element type is deduced from it.
  for (const ClassCase& c : {ClassCase{'T', "Technician", false}, {'E', "Extra", false},
                             {'N', "Novice", false}, {'A', "Advanced", false},
                             {'G', "General", false}, {'C', "Club", true},
                             {'M', "Military", true}, {'R', "Races", true}}) {
    const LicenceClass* k = ClassOfLetter(c.letter);
    // Stops the test before the lines below would dereference null.
    ASSERT_NE(k, nullptr) << c.letter;
    EXPECT_STREQ(k->name, c.name);
    EXPECT_EQ(k->organisation, c.organisation);
  }
  EXPECT_EQ(ClassOfLetter('B'), nullptr);
  // The current year still counts as this century; one year later, 27, falls back to 1927.
  EXPECT_EQ(LicenceYear(26, 2026), 2026);
  EXPECT_EQ(LicenceYear(27, 2026), 1927);
  // The expiry switch between 92 and 93 is fixed and takes no current year.
  EXPECT_EQ(ExpiryYear(92), 2092);
  EXPECT_EQ(ExpiryYear(93), 1993);
  EXPECT_TRUE(LicensedBefore1981(58, 81));
  EXPECT_FALSE(LicensedBefore1981(58, 82));
  struct DayCase {
    int day, year, month, month_day;
  };
  // Day 60 tells leap years apart: 31 + 29 makes it 29 February in 2024 and 2000, but 1 March in
  // 2023 and in 1900, a century year not divisible by 400.
  for (const DayCase& d : {DayCase{1, 2023, 1, 1}, {60, 2024, 2, 29}, {60, 2023, 3, 1},
                           {60, 1900, 3, 1}, {60, 2000, 2, 29}, {365, 2023, 12, 31},
                           {366, 2024, 12, 31}}) {
    int month = 0, month_day = 0;
    ASSERT_TRUE(MonthAndDay(d.day, d.year, &month, &month_day)) << d.day << " " << d.year;
    EXPECT_EQ(month, d.month);
    EXPECT_EQ(month_day, d.month_day);
  }
  int month = 0, month_day = 0;
  EXPECT_FALSE(MonthAndDay(0, 2024, &month, &month_day));
  EXPECT_FALSE(MonthAndDay(-3, 2024, &month, &month_day));
  // Day 366 was accepted for 2024 above; 2023 ends at 365.
  EXPECT_FALSE(MonthAndDay(366, 2023, &month, &month_day));
}

}  // namespace
}  // namespace calldesk
