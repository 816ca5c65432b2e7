/*
 * These tests encode a station into a SAM record, pass it through RenderSamRecord as a lookup
 * would, and compare the labelled lines, the summary and the zip text. A fake SAM service answers
 * the county, callsign and grid requests and records the function codes, so a test can also prove
 * that a request was not made. Value-parameterised suites walk the edges of the date, class and
 * county rules. The callsign lookups and DayOfYearText are called directly. Several tests feed in
 * control bytes, because database text must not be able to end a line or a message.
 */
#include "sam/record_render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "sam/sam_functions.h"
#include "samapi/sam_record.h"
#include "tests/fake_sam.h"
#include "tests/test_support.h"

namespace calldesk {
namespace {

using std::string_literals::operator""s;
using testing::CrLf;

// A record whose numbers include bytes that upper-casing would alter: birth date
// 106 (6Ah, "j"), licence date 100 (64h, "d"), expiry year 97 (61h, "a").
samapi::SamFields Station() {
  // The lower-case initial shows that texts come from the upper-cased copy, while the numbers must
  // come from the unchanged one. Were the expiry year read from the upper-cased copy, 61h would
  // become 41h, that is 65, and the line would say 2065 instead of 1997.
  samapi::SamFields f;
  f.callsign = "N0CALL";
  f.class_letter = 'E';
  f.last_name = "Smith";
  f.first_name = "John";
  f.middle_initial = 'q';
  f.address = "12 Main St";
  f.city = "Nashua";
  f.state = "NH";
  f.zip = "03060";
  f.birth_year = "45";
  f.birth_date = 106;
  f.expiry_date = 60;
  f.expiry_year = 97;
  f.licence_date = 100;
  f.licence_year = 85;
  return f;
}

// The three outputs of one rendering; the summary is what RenderSamRecord leaves in its `raw`
// argument.
struct Rendered {
  std::string text, summary, zip;
};

class RenderTest : public ::testing::Test {
 protected:
  // All date and old-call features are on by default, and the station's zipcode has a county.
  // Without an answered county request the renderer would skip the licence, expiry and old-call
  // parts as well.
  RenderTest() : test_(fake_.NewMultiplex()) {
    run().flag_birth_date = run().flag_licence_date = run().flag_expiry_date =
        run().flag_call_change = true;
    fake_.SetCounty("03060", "HILLSBOROUGH");
  }

  calldesk::Run& run() { return test_.run; }

  // Renders `record` as a callsign lookup hands it over: the response upper-cased
  // and unchanged.
  Rendered Render(const std::string& record, const std::string& callsign = "N0CALL") {
    // The buffer starts as spaces, so bytes that the record answer does not fill read as blanks.
    std::string response(600, ' ');
    samapi::PutRecordAnswer(response, record);
    // Both copies must be taken before the call, since it writes over them: `upper` serves as the
    // county buffer and `raw` receives the summary.
    std::string upper = Upper(response);
    std::string raw = response;
    Rendered r;
    // Old content shows that the text is replaced and not appended to.
    r.text = "old text";
    RenderSamRecord(run(), callsign, upper, r.text, raw, r.zip);
    r.summary = raw;
    return r;
  }
  Rendered Render(const samapi::SamFields& f) { return Render(samapi::EncodeSamRecord(f)); }

