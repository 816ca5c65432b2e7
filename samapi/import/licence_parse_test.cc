/*
 * Feeds short literal tables to the importer's readers and compares the rows they keep with the
 * lines they report. The usual path is text in a StringSource, a RecordReader over it, one Read
 * function filling a table, and a CollectBadLines whose `entries` hold refused lines and bad dates
 * and whose `repaired` holds lines mended and kept. EN lines get two deeper checks: a
 * parameterized suite follows one line through BuildServed to the finished record, and a
 * pseudo-random test puts faults into good lines and demands the old contents or a refusal.
 */
#include "samapi/import/licence_parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "samapi/import/sam_build.h"
#include "samapi/import/text_codec.h"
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
  // Takes a pointer to member, so one helper reads any TextRef column. `at` throws for a missing
  // row instead of reading past the vector.
  std::string Field(size_t row, TextRef EnRow::*field) const {
    return std::string(table.T(table.rows.at(row).*field));
  }
};

// Hands its result out through `r` because ASSERT_TRUE needs a function returning void; a failure
// there leaves this function only, and the calling test goes on. Refused lines do not make ReadEn
// return false, they are found in `r->bad`.
void ParseEn(const std::string& text, EnResult* r) {
  StringSource src(text);
  RecordReader reader(&src, "EN.dat", EnFormat(), &r->bad);
  ASSERT_TRUE(ReadEn(reader, &r->table));
}

// Columns not given here keep the defaults of Person. Tests below search the rendered line for
// "SPRINGFIELD", "|MA|", "|L|" or "SMITH, JOHN Q"; without them find would return npos and the
// edit after it would throw.
Person Smith(int usi = 1) { return {usi, "KA1AAA", "SMITH", "JOHN", "Q"}; }

// The typed pipe cuts the street in two, giving 31 fields and moving city, state and zip one
// column to the right. The later columns are checked too, since a wrong repair would show up
// there.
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
  // Two pipes in the name make 32 fields with an empty piece between them; the repair has to give
  // back both pipes and the blanks around them.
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
  ASSERT_EQ(r.bad.repaired.size(), 2u);
  EXPECT_EQ(r.bad.repaired[0].line, 1);
  EXPECT_EQ(r.bad.repaired[0].reason, "32 fields for 30: \"|\" typed inside the entity name");
  EXPECT_EQ(r.bad.repaired[1].reason, "31 fields for 30: the state written twice");
}

TEST(EnParseTest, RecordSplitOverTwoLinesIsJoined) {
  std::string rec = En(Smith(1));
  // The cut falls right after a separator, so the second line opens with the city and not with
  // "EN|". Once joined, the record has its 29 separators, so the line of licence 2 is not drawn
  // in.
  size_t cut = rec.find("SPRINGFIELD");
  std::string text = rec.substr(0, cut) + "\r\n" + rec.substr(cut) + "\r\n" + En(Smith(2)) + "\r\n";
  EnResult r;
  ParseEn(text, &r);
  ASSERT_EQ(r.table.rows.size(), 2u);
  EXPECT_TRUE(r.bad.entries.empty());
  EXPECT_EQ(r.Field(0, &EnRow::city), "SPRINGFIELD");  // the join blank is trimmed away
  EXPECT_EQ(r.table.rows[1].usi, 2);
}

// A CSV reader could take the opening quote as the start of a quoted field and run over separators
// and line ends. Here a quote is plain text: three lines give three rows, and the quotes stay.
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
  too_many.replace(too_many.find("|MA|"), 4, "|X|Y|MA|");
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

// The stray CR is dropped although it stands inside the line. The second line has 32 fields, but
// the surplus stands behind the 30 known ones, so no column moves. The last line has no line end
// and is still a record.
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

// Byte C9 alone is Latin-1, C3 89 is the same letter in UTF-8. The third line mixes both
// encodings: judged as a whole it would not be valid UTF-8 because of its DC bytes, so the
// conversion has to go field by field.
TEST(EnParseTest, Latin1AndUtf8BothEndAsAscii) {
  Person latin = Smith(1);
  latin.first = "REN\xC9";  // Latin-1 E acute
  latin.city = "SPRINGFIELD\xA0";  // and a no-break space, trimmed
  Person utf8 = Smith(2);
  utf8.first = "REN\xC3\x89";
  Person both = Smith(3);  // a field of each in one line: each is read as it is
  both.first = "REN\xC3\x89";
  both.last = "M\xDCLLER";
  both.entity_name = "M\xDCLLER, RENE Q";
  EnResult r;
  ParseEn(CrLfLines({En(latin), En(utf8), En(both)}), &r);
  ASSERT_EQ(r.table.rows.size(), 3u);
  EXPECT_EQ(r.Field(0, &EnRow::first), "RENE");
  EXPECT_EQ(r.Field(0, &EnRow::city), "SPRINGFIELD");
  EXPECT_EQ(r.Field(1, &EnRow::first), "RENE");
  EXPECT_EQ(r.Field(2, &EnRow::first), "RENE");
  EXPECT_EQ(r.Field(2, &EnRow::last), "MULLER");
  EXPECT_EQ(r.Field(2, &EnRow::entity_name), "MULLER, RENE Q");
}

