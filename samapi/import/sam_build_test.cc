/*
 * Checks the build from input text to finished record bytes. Most tests write EN, HD and AM lines
 * with the row helpers, pass them through the real readers in Parse, run BuildServed, and then
 * look up a record with ByCall and read its fields by byte offset with Z and Get16. Canadian rows
 * are filled in directly, without parsing. The class letter, edition text and day of year
 * functions are also called on their own.
 */
#include "samapi/import/sam_build.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "samapi/import/licence_parse.h"
#include "samapi/import/test_rows.h"

namespace samapi::import {
namespace {

using testing::Am;
using ::testing::ElementsAre;
using testing::En;
using testing::Hd;
using ::testing::Pair;
using testing::Person;
using testing::StringSource;

// A fixed day keeps the results independent of the clock. It lies after the grant dates written
// out in these tests, so the cap on the data date does not hide them.
constexpr Ymd kToday = 20261224;

std::string Join(const std::vector<std::string>& lines) {
  std::string s;
  // Lines end in CR LF, so each parsed test also relies on the reader dropping the carriage
  // return. No lines at all give an empty file.
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

UlsTables Parse(const std::vector<std::string>& en, const std::vector<std::string>& hd,
                const std::vector<std::string>& am) {
  UlsTables t;
  CollectBadLines bad;
  // The sources are declared before the readers because a reader keeps a pointer to its source,
  // which must outlive it.
  StringSource se(Join(en)), sh(Join(hd)), sa(Join(am));
  RecordReader re(&se, "EN.dat", EnFormat(), &bad), rh(&sh, "HD.dat", HdFormat(), &bad),
      ra(&sa, "AM.dat", AmFormat(), &bad);
  EXPECT_TRUE(ReadEn(re, &t.en) && ReadHd(rh, &t.hd) && ReadAm(ra, &t.am));
  // A mistyped test row fails here instead of vanishing from the tables and confusing a later
  // check. EXPECT is used because ASSERT cannot return from a function that has a result.
  EXPECT_TRUE(bad.entries.empty());
  return t;
}

// The zero-terminated text of a record field.
std::string Z(const SamRow& r, size_t off, size_t width) {
  std::string f(r.record.data() + off, width);
  // Without a zero, find gives npos and the full width is returned, which is how a text that fills
  // its field is read.
  return f.substr(0, f.find('\0'));
}
int Get16(const SamRow& r, size_t off) {
  // Low byte first: 0x6D and 0x01 give 365. The casts to uint8_t stop a byte above 0x7F from being
  // sign-extended and overwriting the high byte.
  return static_cast<int16_t>(static_cast<uint8_t>(r.record[off]) |
                              (static_cast<uint8_t>(r.record[off + 1]) << 8));
}
const SamRow& ByCall(const BuildResult& b, std::string_view call) {
  for (const SamRow& r : b.records) {
    if (r.Callsign() == call) return r;
  }
  ADD_FAILURE() << "no record " << call;
  // The blank static row lets the caller go on reading after a missing call without a crash; the
  // test has already been marked as failed.
  static SamRow none;
  return none;
}

Person P(int usi, std::string call, std::string last, std::string first, std::string mi = "") {
  // Only the first five members are set; the others keep the defaults of Person. The number must
  // be repeated in the Hd and Am rows, since it ties the three together.
  Person p{usi, std::move(call), std::move(last), std::move(first), std::move(mi)};
  return p;
}

TEST(UsClassLetterTest, OperatorClassesAndApplicantTypes) {
  struct Case {
    const char* applicant;
    char cls;
    char letter;
  } cases[] = {{"I", 'T', 'T'}, {"I", 'G', 'G'}, {"I", 'A', 'A'}, {"I", 'E', 'E'},
               {"I", 'N', 'N'}, {"I", 'P', 'T'}, {"B", ' ', 'C'}, {"M", ' ', 'M'},
               {"R", 'E', 'R'}, {"I", ' ', ' '}, {"I", 'X', ' '}};
  // The pairs worth keeping are 'P', which becomes 'T'; type R, which overrides class E; and the
  // unknown 'X', which gives a blank.
  for (const Case& c : cases) {
    EXPECT_EQ(UsClassLetter(c.applicant, c.cls), c.letter) << c.applicant << c.cls;
  }
}

TEST(BuildTest, ActiveLicencesOnlyNumberedInCallsignOrder) {
  UlsTables t = Parse({En(P(1, "KB1BBB", "SMITH", "MARY")), En(P(2, "KA1AAA", "SMITH", "JOHN")),
                       En(P(3, "KC1OLD", "GONE", "PAT"))},
                      {Hd(1, "KB1BBB", "A"), Hd(2, "KA1AAA", "A"), Hd(3, "KC1OLD", "E")},
                      {Am(1, "KB1BBB", "G"), Am(2, "KA1AAA", "E"), Am(3, "KC1OLD", "T")});
  BuildResult b = BuildServed(t, {}, {}, kToday);
  // KC1OLD has name and class rows but status E, so it gets no record. Numbers follow the
  // callsign, not the input: KA1AAA is licence 2 yet becomes record 1.
  ASSERT_EQ(b.records.size(), 2u);
  EXPECT_EQ(b.records[0].number, 1u);
  EXPECT_EQ(b.records[0].Callsign(), "KA1AAA");
  EXPECT_EQ(b.records[1].number, 2u);
  EXPECT_EQ(b.records[1].Callsign(), "KB1BBB");
  EXPECT_EQ(b.us_records, 2);
}

TEST(BuildTest, RecordFieldsDatesAndBlankBirthYear) {
  Person p = P(1, "KA1AAA", "SMITH", "JOHN", "Q");
  // A nine-digit zip, of which the record and the row must hold just the first five.
  p.zip = "011014321";
  UlsTables t =
      Parse({En(p)}, {Hd(1, "KA1AAA", "A", "02/29/2024", "12/31/2034")}, {Am(1, "KA1AAA", "E")});
  BuildResult b = BuildServed(t, {}, {}, kToday);
  const SamRow& r = ByCall(b, "KA1AAA");
  EXPECT_EQ(std::string(r.record.data(), 6), "KA1AAA");
  EXPECT_EQ(r.record[7], 'E');
  EXPECT_EQ(Z(r, 9, 21), "SMITH");
  EXPECT_EQ(Z(r, 30, 12), "JOHN");
  EXPECT_EQ(r.record[42], 'Q');
  EXPECT_EQ(Z(r, 44, 36), "1 MAIN ST");
  EXPECT_EQ(Z(r, 80, 21), "SPRINGFIELD");
  EXPECT_EQ(Z(r, 101, 3), "MA");
  EXPECT_EQ(Z(r, 104, 6), "01101");
  EXPECT_EQ(r.Zip(), "01101");
  EXPECT_EQ(std::string(r.record.data() + 110, 2), "  ");
  EXPECT_EQ(Get16(r, 113), 0);   // no birth date
  EXPECT_EQ(Get16(r, 118), 60);  // 29 February
  EXPECT_EQ(static_cast<uint8_t>(r.record[120]), 24);
  // The expiry day and year (115 to 117) come before the grant day and year (118 to 120) in the
  // record. 31 December is 334 + 31 = 365.
  EXPECT_EQ(Get16(r, 115), 365);  // 31 December of a common year
  EXPECT_EQ(static_cast<uint8_t>(r.record[117]), 34);
  EXPECT_EQ(r.record[121], '\0');
}

TEST(BuildTest, ClubMilitaryAndRacesCarryTheirNameAsLastName) {
  Person club = P(1, "N1SPR", "", "");
  club.applicant = "B";
  club.entity_name = "SPRINGFIELD AMATEUR RADIO CLUB OF WESTERN MASSACHUSETTS";
  Person mil = P(2, "K1MWR", "", "");
  mil.applicant = "M";
  mil.entity_name = "FORT EXAMPLE MWR";
  Person races = P(3, "W1HCR", "", "");
  races.applicant = "R";
  races.entity_name = "HAMPDEN COUNTY RACES";
  UlsTables t = Parse({En(club), En(mil), En(races)},
                      {Hd(1, "N1SPR", "A"), Hd(2, "K1MWR", "A"), Hd(3, "W1HCR", "A")},
                      {Am(1, "N1SPR", ""), Am(2, "K1MWR", ""), Am(3, "W1HCR", "")});
  BuildResult b = BuildServed(t, {}, {}, kToday);
  const SamRow& c = ByCall(b, "N1SPR");
  EXPECT_EQ(c.record[7], 'C');
  // The name fills all 21 bytes with no zero after it, so Z must stop at the width and not run
  // into the first name at offset 30.
  EXPECT_EQ(Z(c, 9, 21), "SPRINGFIELD AMATEUR R");  // cut to the 21 bytes of the field
  EXPECT_EQ(Z(c, 30, 12), "");
  EXPECT_EQ(ByCall(b, "K1MWR").record[7], 'M');
  EXPECT_EQ(Z(ByCall(b, "K1MWR"), 9, 21), "FORT EXAMPLE MWR");
  EXPECT_EQ(ByCall(b, "W1HCR").record[7], 'R');
}

TEST(BuildTest, PoBoxAndFieldCuts) {
  Person a = P(1, "KA1AAA", "WOLFESCHLEGELSTEINHAUSEN", "MAXIMILIANUS");
  // The box is used only when the street is empty, so the street is cleared here.
  a.street = "";
  a.po_box = "1234";
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, \x89
  // would swallow ABCDEF as well.
  Person b = P(2, "KB1BBB", "DUBOIS",
               "REN\xC3\x89"
               "ABCDEFGH");  // 12 characters, 11 fit
  b.street = "12345 NORTHWEST OLD COUNTY LINE ROAD APT 1200";
  b.city = "WEST SPRINGFIELD TOWNSHIP";
  UlsTables t = Parse({En(a), En(b)}, {Hd(1, "KA1AAA", "A"), Hd(2, "KB1BBB", "A")},
                      {Am(1, "KA1AAA", "T"), Am(2, "KB1BBB", "T")});
  BuildResult r = BuildServed(t, {}, {}, kToday);
  const SamRow& ra = ByCall(r, "KA1AAA");
  EXPECT_EQ(Z(ra, 44, 36), "PO BOX 1234");
  EXPECT_EQ(Z(ra, 9, 21), "WOLFESCHLEGELSTEINHAU");
  EXPECT_EQ(Z(ra, 30, 12), "MAXIMILIANU");
  const SamRow& rb = ByCall(r, "KB1BBB");
  EXPECT_EQ(Z(rb, 30, 12), "RENEABCDEFG");  // cut in characters, after folding
  // 35 characters in a field of 36 bytes, which leaves room for the zero. The first name (11 of
  // 12) and city (20 of 21) do the same, while the last name may use its full width.
  EXPECT_EQ(Z(rb, 44, 36), "12345 NORTHWEST OLD COUNTY LINE ROA");
  EXPECT_EQ(Z(rb, 80, 21), "WEST SPRINGFIELD TOW");
  // A letter that folds to two is cut like any two letters.
  Person c = P(3, "KC1CCC", "X", "ABCDEFGHIJ\xC3\x86");
  UlsTables t2 = Parse({En(c)}, {Hd(3, "KC1CCC", "A")}, {Am(3, "KC1CCC", "T")});
  // The two bytes C3 86 fold to "AE", making 12 letters, and the cut to 11 keeps only the A.
  EXPECT_EQ(Z(BuildServed(t2, {}, {}, kToday).records[0], 30, 12), "ABCDEFGHIJA");
}

TEST(BuildTest, CallChangesFollowTheChainAndSkipReissuedCalls) {
  // Chain KD1DDD -> KE1EE -> AA1A; KF1FFF was left for W1QQ and then reissued.
  UlsTables t =
      Parse({En(P(5, "KD1DDD", "JONES", "ALICE")), En(P(6, "KE1EE", "JONES", "ALICE")),
             En(P(7, "AA1A", "JONES", "ALICE")), En(P(8, "KF1FFF", "BROWN", "DAVID")),
             En(P(9, "W1QQ", "BROWN", "DAVID")), En(P(10, "KF1FFF", "GREEN", "PAULA"))},
            {Hd(5, "KD1DDD", "C", "02/10/2016"), Hd(6, "KE1EE", "C", "03/01/2019"),
             Hd(7, "AA1A", "A", "08/12/2022"), Hd(8, "KF1FFF", "C", "04/04/2014"),
             Hd(9, "W1QQ", "A", "06/30/2017"), Hd(10, "KF1FFF", "A", "09/09/2023")},
            {Am(5, "KD1DDD", "T"), Am(6, "KE1EE", "G", "KD1DDD"), Am(7, "AA1A", "E", "KE1EE"),
             Am(8, "KF1FFF", "G"), Am(9, "W1QQ", "E", "KF1FFF"), Am(10, "KF1FFF", "T")});
  BuildResult b = BuildServed(t, {}, {}, kToday);
  // Each change is one step, so KD1DDD leads to KE1EE and not straight to AA1A. KF1FFF is missing
  // from both lists because licence 10 holds it now.
  EXPECT_THAT(b.new_calls, ElementsAre(Pair("KD1DDD", "KE1EE"), Pair("KE1EE", "AA1A")));
  EXPECT_THAT(b.old_calls, ElementsAre(Pair("AA1A", "KE1EE"), Pair("KE1EE", "KD1DDD")));
}

// ALPHA came to KX1ABC from KP1OLD and let it expire; KX1ABC was then issued to
// BRAVO. KP1OLD must not lead to BRAVO, nor BRAVO's record show ALPHA's old call.
TEST(BuildTest, CallChangesOfAPastHolderOfAReissuedCallAreDropped) {
  UlsTables t = Parse({En(P(1, "KX1ABC", "ALPHA", "ANN")), En(P(2, "KX1ABC", "BRAVO", "BOB"))},
                      {Hd(1, "KX1ABC", "E", "01/01/2010"), Hd(2, "KX1ABC", "A", "01/01/2022")},
                      {Am(1, "KX1ABC", "E", "KP1OLD"), Am(2, "KX1ABC", "T")});
  BuildResult b = BuildServed(t, {}, {}, kToday);
  EXPECT_TRUE(b.new_calls.empty());
  EXPECT_TRUE(b.old_calls.empty());
}

TEST(BuildTest, SeveralLicencesNamingOnePreviousCallTakeTheMostRecentGrant) {
  UlsTables t = Parse({En(P(1, "KA1NEW", "A", "B")), En(P(2, "KB1NEW", "C", "D"))},
                      {Hd(1, "KA1NEW", "C", "01/01/2020"), Hd(2, "KB1NEW", "A", "01/01/2021")},
                      {Am(2, "KB1NEW", "E", "KX1OLD"), Am(1, "KA1NEW", "E", "KX1OLD")});
  BuildResult b = BuildServed(t, {}, {}, kToday);
  EXPECT_THAT(b.new_calls, ElementsAre(Pair("KX1OLD", "KB1NEW")));
}

TEST(BuildTest, CountyRowsForEveryHeldZipAndZipIndexEntries) {
  Person a = P(1, "KA1AAA", "A", "A");
  a.zip = "02134";
  Person b = P(2, "KB1BBB", "B", "B");
  b.zip = "02134";
  Person c = P(3, "KC1CCC", "C", "C");
  c.zip = "99950";
  UlsTables t = Parse({En(a), En(b), En(c)},
                      {Hd(1, "KA1AAA", "A"), Hd(2, "KB1BBB", "A"), Hd(3, "KC1CCC", "A")},
                      {Am(1, "KA1AAA", "T"), Am(2, "KB1BBB", "T"), Am(3, "KC1CCC", "T")});
  CountyTable counties{{"02134", "Suffolk"}, {"10001", "New York"}};
  BuildResult r = BuildServed(t, {}, counties, kToday);
  // Two licences in 02134 give one county row. 99950 is held but not in the table, so its county
  // is empty; 10001 is in the table but held by nobody, so it is left out.
  EXPECT_THAT(r.counties, ElementsAre(Pair("02134", "Suffolk"), Pair("99950", "")));
  // The first two digits of a zip pick the file and the other three go into the entry: 02134 goes
  // to file 02 as 134.
  ASSERT_EQ(r.zip_index.size(), 100u);
  // 134 little-endian, "|", record numbers 1 and 2 little-endian.
  EXPECT_EQ(r.zip_index[2], std::string("\x86\x00|\x01\x00\x00\x00\x86\x00|\x02\x00\x00\x00", 14));
  // 950 is 0x03B6, stored low byte first. The explicit length of 7 is needed because the string
  // holds zero bytes, at which a plain literal would end.
  EXPECT_EQ(r.zip_index[99], std::string("\xB6\x03|\x03\x00\x00\x00", 7));
  EXPECT_EQ(r.zip_index[10], "");
}

TEST(BuildTest, NameIndexIsInKeyThenCallsignOrderPerCountry) {
  UlsTables t = Parse({En(P(1, "KZ1ZZZ", "Smith", "John")), En(P(2, "KA1AAA", "SMITH", "JOHN")),
                       En(P(3, "KB1BBB", "SMITH", "ANN")), En(P(4, "KC1CCC", "SMITHSON", "AL")),
                       En(P(5, "KD1DDD", "ADAMS", "ZED"))},
                      {Hd(1, "KZ1ZZZ", "A"), Hd(2, "KA1AAA", "A"), Hd(3, "KB1BBB", "A"),
                       Hd(4, "KC1CCC", "A"), Hd(5, "KD1DDD", "A")},
                      {Am(1, "KZ1ZZZ", "T"), Am(2, "KA1AAA", "T"), Am(3, "KB1BBB", "T"),
                       Am(4, "KC1CCC", "T"), Am(5, "KD1DDD", "T")});
  CaRow ve;
  ve.callsign = "VE3XAB";
  ve.surname = "Aaron";
  ve.first_name = "Bob";
  BuildResult b = BuildServed(t, {ve}, {}, kToday);
  std::vector<std::string> us;
  for (uint32_t i : b.name_order[0]) us.emplace_back(b.records[i].Callsign());
  // Smith and SMITH share one key, so the callsign puts KA1AAA before KZ1ZZZ. ANN sorts before
  // JOHN, and SMITHSON after every SMITH.
  EXPECT_THAT(us, ElementsAre("KD1DDD", "KB1BBB", "KA1AAA", "KZ1ZZZ", "KC1CCC"));
  ASSERT_EQ(b.name_order[1].size(), 1u);
  // name_order holds indexes from 0 into records, not record numbers, which start at 1. Aaron
  // would sort before ADAMS in a shared list, but Canada has its own.
  const SamRow& ca = b.records[b.name_order[1][0]];
  EXPECT_EQ(ca.Callsign(), "VE3XAB");
  EXPECT_EQ(ca.Key(), NameKey("AARON", "BOB", ' '));
}

TEST(BuildTest, CanadianRecordsPostalCodeAndClassLetters) {
  auto row = [](std::string call, std::string quals, std::string club, std::string postal) {
    CaRow r;
    r.callsign = std::move(call);
    r.first_name = "Hélène";
    r.surname = "Côté";
    r.address = "45 rue Principale";
    r.city = "Québec";
    r.province = "QC";
    r.postal_code = std::move(postal);
    r.quals = std::move(quals);
    r.club_name = std::move(club);
    return r;
  };
  // "BDE" contains a D and gives 'A'; "A" alone gives 'B'. The club's "AD" would also give 'A',
  // but a club name makes it 'C'.
  std::vector<CaRow> ca = {row("VA2XCD", "BDE", "", "g1r2b3"), row("VE3XAB", "A", "", "K1A 0B1"),
                           row("VE3XCL", "AD", "TORONTO EXAMPLE CLUB", "M5H2N2")};
  BuildResult b = BuildServed(UlsTables(), ca, {}, kToday);
  ASSERT_EQ(b.ca_records, 3);
  const SamRow& adv = ByCall(b, "VA2XCD");
  EXPECT_EQ(adv.country, 1);
  EXPECT_EQ(adv.record[7], 'A');
  // The postal code takes seven bytes, 104 to 110, one more than the six that the tests read for a
  // US zip, so it is read without Z.
  EXPECT_EQ(std::string(adv.record.data() + 104, 7), "G1R 2B3");
  // Texts are stored in plain ASCII capitals.
  EXPECT_EQ(Z(adv, 9, 21), "COTE");
  EXPECT_EQ(Z(adv, 30, 12), "HELENE");
  EXPECT_EQ(Z(adv, 44, 36), "45 RUE PRINCIPALE");
  EXPECT_EQ(Z(adv, 80, 21), "QUEBEC");
  // The name is padded with zeros inside the key. The length 6 is given so that the two zeros are
  // compared too.
  EXPECT_EQ(std::string(adv.key.data(), 6), std::string("COTE\0\0", 6));
  EXPECT_EQ(ByCall(b, "VE3XAB").record[7], 'B');
  EXPECT_EQ(std::string(ByCall(b, "VE3XAB").record.data() + 104, 7), "K1A 0B1");
  EXPECT_EQ(ByCall(b, "VE3XCL").record[7], 'C');
  EXPECT_EQ(Z(ByCall(b, "VE3XCL"), 9, 21), "TORONTO EXAMPLE CLUB");
  // Canadian postal codes add neither county rows nor zip index entries.
  EXPECT_TRUE(b.counties.empty());
  for (const std::string& f : b.zip_index) EXPECT_EQ(f, "");
}

TEST(EditionTextTest, MonthAndYearInNineCharacters) {
  EXPECT_EQ(EditionText(20261224), "Dec 2026 ");
  EXPECT_EQ(EditionText(20250601), "Jun 2025 ");
  // 1 March is 59 + 1 = 60 in a common year and 61 in a leap year.
  EXPECT_EQ(DayOfYear(20230301), 60);
  EXPECT_EQ(DayOfYear(20240301), 61);
  EXPECT_EQ(DayOfYear(0), 0);
}

TEST(BuildTest, DataDateIsTheLatestPastDate) {
  UlsTables t = Parse({En(P(1, "KA1AAA", "A", "B"))},
                      {Hd(1, "KA1AAA", "A", "05/20/2025", "05/20/2035")}, {Am(1, "KA1AAA", "T")});
  // The expiry in 2035 does not count towards the data date; the grant does.
  EXPECT_EQ(BuildServed(t, {}, {}, kToday).data_date, 20250520);
  EXPECT_EQ(BuildServed(t, {}, {}, 20250101).data_date, 0);  // nothing before "today"
}

}  // namespace
}  // namespace samapi::import