  // Must stay declared before `test_`, whose constructor takes a multiplex made from it; members
  // are built in this order and destroyed in reverse.
  testing::FakeSam fake_;
  testing::TestRun test_;
};

// Day 106 less 31, 28 and 31 leaves April 16, and day 100 leaves April 10. Text fields keep one
// blank behind them, hence the line ends such as "SMITH ". The county request (21) must come
// before the old-call request (24), which is made only once the county was answered.
TEST_F(RenderTest, FullUsRecord) {
  fake_.SetOldCall("N0CALL", "WA1XYZ");
  Rendered r = Render(Station());
  EXPECT_EQ(r.text, CrLf({"Call     = N0CALL", "Old Call = WA1XYZ", "Name     = JOHN Q SMITH ",
                          "Address  = 12 MAIN ST ", "City     = NASHUA NH 03060 ",
                          "County   = HILLSBOROUGH ", "Class    = Extra",
                          "Born     = April 16, 1945", "Licensed = April 10, 1985",
                          "Expires  = March 1, 1997"}));
  EXPECT_EQ(r.summary, "N0CALL JOHN Q SMITH 12 MAIN ST NASHUA NH 03060 1945");
  EXPECT_EQ(r.zip, "03060 ");
  EXPECT_EQ(fake_.calls, (std::vector<int>{21, 24}));
}

// The same path with a real lookup answer in place of a hand-built response. No former callsign is
// known here, so the Name line follows the Call line directly although the old-call feature is on.
TEST_F(RenderTest, RendersTheAnswerOfACallsignLookup) {
  fake_.AddRaw(samapi::EncodeSamRecord(Station()));
  std::string raw = SamLookupCallsign(run(), "N0CALL");
  std::string upper = Upper(raw);
  std::string text, zip = " ";
  RenderSamRecord(run(), "N0CALL", upper, text, raw, zip);
  EXPECT_TRUE(StartsWith(text, "Call     = N0CALL\r\nName     = JOHN Q SMITH \r\n")) << text;
  EXPECT_NE(text.find("\r\nBorn     = April 16, 1945\r\n"), std::string::npos) << text;
  EXPECT_EQ(raw, "N0CALL JOHN Q SMITH 12 MAIN ST NASHUA NH 03060 1945");
}

// The county has no feature flag and is still asked for. The former callsign is known to the
// service, but with its flag off function 24 must not be called at all.
TEST_F(RenderTest, WithoutFeatureFlagsOnlyTheBirthYearIsShown) {
  run().flag_birth_date = run().flag_licence_date = run().flag_expiry_date =
      run().flag_call_change = false;
  fake_.SetOldCall("N0CALL", "WA1XYZ");
  Rendered r = Render(Station());
  EXPECT_EQ(r.text, CrLf({"Call     = N0CALL", "Name     = JOHN Q SMITH ",
                          "Address  = 12 MAIN ST ", "City     = NASHUA NH 03060 ",
                          "County   = HILLSBOROUGH ", "Class    = Extra", "Born     = 1945"}));
  EXPECT_EQ(fake_.calls, (std::vector<int>{21}));
}

// What opens the way to the dates is that the service answered, not that the county has a name.
TEST_F(RenderTest, CountyEmptyGivesNoCountyLineButKeepsTheDates) {
  fake_.SetCounty("03060", "");
  Rendered r = Render(Station());
  EXPECT_EQ(r.text.find("County"), std::string::npos);
  EXPECT_NE(r.text.find("Licensed = April 10, 1985\r\n"), std::string::npos);
}

// Without a county answer the renderer skips the whole block that holds the dates and the old
// call. Born falls back to the plain year, which was worked out before the request.
TEST_F(RenderTest, UnansweredCountyDropsCountyDatesAndOldCall) {
  fake_.SetOldCall("N0CALL", "WA1XYZ");
  samapi::SamFields f = Station();
  f.zip = "99999";  // no county known
  Rendered r = Render(f);
  EXPECT_EQ(r.text, CrLf({"Call     = N0CALL", "Name     = JOHN Q SMITH ",
                          "Address  = 12 MAIN ST ", "City     = NASHUA NH 99999 ",
                          "Class    = Extra", "Born     = 1945"}));
  EXPECT_EQ(fake_.calls, (std::vector<int>{21}));
}

// One county answer and the line it must give.
struct CountyCase {
  std::string answer;  // function 21 answer from byte 4 on; the rest stays spaces
  std::string line;    // "" for no County line
};

class CountyTextTest : public ::testing::TestWithParam<CountyCase> {};

// The county text runs to the answer's last non-space byte, which is taken as the
// terminator and written as a space, whatever that byte is.
TEST_P(CountyTextTest, EndsAtTheLastNonSpaceByte) {
  testing::FakeSam fake;
  fake.Add(Station());
  testing::TestRun test(NewInProcessMultiplex(
      [&](Registers& regs, std::string_view request, std::string& buffer) {
        // Only the county request, told by its first byte, gets the handmade answer; the record
        // lookup and the rest go to the fake.
        if (request.empty() || request[0] != 21) return fake.Handle(regs, request, buffer);
        // The first zero byte marks the request as answered, and the county text starts at byte 4.
        // As many bytes are replaced as are written, so the spaces behind them stay. The `s`
        // suffix is needed: a plain literal would end at its first zero byte.
        buffer.replace(0, 4 + GetParam().answer.size(), "\0\0\0\0"s + GetParam().answer);
      }));
  std::string raw = SamLookupCallsign(test.run, "N0CALL");
  std::string upper = Upper(raw);
  std::string text, zip = " ";
  RenderSamRecord(test.run, "N0CALL", upper, text, raw, zip);
  const std::string& line = GetParam().line;
  if (line.empty()) {
    EXPECT_EQ(text.find("County"), std::string::npos) << text;
  } else {
    // Matching from the City line through to the start of the Class line pins the place of the
    // county and that nothing else slips in between.
    EXPECT_NE(text.find("\r\nCity     = NASHUA NH 03060 \r\n" + line + "\r\nClass    = "),
              std::string::npos)
        << text;
  }
}

// "KINGS" without a terminator loses its S, because the last non-space byte is taken for one. In
// "KINGS\0  \0" only the final zero becomes a space; the inner one stays, as ControlsAsBlanks
// leaves zero bytes alone. A lone zero turns into a single space, which is too little for a County
// line.
INSTANTIATE_TEST_SUITE_P(
    Answers, CountyTextTest,
    ::testing::Values(CountyCase{"HILLSBOROUGH\0"s, "County   = HILLSBOROUGH "},
                      CountyCase{"NEW YORK\0"s, "County   = NEW YORK "},
                      CountyCase{"KINGS", "County   = KING "},  // no terminator sent
                      CountyCase{"KINGS\0  \0"s, "County   = KINGS\0   "s},
                      CountyCase{"\0"s, ""}, CountyCase{"", ""}));

// A class letter, its expected line, and whether the Born line stays.
struct ClassCase {
  char letter;
  const char* line;  // "" for none
  bool born;
};

class ClassNameTest : public RenderTest, public ::testing::WithParamInterface<ClassCase> {};

// Club, Military and Races drop only the Born line. The year in the summary is a separate value
// and must stay.
TEST_P(ClassNameTest, NamesTheClassAndDropsBornForClubMilitaryRaces) {
  samapi::SamFields f = Station();
  f.class_letter = GetParam().letter;
  Rendered r = Render(f);
  std::string line = GetParam().line;
  if (line.empty()) {
    EXPECT_EQ(r.text.find("Class"), std::string::npos);
  } else {
    EXPECT_NE(r.text.find("\r\n" + line + "\r\n"), std::string::npos) << r.text;
  }
  EXPECT_EQ(r.text.find("Born     = ") != std::string::npos, GetParam().born);
  // The summary keeps its year whatever the class.
  EXPECT_TRUE(EndsWith(r.summary, " 1945"));
}

// A letter without a name is shown as it is and keeps the Born line. A space or a zero byte gives
// no Class line, since only values above a space count.
INSTANTIATE_TEST_SUITE_P(
    Letters, ClassNameTest,
    ::testing::Values(ClassCase{'T', "Class    = Technician", true},
                      ClassCase{'E', "Class    = Extra", true},
                      ClassCase{'N', "Class    = Novice", true},
                      ClassCase{'A', "Class    = Advanced", true},
                      ClassCase{'G', "Class    = General", true},
                      ClassCase{'C', "Class    = Club", false},
                      ClassCase{'M', "Class    = Military", false},
                      ClassCase{'R', "Class    = Races", false},
                      ClassCase{'P', "Class    = P", true},  // the letter itself
                      ClassCase{' ', "", true}, ClassCase{'\0', "", true}));

// A stored day of the year and two-digit year, shared by the licence and expiry suites, which
// place the century differently.
struct DateCase {
  int day;
  int year;  // stored two-digit year
  const char* text;  // "" for no line
};

class LicensedTest : public RenderTest, public ::testing::WithParamInterface<DateCase> {};

// Today is 2026 in the test clock: two-digit years up to 26 are this century.
TEST_P(LicensedTest, RendersTheLicenceDate) {
  samapi::SamFields f = Station();
  f.licence_date = static_cast<int16_t>(GetParam().day);
  f.licence_year = static_cast<uint8_t>(GetParam().year);
  Rendered r = Render(f);
  std::string text = GetParam().text;
  if (text.empty()) {
    EXPECT_EQ(r.text.find("Licensed"), std::string::npos) << r.text;
  } else {
    EXPECT_NE(r.text.find("\r\nLicensed = " + text + "\r\n"), std::string::npos) << r.text;
  }
}

// Day 58 of 81 is a fixed pair that reads "Before 1981"; day 59 is already an ordinary date. A
// zero in either the day or the year means no line. Year 26 gives 2026 but 27 gives 1927, so the
// expected texts depend on the test clock. Day 300 of 2005 less the 273 days up to September
// leaves October 27.
INSTANTIATE_TEST_SUITE_P(Dates, LicensedTest,
                         ::testing::Values(DateCase{58, 81, "Before 1981"},
                                           DateCase{59, 81, "February 28, 1981"},
                                           DateCase{0, 85, ""}, DateCase{100, 0, ""},
                                           DateCase{62, 85, "March 3, 1985"},
                                           DateCase{60, 24, "February 29, 2024"},
                                           DateCase{60, 26, "March 1, 2026"},
                                           DateCase{60, 27, "March 1, 1927"},
                                           DateCase{300, 5, "October 27, 2005"}));

// Expiry years do not look at the clock: stored values below 93 belong to the 2000s and 93 to 99
// to the 1900s.
class ExpiresTest : public RenderTest, public ::testing::WithParamInterface<DateCase> {};

TEST_P(ExpiresTest, RendersTheExpiryDate) {
  samapi::SamFields f = Station();
  f.expiry_date = static_cast<int16_t>(GetParam().day);
  f.expiry_year = static_cast<uint8_t>(GetParam().year);
  Rendered r = Render(f);
  std::string text = GetParam().text;
  if (text.empty()) {
    EXPECT_EQ(r.text.find("Expires"), std::string::npos) << r.text;
  } else {
    EXPECT_NE(r.text.find("\r\nExpires  = " + text + "\r\n"), std::string::npos) << r.text;
  }
}

// Years 92 and 93 sit on either side of the century limit. Year 0 is valid here, unlike in a
// licence date, and 2000 is a leap year, so day 60 is February 29. Day 0 gives an empty month
// text, and day 400 runs past December without setting one; both suppress the line.
INSTANTIATE_TEST_SUITE_P(Dates, ExpiresTest,
                         ::testing::Values(DateCase{10, 92, "January 10, 2092"},
                                           DateCase{10, 93, "January 10, 1993"},
                                           DateCase{10, 5, "January 10, 2005"},
                                           DateCase{60, 96, "February 29, 1996"},
                                           DateCase{60, 0, "February 29, 2000"},
                                           DateCase{0, 95, ""},
                                           DateCase{400, 95, ""}));  // past the year's end

// The stored birth year and day, with the Born text and summary year they must give.
struct BirthCase {
  const char* stored;  // the two birth-year characters
  int day;
  const char* born;  // "" for no Born line
  const char* summary_year;
};

class BirthTest : public RenderTest, public ::testing::WithParamInterface<BirthCase> {};

TEST_P(BirthTest, RendersBornAndTheSummaryYear) {
  samapi::SamFields f = Station();
  f.birth_year = GetParam().stored;
  f.birth_date = static_cast<int16_t>(GetParam().day);
  Rendered r = Render(f);
  std::string born = GetParam().born;
  if (born.empty()) {
    EXPECT_EQ(r.text.find("Born"), std::string::npos) << r.text;
  } else {
    EXPECT_NE(r.text.find("\r\nBorn     = " + born + "\r\n"), std::string::npos) << r.text;
  }
  // With no usable year the summary ends in the blank behind the zipcode, so the comparison also
  // pins that trailing blank.
  EXPECT_EQ(r.summary,
            "N0CALL JOHN Q SMITH 12 MAIN ST NASHUA NH 03060 " + std::string(GetParam().summary_year));
}

// A year equal to today's or later falls in the previous century: with 2026 as today, "24" is 2024
// but "26" is 1926. Day 0 leaves the year standing alone. "4A" and "-5" show that both characters
// must be digits; a looser number parser would take part of them.
INSTANTIATE_TEST_SUITE_P(
    Years, BirthTest,
    ::testing::Values(BirthCase{"45", 185, "July 4, 1945", "1945"},
                      BirthCase{"10", 1, "January 1, 2010", "2010"},
                      BirthCase{"26", 1, "January 1, 1926", "1926"},  // not before today
                      BirthCase{"24", 60, "February 29, 2024", "2024"},
                      BirthCase{"45", 0, "1945", "1945"},
                      BirthCase{"  ", 185, "", ""},   // no birth year stored
                      BirthCase{"4A", 185, "", ""},
                      BirthCase{"-5", 185, "", ""}));

TEST_F(RenderTest, CanadianLayoutShowsThePostalCodeAndNothingAfterIt) {
  samapi::SamFields f = Station();
  f.callsign = "VE3XYZ";
  f.canadian = true;
  f.city = "Ottawa";
  f.state = "ON";
  f.zip = "K1A 0B1";
  std::string record = samapi::EncodeSamRecord(f);
  record[121] = 1;  // not read in this layout
  // The renderer picks the Canadian layout from this prefix, not from anything in the record, so a
  // caller must set it to match.
  run().msg.find_prefix = "VE";
  Rendered r = Render(record, "VE3XYZ");
  // The postal code is taken as seven bytes without the blank that the US zip text carries. Birth
  // year, county, dates and old call are all skipped, so no request may be recorded.
  EXPECT_EQ(r.text, CrLf({"Call     = VE3XYZ", "Name     = JOHN Q SMITH ",
                          "Address  = 12 MAIN ST ", "City     = OTTAWA ON K1A 0B1",
                          "Class    = Extra"}));
  EXPECT_EQ(r.summary, "VE3XYZ JOHN Q SMITH 12 MAIN ST OTTAWA ON K1A 0B1");
  EXPECT_EQ(r.zip, "K1A 0B1");
  EXPECT_TRUE(fake_.calls.empty());
}

// Mark 3 skips the birth year as well as the requests, so neither a Born line nor a summary year
// appears. The white pages are looked up outside that branch and still add their line, before the
// closing note.
TEST_F(RenderTest, AddedAtThisBbsMakesNoSamapiCall) {
  run().settings.white_pages_on = true;
  run().settings.wp_path = "";
  test_.dir.Write("5L.WP", "C~N0CALL N~JOHN Q~N0BBS\n");
  samapi::SamFields f = Station();
  f.local_change = 3;
  Rendered r = Render(f);
  EXPECT_EQ(r.text, CrLf({"Call     = N0CALL", "Name     = JOHN Q SMITH ",
                          "Address  = 12 MAIN ST ", "City     = NASHUA NH 03060 ",
                          "Class    = Extra", "Home BBS = N0BBS", "",
                          "This call was added to the database at this BBS"}));
  EXPECT_EQ(r.summary, "N0CALL JOHN Q SMITH 12 MAIN ST NASHUA NH 03060 ");
  EXPECT_TRUE(fake_.calls.empty());
}

// Unlike mark 3, mark 1 keeps the county and the dates; the note is added last, behind an empty
// line.
TEST_F(RenderTest, EditedAtThisBbsIsNotedAfterTheWholeRecord) {
  run().flag_call_change = false;
  samapi::SamFields f = Station();
  f.local_change = 1;
  Rendered r = Render(f);
  EXPECT_TRUE(EndsWith(r.text, "Expires  = March 1, 1997\r\n\r\n"
                               "This call's data has been edited at this BBS\r\n"))
      << r.text;
}

TEST_F(RenderTest, WhitePagesHomeBbsLineFollowsTheDates) {
  run().settings.white_pages_on = true;
  run().settings.wp_path = "";
  run().flag_call_change = false;
  // With no white pages file the lookup still returns a line, so the Home BBS label is present
  // either way.
  Rendered missing = Render(Station());
  EXPECT_TRUE(EndsWith(missing.text, "Expires  = March 1, 1997\r\n"
                                     "Home BBS = No Wpage data on file\r\n"));
  test_.dir.Write("5L.WP", "C~N0CALL N~JOHN Q~N0BBS.NH Z~03060\r\n");
  // The second rendering must see the file written in between: the earlier miss may not be
  // remembered.
  Rendered found = Render(Station());
  EXPECT_TRUE(EndsWith(found.text, "Expires  = March 1, 1997\r\nHome BBS = N0BBS.NH\r\n"));
}

// RenderSamRecord clears the indicator once it has picked the label. Left set, it would mark the
// next, unrelated record as a new call.
TEST_F(RenderTest, NewCallIndicatorMarksOneRecordOnly) {
  run().new_call_indicator = true;
  EXPECT_TRUE(StartsWith(Render(Station()).text, "New Call = N0CALL\r\n"));
  EXPECT_FALSE(run().new_call_indicator);
  EXPECT_TRUE(StartsWith(Render(Station()).text, "Call     = N0CALL\r\n"));
}

// The 21 letters fill the last-name field with no room for a zero byte; that field alone counts as
// ended there. The address also lacks a zero byte but has no such rule, so it reads as empty.
TEST_F(RenderTest, NameFieldsFollowTheirZeroBytes) {
  samapi::SamFields f = Station();
  f.first_name = "";
  f.middle_initial = ' ';
  f.last_name = "ABCDEFGHIJKLMNOPQRSTU";  // fills its field; the end is implied
  std::string record = samapi::EncodeSamRecord(f);
  record.replace(44, 36, std::string(36, 'X'));  // address without terminator
  Rendered r = Render(record);
  EXPECT_NE(r.text.find("\r\nName     = ABCDEFGHIJKLMNOPQRSTU \r\nAddress  = \r\n"),
            std::string::npos)
      << r.text;
  EXPECT_EQ(r.summary, "N0CALL ABCDEFGHIJKLMNOPQRSTU NASHUA NH 03060 1945");
}

// Three bytes are far less than a record. Padding with spaces keeps the fixed offsets inside the
// string, and the blank name is trimmed away.
TEST_F(RenderTest, ShortResponseReadsAsSpaces) {
  std::string upper = "\0\0\0"s;
  std::string raw = upper;
  std::string text, zip;
  RenderSamRecord(run(), "N0CALL", upper, text, raw, zip);
  EXPECT_TRUE(StartsWith(text, "Call     = N0CALL\r\nName     = \r\n")) << text;
}

// Text from the database is data: every control byte and DEL in a field reaches the
// reply as a blank, so no field can end a line, end the message or begin another.
TEST_F(RenderTest, ControlBytesInFieldsAreWrittenAsBlanks) {
  samapi::SamFields f = Station();
  // DEL is above a space, so the Class line is written, but its one character comes out as a
  // blank.
  f.class_letter = '\x7f';
  f.last_name = "Sm\x1b[2Jth";
  f.first_name = "Jo\x7fhn";
  f.middle_initial = '\v';
  // Without the blanking, this field would end the message and begin a bulletin in the reply.
  f.address = "1\r\n/EX\r\nSB ALL @ WW < N0CALL";
  f.city = "Nashua\t";
  fake_.SetCounty("03060", "HILLS\r\nBORO");
  fake_.SetOldCall("N0CALL", "W\r\nX");
  Rendered r = Render(f);
  // Each control byte becomes one blank, so CR LF leaves two, and text such as "/EX" stays visible
  // but can no longer stand on a line of its own.
  EXPECT_EQ(r.text, CrLf({"Call     = N0CALL", "Old Call = W  X", "Name     = JO HN   SM [2JTH ",
                          "Address  = 1  /EX  SB ALL @ WW < N0CALL ",
                          "City     = NASHUA  NH 03060 ", "County   = HILLS  BORO ",
                          "Class    =  ", "Born     = April 16, 1945",
                          "Licensed = April 10, 1985", "Expires  = March 1, 1997"}));
  EXPECT_EQ(r.summary,
            "N0CALL JO HN   SM [2JTH 1  /EX  SB ALL @ WW < N0CALL NASHUA  NH 03060 1945");
}

TEST_F(RenderTest, NoControlByteOfAnyFieldReachesTheText) {
  // Every byte from 01h to 1Fh and DEL, in every text field of a US and a Canadian
  // record, and in the callsign handed in.
  std::string controls;
  for (int c = 1; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  controls.push_back('\x7f');
  for (bool canadian : {false, true}) {
    SCOPED_TRACE(canadian);
    samapi::SamFields f = Station();
    f.canadian = canadian;
    f.class_letter = '\x1b';
    f.middle_initial = '\r';
    // The 32 control characters are split over the two name fields, 21 and 11, so between them the
    // names carry the full set.
    f.last_name = controls.substr(0, 21);
    f.first_name = controls.substr(21);
    f.address = controls;
    f.city = controls.substr(3);
    f.state = "\r\n";
    f.zip = canadian ? "\r\n/EX\r\n" : "\x1b\r\n\x7f\x08";
    fake_.SetCounty(f.zip, controls);
    // The literal is split because a hex escape would otherwise take the following "0C" as further
    // digits.
    fake_.SetOldCall("N\x1b" "0C", controls);
    run().msg.find_prefix = canadian ? "VE" : "";
    Rendered r = Render(samapi::EncodeSamRecord(f), "N\x1b" "0C");
    std::string text = r.text;
    // The renderer's own line ends are replaced first. A CR or LF still found afterwards can only
    // stem from a field and fails the check below.
    for (size_t p; (p = text.find("\r\n")) != std::string::npos;) text.replace(p, 2, "|");
    for (const std::string* s : {&text, &r.summary, &r.zip})
      for (char c : *s)
        EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 && c != '\x7f')
            << "byte " << static_cast<int>(c) << " in " << *s;
  }
}

// The summary begins a line of the condensed replies: a callsign field reading "/EX"
// must not end the message there.
TEST_F(RenderTest, SummaryNeverReadsAsTheEndLine) {
  samapi::SamFields f = Station();
  // The leading blank is trimmed from the callsign field, so the summary would start with "/EX1";
  // the slash becomes a blank and the length stays the same.
  f.callsign = " /ex1";
  EXPECT_EQ(Render(samapi::EncodeSamRecord(f), "/EX1").summary,
            " EX1 JOHN Q SMITH 12 MAIN ST NASHUA NH 03060 1945");
}

TEST(ControlsAsBlanksTest, BlanksControlBytesAndDelOnly) {
  // Seven control bytes and the space already there make eight blanks.
  EXPECT_EQ(ControlsAsBlanks("A\x01\t\r\n\x1b\x1f\x7f Z"), "A        Z");
  // Zero bytes are the renderers' business; 80h and up are characters of the text.
  EXPECT_EQ(ControlsAsBlanks("A\0\x80\x9b\xff"s), "A\0\x80\x9b\xff"s);
  // Leading blanks and lower case do not hide an end line. Behind other text "/EX" is harmless and
  // stays.
  EXPECT_EQ(NotAnEndLine("  /ex rest"), "   ex rest");
  EXPECT_EQ(NotAnEndLine("N0CALL /EX"), "N0CALL /EX");
}

// The day handed in, the expected text, and what the call leaves in `day`, which it counts down
// month by month.
struct DayCase {
  int day;
  double year;
  const char* text;
  int day_after;
};

class DayOfYearTest : public ::testing::TestWithParam<DayCase> {};

TEST_P(DayOfYearTest, WalksTheMonths) {
  int day = GetParam().day;
  // The starting text tells two outcomes apart: day 0 clears it, while a day beyond the year
  // leaves it as it was.
  std::string text = "unchanged";
  DayOfYearText(day, GetParam().year, text);
  EXPECT_EQ(text, GetParam().text);
  EXPECT_EQ(day, GetParam().day_after);
}

// Day 60 is the leap-year probe: February 29 in 2024 and 2000, March 1 in 2023 and in 1900, a
// century year not divisible by 400. Day 185 of 1945 less 181 days up to June is July 4. Day 366
// of 2023 passes all twelve months and leaves 1.
INSTANTIATE_TEST_SUITE_P(
    Days, DayOfYearTest,
    ::testing::Values(DayCase{0, 2024, "", 0}, DayCase{1, 2023, "January 1", 1},
                      DayCase{31, 2023, "January 31", 31}, DayCase{32, 2023, "February 1", 1},
                      DayCase{60, 2024, "February 29", 29}, DayCase{60, 2023, "March 1", 1},
                      DayCase{60, 1900, "March 1", 1}, DayCase{60, 2000, "February 29", 29},
                      DayCase{185, 1945, "July 4", 4}, DayCase{365, 2023, "December 31", 31},
                      DayCase{366, 2024, "December 31", 31},
                      DayCase{366, 2023, "unchanged", 1}));

TEST_F(RenderTest, NewCallLookupSetsTheIndicatorOnlyWithASuccessor) {
  fake_.SetNewCall("WA1OLD", "N0NEW");
  std::string successor = "stale";
  NewCallLookup(run(), "WA1OLD", successor);
  EXPECT_EQ(successor, "N0NEW");
  EXPECT_TRUE(run().new_call_indicator);
  // A callsign without a successor must clear both the old result and the indicator that the first
  // lookup set.
  NewCallLookup(run(), "K1NONE", successor);
  EXPECT_EQ(successor, "");
  EXPECT_FALSE(run().new_call_indicator);
  // Found, but the answer names no successor: no record can be shown as its new call.
  fake_.SetNewCall("K1BLNK", "");
  // Set by hand, so that the check proves the lookup clears it and not merely that it was never
  // set.
  run().new_call_indicator = true;
  NewCallLookup(run(), "K1BLNK", successor);
  EXPECT_EQ(successor, "");
  EXPECT_FALSE(run().new_call_indicator);
  // The successor is shown in the reply: its control bytes are blanks.
  fake_.SetNewCall("K1ESC", "\x1b" "N0\r\nX");
  NewCallLookup(run(), "K1ESC", successor);
  // The answer's six bytes become " N0  X"; trimming follows the blanking, so the blank left by
  // the leading escape goes too.
  EXPECT_EQ(successor, "N0  X");
}

// The former callsign sits at byte 8 of its answer, not at byte 4 as the successor does. A miss
// must clear the earlier result. In the last case the DEL becomes an inner blank that stays, and
// the blank from the final escape is trimmed off.
TEST_F(RenderTest, OldCallLookupGivesTheFormerCallsign) {
  fake_.SetOldCall("N0CALL", "WB2A");
  std::string old_call = "stale";
  OldCallLookup(run(), "N0CALL", old_call);
  EXPECT_EQ(old_call, "WB2A");
  OldCallLookup(run(), "K1NONE", old_call);
  EXPECT_EQ(old_call, "");
  fake_.SetOldCall("N1ESC", "WB\x7f" "2A\x1b");
  OldCallLookup(run(), "N1ESC", old_call);
  EXPECT_EQ(old_call, "WB 2A");
}

}  // namespace
}  // namespace calldesk