// The contact row comes second, so a rule that the last row of a USI wins would give CONTACT, ANN.
// The entity type, L against CE, decides instead.
TEST(EnParseTest, LicenseeRowWinsOverContactRowsOfTheSameLicence) {
  std::string contact = En(Smith(1));
  contact.replace(contact.find("|L|"), 3, "|CE|");
  contact.replace(contact.find("SMITH, JOHN Q"), 13, "CONTACT, ANN");
  EnResult r;
  ParseEn(CrLfLines({En(Smith(1)), contact}), &r);
  ASSERT_EQ(r.table.rows.size(), 1u);
  EXPECT_EQ(r.Field(0, &EnRow::entity_name), "SMITH, JOHN Q");
}

// An EN line from its first fields, the rest empty.
std::string EnText(std::vector<std::string> f) {
  // Pads the list to the 30 fields of an EN line. A pipe inside a given text is written as it
  // stands and adds a field: the street "12 OAK ST | APT 4" makes 31.
  f.resize(kEnFields);
  std::string s;
  for (size_t i = 0; i < f.size(); ++i) s += (i ? "|" : "") + f[i];
  return s;
}

// The record name, address and city a licence's EN line gives (the record's last
// name, first name, address, city and state fields, and the zip).
struct Served {
  std::string name, address, city;
};

// Adds the HD and AM lines of the licence, so en_line must carry USI 1 and KA1AAA as they do. The
// three readers share one sink, so a report about any of the lines shows in `bad`. A function that
// returns a value cannot use ASSERT_TRUE, hence EXPECT_TRUE.
Served ServedFor(const std::string& en_line, CollectBadLines* bad) {
  UlsTables t;
  StringSource en(en_line + "\r\n");
  StringSource hd(Hd(1, "KA1AAA", "A") + "\r\n");
  StringSource am(Am(1, "KA1AAA", "E") + "\r\n");
  RecordReader re(&en, "EN.dat", EnFormat(), bad), rh(&hd, "HD.dat", HdFormat(), bad),
      ra(&am, "AM.dat", AmFormat(), bad);
  EXPECT_TRUE(ReadEn(re, &t.en) && ReadHd(rh, &t.hd) && ReadAm(ra, &t.am));
  BuildResult b = BuildServed(t, {}, {}, 20261224);
  if (b.records.size() != 1) return {};
  const std::string_view r = b.records[0].Record();
  // Reads the column of `width` characters at `at` up to its first NUL. With no NUL, find gives
  // npos and the whole width is taken.
  auto z = [&](size_t at, size_t width) {
    std::string_view f = r.substr(at, width);
    return std::string(f.substr(0, f.find('\0')));
  };
  // The initial is one character right behind the first name (30 + 12 = 42). A blank there means
  // none and is left out, so the name becomes "ROBERT SMITH" with one blank between, against "JOHN
  // Q SMITH".
  const char mi = r[42];
  return {std::string(Trim(z(30, 12) + (mi == ' ' ? "" : std::string(" ") + mi) + " " + z(9, 21))),
          z(44, 36), std::string(Trim(z(80, 21) + " " + z(101, 3) + " " + z(104, 6)))};
}

struct EnLineCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  std::string line;
  Served served;       // empty name: the line is refused, the licence has no name
  std::string why;     // what the repair report says; empty: no report
};

class EnLineTest : public ::testing::TestWithParam<EnLineCase> {};

