#include "samapi/import/licence_parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "samapi/import/test_rows.h"
#include "tests/test_support.h"

namespace samapi::import {
namespace {

using testing::Am;
using testing::CrLfLines;
using ::testing::ElementsAre;
using testing::En;
using ::testing::HasSubstr;
using testing::Hd;
using testing::Person;
using testing::StringSource;

struct EnResult {
  Table<EnRow> table;
  CollectBadLines bad;
  std::string Field(size_t row, TextRef EnRow::*field) const {
    return std::string(table.T(table.rows.at(row).*field));
  }
};

void ParseEn(const std::string& text, EnResult* r) {
  StringSource src(text);
  RecordReader reader(&src, "EN.dat", EnFormat(), &r->bad);
  ASSERT_TRUE(ReadEn(reader, &r->table));
}

Person Smith(int usi = 1) { return {usi, "KA1AAA", "SMITH", "JOHN", "Q"}; }

TEST(EnParseTest, PipeInsideStreetIsPutBackIntoTheStreet) {
  Person p = Smith();
  p.street = "12 OAK ST | PO BOX 5";
  EnResult r;
  ParseEn(CrLfLines({En(p)}), &r);
  ASSERT_EQ(r.table.rows.size(), 1u);
  EXPECT_TRUE(r.bad.entries.empty());
  EXPECT_EQ(r.Field(0, &EnRow::street), "12 OAK ST | PO BOX 5");
  EXPECT_EQ(r.Field(0, &EnRow::city), "SPRINGFIELD");
  EXPECT_EQ(r.Field(0, &EnRow::zip), "01101");
  EXPECT_EQ(r.Field(0, &EnRow::applicant_type), "I");
}

TEST(EnParseTest, PipeInsideEntityNameAndDoubledStateAreRepaired) {
  Person a = Smith(1);
  a.entity_name = "SMITH || JOHN";
  std::string doubled = En(Smith(2));
  doubled.replace(doubled.find("|MA|"), 4, "|MA|MA|");
  EnResult r;
  ParseEn(CrLfLines({En(a), doubled}), &r);
  ASSERT_EQ(r.table.rows.size(), 2u);
  EXPECT_TRUE(r.bad.entries.empty());
  EXPECT_EQ(r.Field(0, &EnRow::entity_name), "SMITH || JOHN");
  EXPECT_EQ(r.Field(1, &EnRow::state), "MA");
  EXPECT_EQ(r.Field(1, &EnRow::zip), "01101");
}

TEST(EnParseTest, RecordSplitOverTwoLinesIsJoined) {
  std::string rec = En(Smith(1));
  size_t cut = rec.find("SPRINGFIELD");
  std::string text = rec.substr(0, cut) + "\r\n" + rec.substr(cut) + "\r\n" + En(Smith(2)) + "\r\n";
  EnResult r;
  ParseEn(text, &r);
  ASSERT_EQ(r.table.rows.size(), 2u);
  EXPECT_TRUE(r.bad.entries.empty());
  EXPECT_EQ(r.Field(0, &EnRow::city), "SPRINGFIELD");  // the join blank is trimmed away
  EXPECT_EQ(r.table.rows[1].usi, 2);
}

TEST(EnParseTest, FieldStartingWithAQuoteSwallowsNothing) {
  Person a = Smith(1);
  a.first = "\"JACK\"";
  EnResult r;
  ParseEn(CrLfLines({En(a), En(Smith(2)), En(Smith(3))}), &r);
  ASSERT_EQ(r.table.rows.size(), 3u);
  EXPECT_EQ(r.Field(0, &EnRow::first), "\"JACK\"");
}

TEST(EnParseTest, ShortAndUnrepairableLinesAreReportedWithTheirLineNumbers) {
  std::string too_many = En(Smith(3));
  too_many.replace(too_many.find("|000|"), 5, "|X|Y|000|");
  EnResult r;
  ParseEn(CrLfLines({En(Smith(1)), "EN|2|||KB1BBB|L", too_many, "HD|4|x", En(Smith(5))}), &r);
  EXPECT_EQ(r.table.rows.size(), 2u);
  ASSERT_EQ(r.bad.entries.size(), 3u);
  EXPECT_EQ(r.bad.entries[0].file, "EN.dat");
  EXPECT_EQ(r.bad.entries[0].line, 2);
  EXPECT_THAT(r.bad.entries[0].reason, HasSubstr("6 fields, expected 30"));
  EXPECT_EQ(r.bad.entries[1].line, 3);
  EXPECT_THAT(r.bad.entries[1].reason, HasSubstr("32 fields"));
  EXPECT_EQ(r.bad.entries[2].line, 4);
}

TEST(EnParseTest, StrayCarriageReturnsAndExtraTrailingFieldsAreAccepted) {
  std::string rec = En(Smith(1));
  rec.insert(rec.find("SPRINGFIELD"), "\r");
  EnResult r;
  ParseEn(rec + "\r\n" + En(Smith(2)) + "|L1|EXTRA\n" + En(Smith(3)), &r);  // LF, no final end
  ASSERT_EQ(r.table.rows.size(), 3u);
  EXPECT_TRUE(r.bad.entries.empty());
  EXPECT_EQ(r.Field(0, &EnRow::city), "SPRINGFIELD");
  EXPECT_EQ(r.Field(1, &EnRow::applicant_type), "I");
}

TEST(EnParseTest, Latin1AndUtf8BothEndAsUtf8) {
  Person latin = Smith(1);
  latin.first = "REN\xC9";  // Latin-1 E acute
  Person utf8 = Smith(2);
  utf8.first = "REN\xC3\x89";
  EnResult r;
  ParseEn(CrLfLines({En(latin), En(utf8)}), &r);
  ASSERT_EQ(r.table.rows.size(), 2u);
  EXPECT_EQ(r.Field(0, &EnRow::first), "REN\xC3\x89");
  EXPECT_EQ(r.Field(1, &EnRow::first), "REN\xC3\x89");
}

TEST(EnParseTest, LicenseeRowWinsOverContactRowsOfTheSameLicence) {
  std::string contact = En(Smith(1));
  contact.replace(contact.find("|L|"), 3, "|CE|");
  contact.replace(contact.find("SMITH, JOHN Q"), 13, "CONTACT, ANN");
  EnResult r;
  ParseEn(CrLfLines({En(Smith(1)), contact}), &r);
  ASSERT_EQ(r.table.rows.size(), 1u);
  EXPECT_EQ(r.Field(0, &EnRow::entity_name), "SMITH, JOHN Q");
}

TEST(HdParseTest, DatesAreReadAndBadDatesReportedButTheLicenceKept) {
  Table<HdRow> t;
  CollectBadLines bad;
  StringSource src(CrLfLines({Hd(1, "KA1AAA", "A", "02/29/2024", "02/29/2034"),
                              Hd(2, "KB1BBB", "A", "13/01/2020", "01/01/2030"),
                              Hd(3, "KC1CCC", "E", "", "1/1/2030")}));
  RecordReader reader(&src, "HD.dat", HdFormat(), &bad);
  ASSERT_TRUE(ReadHd(reader, &t));
  ASSERT_EQ(t.rows.size(), 3u);
  EXPECT_EQ(t.rows[0].grant, 20240229);
  EXPECT_EQ(t.rows[0].expired, 0);  // 2034 has no 29 February
  EXPECT_EQ(t.rows[1].grant, 0);
  EXPECT_EQ(t.rows[1].expired, 20300101);
  EXPECT_EQ(t.rows[2].status, 'E');
  // Line 2 carries its bad grant date also as its last action date.
  ASSERT_EQ(bad.entries.size(), 4u);
  EXPECT_EQ(bad.entries[0].line, 1);
  EXPECT_THAT(bad.entries[0].reason, HasSubstr("expired_date \"02/29/2034\""));
  EXPECT_EQ(bad.entries[1].line, 2);
  EXPECT_THAT(bad.entries[1].reason, HasSubstr("grant_date \"13/01/2020\""));
  EXPECT_EQ(bad.entries[2].line, 2);
  EXPECT_EQ(bad.entries[3].line, 3);
  EXPECT_THAT(bad.entries[3].reason, HasSubstr("expired_date \"1/1/2030\""));
}

TEST(AmParseTest, ClassAndPreviousCallAreUpperCasedAndTheLastRowOfAUsiWins) {
  Table<AmRow> t;
  CollectBadLines bad;
  StringSource src(CrLfLines(
      {Am(2, "kb1bbb", "g", "kx1old"), Am(1, "KA1AAA", "E"), Am(2, "KB1BBB", "E", "KX1OLD")}));
  RecordReader reader(&src, "AM.dat", AmFormat(), &bad);
  ASSERT_TRUE(ReadAm(reader, &t));
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.rows[0].usi, 1);
  EXPECT_EQ(t.rows[1].operator_class, 'E');
  EXPECT_EQ(t.T(t.rows[1].previous_call), "KX1OLD");
}

TEST(IsedParseTest, HeaderSkippedQualificationsAndClubsRead) {
  std::vector<CaRow> rows;
  CollectBadLines bad;
  StringSource src(
      "callsign;first_name;surname;address_line;city;prov_cd;postal_code;qual_a;qual_b;qual_c;"
      "qual_d;qual_e;club_name;club_name_2;club_address;club_city;club_prov_cd;club_postal_code\r\n"
      "VE3XAB; Robert ;Tremblay;12 Maple Ave;Ottawa;ON;K1A0B1;A;;;D;;;;;;;\r\n"
      "VE3XCL;John;Wilson;;;ON;;;;;;E;EXAMPLE CLUB;;1 King St;Toronto;ON;M5H1A1\r\n");
  RecordReader reader(&src, "amateur_delim.txt", IsedFormat(), &bad);
  ASSERT_TRUE(ReadIsed(reader, &rows));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(bad.entries.empty());
  EXPECT_EQ(rows[0].first_name, "Robert");
  EXPECT_EQ(rows[0].quals, "AD");
  EXPECT_EQ(rows[1].quals, "E");
  EXPECT_EQ(rows[1].club_name, "EXAMPLE CLUB");
  EXPECT_EQ(rows[1].club_postal_code, "M5H1A1");
}

// A ";" typed inside a field shifts every field after it (here the city becomes
// " Apt 4" and the postal code "ON"); such a line cannot be read safely.
TEST(IsedParseTest, LinesWithExtraFieldsAreReported) {
  std::vector<CaRow> rows;
  CollectBadLines bad;
  StringSource src(
      "callsign;first_name;surname;address_line;city;prov_cd;postal_code;qual_a;qual_b;qual_c;"
      "qual_d;qual_e;club_name;club_name_2;club_address;club_city;club_prov_cd;club_postal_code\r\n"
      "VE3XAB;Robert;Tremblay;12 Maple Ave; Apt 4;Ottawa;ON;K1A0B1;A;;;D;;;;;;;\r\n"
      "VE3XCD;Anne;Roy;1 Elm St;Ottawa;ON;K1A0B2;A;;;;;;;;;;\r\n");
  RecordReader reader(&src, "amateur_delim.txt", IsedFormat(), &bad);
  ASSERT_TRUE(ReadIsed(reader, &rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].callsign, "VE3XCD");
  EXPECT_EQ(rows[0].postal_code, "K1A0B2");
  ASSERT_EQ(bad.entries.size(), 1u);
  EXPECT_EQ(bad.entries[0].line, 2);
  EXPECT_THAT(bad.entries[0].reason, HasSubstr("19 fields, expected 18"));
}

TEST(ParseUlsDateTest, Cases) {
  struct Case {
    const char* text;
    bool ok;
    Ymd date;
  } cases[] = {{"", true, 0},
               {"03/15/2019", true, 20190315},
               {"02/29/2000", true, 20000229},
               {"02/29/1900", false, 0},
               {"04/31/2020", false, 0},
               {"2020-01-01", false, 0},
               {"00/10/2020", false, 0},
               {"1/10/2020", false, 0}};
  for (const Case& c : cases) {
    Ymd d = -1;
    EXPECT_EQ(ParseUlsDate(c.text, &d), c.ok) << c.text;
    EXPECT_EQ(d, c.date) << c.text;
  }
}

// The Census layout is told by "GEOID_ZCTA5_20" anywhere in the first line; a header
// without that very column is refused, not read past its fields.
TEST(ReadCountiesTest, ACensusHeaderWithoutItsColumnsIsRefused) {
  calldesk::testing::ScopedTempDir dir;
  const char* const headers[] = {
      "DGEOID_ZCTA5_20x|NAMELSAD_COUNTY_20|AREALAND_PART\n03060|Hillsborough County|5\n",
      "GEOID_ZCTA5_20|NAMELSAD_COUNTY_20\n03060|Hillsborough County\n",
  };
  for (const char* text : headers) {
    SCOPED_TRACE(text);
    dir.Write("census.txt", text);
    CountyTable counties;
    CollectBadLines bad;
    std::string err;
    EXPECT_FALSE(ReadCounties(dir.File("census.txt"), &counties, &bad, &err));
    EXPECT_THAT(err, HasSubstr("header lacks GEOID_ZCTA5_20, NAMELSAD_COUNTY_20 or AREALAND_PART"));
    EXPECT_TRUE(counties.empty());
  }
}

}  // namespace
}  // namespace samapi::import