namespace calldesk {
namespace {

// The grid square of the zipcode's area follows the County line, or stands where it
// would, only when the service says it knows squares and gives one.
TEST_F(RenderTest, GridSquareFollowsTheCountyLine) {
  fake_.SetGrid("03060", "FN42");
  fake_.SetGrid("03431", "FN32");
  struct Case {
    const char* name;
    bool flag;
    const char* zip;
    const char* county;  // nullptr: none
    std::string want_after_city;
  };
  // The second case has no county for its zipcode and still gets a square, because the grid
  // request does not wait for a county answer. The last case uses a zipcode whose square is known,
  // so only the flag can keep the line away.
  const Case cases[] = {
      {"with county", true, "03060", "HILLSBOROUGH",
       "County   = HILLSBOROUGH \r\nGrid     = FN42 (zipcode area)\r\nClass    = "},
      {"without county", true, "03431", nullptr,
       "Grid     = FN32 (zipcode area)\r\nClass    = "},
      {"no square for the zip", true, "99999", nullptr, "Class    = "},
      {"service without squares", false, "03060", "HILLSBOROUGH",
       "County   = HILLSBOROUGH \r\nClass    = "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run().flag_grid = c.flag;
    samapi::SamFields f = Station();
    f.zip = c.zip;
    const Rendered r = Render(f);
    // Moves to the start of the line behind City; the 2 is the length of CR LF.
    const size_t city_end = r.text.find("\r\n", r.text.find("City     = ")) + 2;
    EXPECT_EQ(r.text.substr(city_end, c.want_after_city.size()), c.want_after_city) << r.text;
  }
}

TEST_F(RenderTest, GridAnswerThatIsNoSquareAddsNothing) {
  run().flag_grid = true;
  // In turn: line-end bytes inside, letters beyond R, only three characters, and lower case. A
  // square must be two letters from A to R and two digits.
  for (const char* square : {"F\r\n4", "ZZ99", "FN4", "fn42"}) {
    SCOPED_TRACE(square);
    fake_.SetGrid("03060", square);
    const Rendered r = Render(Station());
    EXPECT_EQ(r.text.find("Grid"), std::string::npos) << r.text;
  }
}

// Both kinds of record leave the renderer's path before the grid request. The recorded calls are
// checked as well as the text, so an answer fetched and then dropped would also fail.
TEST_F(RenderTest, CanadianAndLocalRecordsAskForNoSquare) {
  run().flag_grid = true;
  fake_.SetGrid("03060", "FN42");
  samapi::SamFields local = Station();
  local.local_change = 3;
  fake_.calls.clear();
  EXPECT_EQ(Render(local).text.find("Grid"), std::string::npos);
  run().msg.find_prefix = "VE";
  samapi::SamFields ve = Station();
  ve.callsign = "VE3XYZ";
  ve.zip = "K1A0B1 ";
  EXPECT_EQ(Render(ve).text.find("Grid"), std::string::npos);
  for (int code : fake_.calls) EXPECT_NE(code, 26);
}

}  // namespace
}  // namespace calldesk