// The case picks one of three outcomes. An empty name wants one refusal and no repair; a name
// without `why` wants the line taken silently; a name with `why` wants one repair with exactly
// that text.
TEST_P(EnLineTest, YieldsItsNameAddressAndCity) {
  const EnLineCase& c = GetParam();
  CollectBadLines bad;
  Served got = ServedFor(c.line, &bad);
  EXPECT_EQ(got.name, c.served.name);
  EXPECT_EQ(got.address, c.served.address);
  EXPECT_EQ(got.city, c.served.city);
  if (c.served.name.empty()) {
    ASSERT_EQ(bad.entries.size(), 1u);
    EXPECT_THAT(bad.entries[0].reason, HasSubstr("no single repair fits"));
    EXPECT_TRUE(bad.repaired.empty());
  } else {
    EXPECT_TRUE(bad.entries.empty());
    if (c.why.empty()) {
      EXPECT_TRUE(bad.repaired.empty());
    } else {
      ASSERT_EQ(bad.repaired.size(), 1u);  // reported once
      EXPECT_EQ(bad.repaired[0].line, 1);
      // One text lists all faults of the line. In the case with 36 fields the six surplus ones are
      // two pipes in the name, two empty fields around the street and two after the attention
      // line.
      EXPECT_EQ(bad.repaired[0].reason, c.why);
    }
  }
}

// Shaped like the lines reported from the published EN.dat (names and places made up).
INSTANTIATE_TEST_SUITE_P(
    Shapes, EnLineTest,
    ::testing::Values(
        EnLineCase{"ExtraEmptyFieldBetweenZipAndFrn",
                   "EN|1|||KA1AAA|L|L02900001|Vazquez, Carla J|Carla|J|Vazquez|||||"
                   "12 Palm Ct|Tampa|FL|33601||||000|0037500001|I||||||",
                   {"CARLA J VAZQUEZ", "12 PALM CT", "TAMPA FL 33601"},
                   "31 fields for 30: an empty field between the zip code and the FRN"},
        EnLineCase{"PipesInTheNameEmptiesAroundTheStreetAndAfterTheAttentionLine",
                   "EN|1|||KA1AAA|L|L02900002|Cooper ||, Ray P|Ray|P|Cooper|||||||"
                   "5 Hill Rd|Wheeling|WV|26003||Ray P Cooper|||000|0036700002|I||||||",
                   {"RAY P COOPER", "5 HILL RD", "WHEELING WV 26003"},
                   "36 fields for 30: \"|\" typed inside the entity name, 2 empty fields "
                   "around the street, 2 empty fields after the attention line"},
        EnLineCase{"PipeTypedInTheStreet",
                   EnText({"EN", "1", "", "", "KA1AAA", "L", "", "SMITH, JOHN Q", "JOHN", "Q",
                           "SMITH", "", "", "", "", "12 OAK ST | APT 4", "SPRINGFIELD", "MA",
                           "01101", "", "", "000", "0001234567", "I"}),
                   {"JOHN Q SMITH", "12 OAK ST | APT 4", "SPRINGFIELD MA 01101"},
                   "31 fields for 30: \"|\" typed inside the street address"},
        EnLineCase{"PoBoxOnlyAddress",
                   EnText({"EN", "1", "", "", "KA1AAA", "L", "", "SMITH, ROBERT", "ROBERT", "",
                           "SMITH", "", "", "", "", "", "SPRINGFIELD", "MA", "01101", "1234", "",
                           "000", "0001234567", "I"}),
                   {"ROBERT SMITH", "PO BOX 1234", "SPRINGFIELD MA 01101"},
                   ""},
        EnLineCase{"PoBoxOnlyAddressWithAnExtraEmptyField",
                   "EN|1|||KA1AAA|L||SMITH, ROBERT|ROBERT||SMITH||||||SPRINGFIELD|MA|01101||"
                   "1234||000|0001234567|I||||||",
                   {"ROBERT SMITH", "PO BOX 1234", "SPRINGFIELD MA 01101"},
                   "31 fields for 30: an empty field between the zip code and the FRN"},
        EnLineCase{"StateWrittenTwiceAndPipeInTheAttentionLine",
                   "EN|1|||KA1AAA|L||SMITH, JOHN Q|JOHN|Q|SMITH|||||1 MAIN ST|SPRINGFIELD|MA|"
                   "MA|01101||C/O ANN | SMITH|000|0001234567|I||||||",
                   {"JOHN Q SMITH", "1 MAIN ST", "SPRINGFIELD MA 01101"},
                   "32 fields for 30: \"|\" typed inside the attention line, the state "
                   "written twice"},
        EnLineCase{"FieldsOfANewerLayoutAtTheEnd",
                   EnText({"EN", "1", "", "", "KA1AAA", "L", "", "SMITH, JOHN Q", "JOHN", "Q",
                           "SMITH", "", "", "", "", "1 MAIN ST", "SPRINGFIELD", "MA", "01101", "",
                           "", "000", "0001234567", "I"}) +
                       "|X|Y",
                   {"JOHN Q SMITH", "1 MAIN ST", "SPRINGFIELD MA 01101"},
                   ""},
        // A field between the city and the state is no fault the files are known for,
        // and a city moved into the street cannot be told from a second address line.
        EnLineCase{"FitsNoReading",
                   "EN|1|||KA1AAA|L||SMITH, JOHN Q|JOHN|Q|SMITH|||||1 MAIN ST|SPRINGFIELD|"
                   "HAMPDEN|MA|01101|||000|0001234567|I||||||",
                   {"", "", ""},
                   ""},
        // The box number could be the PO box or the attention line: two readings.
        EnLineCase{"TwoReadingsDisagree",
                   "EN|1|||KA1AAA|L||SMITH, ROBERT|ROBERT||SMITH||||||SPRINGFIELD|MA|01101||"
                   "12B||000|0001234567|I||||||",
                   {"", "", ""},
                   ""},
        EnLineCase{"MoreExtraFieldsThanAnyRepairPutsBack",
                   "EN|1|||KA1AAA|L||SMITH, JOHN Q|JOHN|Q|SMITH||||" + std::string(9, '|') +
                       "|1 MAIN ST|SPRINGFIELD|MA|01101|||000|0001234567|I||||||",
                   {"", "", ""},
                   ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Faults of the kinds the repair knows, one to three in a line, put into lines of
// several shapes: each line is either read back exactly as it was before the faults,
// or refused; never misread. Most are read.
TEST(EnRepairTest, RepairedLinesReadExactlyAsBeforeTheirFaults) {
  // The code below relies on these positions: 7 entity name, 15 street, 17 state, 18 zip, 19 PO
  // box, 20 attention line. The first list has no box or attention line, the second no street, the
  // third no first or last name, the fourth has them all.
  const std::vector<std::vector<std::string>> bases = {
      {"EN", "1", "", "", "KA1AAA", "L", "L001", "SMITH, JOHN Q", "JOHN", "Q", "SMITH", "",
       "", "", "", "12 OAK ST", "SPRINGFIELD", "MA", "01101", "", "", "000", "0001234567", "I"},
      {"EN", "2", "", "", "KB1BBB", "L", "L002", "DOE, JANE", "JANE", "", "DOE", "JR",
       "4135551234", "", "jd@example.com", "", "HARTFORD", "CT", "061011234", "77", "", "000",
       "0001234568", "I"},
      {"EN", "3", "", "", "N1SPR", "L", "L003", "SPRINGFIELD ARC", "", "", "", "", "", "", "",
       "100 MAIN ST", "SPRINGFIELD", "MA", "01101", "", "C/O TRUSTEE", "000", "0001234569", "B"},
      {"EN", "4", "", "", "KC1CCC", "L", "L004", "ROY, ANNE M", "ANNE", "M", "ROY", "", "", "",
       "", "5 ELM ST", "KEENE", "NH", "03431", "12", "ATTN ANNE ROY", "000", "0001234570", "I"},
  };
  // kFaults must stay last, as it is the number of kinds to draw from. The first three kinds
  // change the text of one field; the other four insert a field.
  enum Fault { kNamePipe, kStreetPipe, kAttentionPipe, kEmptyAroundStreet, kEmptyAfterZip,
               kEmptyAfterAttention, kStateTwice, kFaults };
  // Applies `fault` to the fields (several may be one field's pieces after a pipe).
  auto apply = [](std::vector<std::string> f, int fault, int variant) {
    // The pipe stays inside the field's text here and splits it only once the line is written out
    // and read. An empty street or attention line is left alone, so a line may get fewer faults
    // than were drawn, or none. A kind drawn twice is applied twice.
    switch (fault) {
      case kNamePipe: f[7] = variant ? f[7] + " ||" + " X" : f[7] + " | X"; break;
      case kStreetPipe: if (!f[15].empty()) f[15] += variant ? " | STE 2" : " | APT 4"; break;
      case kAttentionPipe: if (!f[20].empty()) f[20] += " | 2ND FL"; break;
      default: break;
    }
    return f;
  };
  int read = 0, refused = 0;
  // The fixed seed gives the same 400 lines in every run, so a failure can be repeated. The
  // product wraps modulo 2^32, and the upper bits are used because the low bits of such a
  // generator repeat after short periods.
  uint32_t seed = 7;
  auto next = [&] { seed = seed * 1103515245 + 12345; return (seed >> 16) % 1000; };
  for (int round = 0; round < 400; ++round) {
    const std::vector<std::string>& base = bases[round % bases.size()];
    std::vector<std::string> want = base;
    // Faults that live inside one field change what the field holds.
    const int faults = 1 + static_cast<int>(next() % 3);
    std::vector<int> kinds;
    for (int i = 0; i < faults; ++i) kinds.push_back(static_cast<int>(next() % kFaults));
    // `want` takes the pipes too: they are part of what the field held, and the repair has to give
    // them back.
    for (int k : kinds) want = apply(want, k, static_cast<int>(next() % 2));
    std::vector<std::string> line = want;
    line.resize(kEnFields);
    // Faults between fields insert fields, from the back so the columns stay known.
    std::vector<std::pair<size_t, std::string>> inserts;
    // Positions are those of the line before any insertion: 15 and 16 lie on either side of the
    // street, 18 follows the state, 19 and 20 lie on either side of the PO box, 21 follows the
    // attention line.
    for (int k : kinds) {
      if (k == kEmptyAroundStreet) inserts.push_back({next() % 2 ? 15 : 16, ""});
      if (k == kEmptyAfterZip) inserts.push_back({19 + next() % 2, ""});
      if (k == kEmptyAfterAttention) inserts.push_back({21, ""});
      if (k == kStateTwice) inserts.push_back({18, want[17]});
    }
    // Highest position first: inserting at 21 leaves 18 and 15 where they were. Equal positions
    // carry equal text, so their order does not matter.
    std::sort(inserts.begin(), inserts.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [at, text] : inserts) line.insert(line.begin() + at, text);
    std::string text;
    for (size_t i = 0; i < line.size(); ++i) text += (i ? "|" : "") + line[i];

    EnResult r;
    ParseEn(text + "\r\n", &r);
    if (r.table.rows.empty()) {
      ++refused;
      continue;
    }
    ++read;
    want.resize(kEnFields);
    SCOPED_TRACE(text);
    EXPECT_EQ(r.Field(0, &EnRow::entity_name), want[7]);
    EXPECT_EQ(r.Field(0, &EnRow::first), want[8]);
    EXPECT_EQ(r.Field(0, &EnRow::mi), want[9]);
    EXPECT_EQ(r.Field(0, &EnRow::last), want[10]);
    EXPECT_EQ(r.Field(0, &EnRow::street), want[15]);
    EXPECT_EQ(r.Field(0, &EnRow::city), want[16]);
    EXPECT_EQ(r.Field(0, &EnRow::state), want[17]);
    EXPECT_EQ(r.Field(0, &EnRow::zip), want[18]);
    EXPECT_EQ(r.Field(0, &EnRow::po_box), want[19]);
    EXPECT_EQ(r.Field(0, &EnRow::applicant_type), want[23]);
  }
  std::printf("EN repair: %d of %d faulty lines read, %d refused\n", read, read + refused,
              refused);
  // Without this a reader that refuses everything would pass. Of 400 lines at least 301 must be
  // read, since 300 against 100 refused is not enough.
  EXPECT_GT(read, refused * 3);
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

// The USIs arrive as 2, 1, 2 and leave two sorted rows. For USI 2 the later line stands, so its
// class is E and not the g of the first.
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
  // The header opens in lower case, so it is not taken for a record, which starts with capitals
  // and digits. The qualification letters come from columns of their own and are strung together:
  // A and D give "AD". The blanks around Robert are trimmed.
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

// Empty text is a success without a date. 2000 is a leap year as a multiple of 400, 1900 is not,
// and month and day need two digits.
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
    // -1 is no expected result, so the comparison below proves that the date is written on failure
    // too, as 0.
    Ymd d = -1;
    EXPECT_EQ(ParseUlsDate(c.text, &d), c.ok) << c.text;
    EXPECT_EQ(d, c.date) << c.text;
  }
}

// The Census layout is told by "GEOID_ZCTA5_20" anywhere in the first line; a header
// without that very column is refused, not read past its fields.
TEST(ReadCountiesTest, ACensusHeaderWithoutItsColumnsIsRefused) {
  calldesk::testing::ScopedTempDir dir;
  // The first header holds the telling text only inside a longer column name, so no column matches
  // it exactly. The second has that column but lacks AREALAND_PART.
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
