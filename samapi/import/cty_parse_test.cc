// cty.dat into entities and aliases, and the country the service then finds for a
// callsign: the parser, the stored tables and the service's matching together.
#include "samapi/import/cty_parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "samapi/import/cty_test_file.h"
#include "samapi/import/db_store.h"
#include "samapi/import/importer.h"
#include "samapi/import/test_rows.h"
#include "samapi/service/database.h"
#include "tests/test_support.h"

namespace samapi::import {
namespace {

using ::calldesk::testing::ScopedTempDir;
using ::testing::HasSubstr;
using testing::StringSource;
using testing::TestCtyDat;

// What one parse leaves behind. Parse hands `bad` to the reader and to ParseCty alike, so
// complaints from either end up in one list, in the order they arose.
struct Parsed {
  CtyTable table;
  CollectBadLines bad;
  bool ok = false;
};

// Runs the parser over text in memory under the file name "cty.dat", which is the name the bad
// lines carry. The source is declared before the reader that points at it, so it is destroyed
// after it.
void Parse(const std::string& text, Parsed* out, size_t max_line = kMaxLineBytes) {
  StringSource src(text);
  RecordReader reader(&src, "cty.dat", CtyFormat(), &out->bad, max_line);
  out->ok = ParseCty(reader, &out->bad, &out->table);
}

// An alias is identified by its text and `exact` together, so the prefix K0 and a callsign K0
// would be two entries. The pointer goes into the table's own vector and holds only while that
// table is left unchanged.
const CtyAlias* Find(const CtyTable& t, const std::string& alias, bool exact) {
  for (const CtyAlias& a : t.aliases) {
    if (a.alias == alias && a.exact == exact) return &a;
  }
  return nullptr;
}

TEST(CtyParseTest, EntitiesAliasesAndOverrides) {
  Parsed p;
  Parse(TestCtyDat(), &p);
  ASSERT_TRUE(p.ok);
  // The streamed message is evaluated only when the check fails, which is when entries[0] exists.
  EXPECT_TRUE(p.bad.entries.empty()) << p.bad.entries[0].reason;
  // An ASSERT and not an EXPECT, because the lines below index entities up to 8.
  ASSERT_EQ(p.table.entities.size(), 9u);

  const CtyEntity& germany = p.table.entities[0];
  EXPECT_EQ(germany.name, "Fed. Rep. of Germany");
  EXPECT_EQ(germany.prefix, "DL");
  EXPECT_FALSE(germany.award_only);
  EXPECT_EQ(germany.values.continent, "EU");
  EXPECT_EQ(germany.values.cq_zone, 14);
  EXPECT_EQ(germany.values.itu_zone, 28);
  EXPECT_DOUBLE_EQ(germany.values.latitude, 51.0);
  EXPECT_DOUBLE_EQ(germany.values.longitude, 10.0);  // cty.dat -10.00: west positive
  // Only the longitude changes its sign on the way in. The UTC offset keeps the one the file
  // writes, so -1.0 stays -1.0.
  EXPECT_DOUBLE_EQ(germany.values.utc_offset, -1.0);

  const CtyEntity& european_turkey = p.table.entities[2];
  EXPECT_EQ(european_turkey.prefix, "TA1");  // without its "*"
  EXPECT_TRUE(european_turkey.award_only);
  // A primary prefix may hold a slash. It is kept as written, lower case included, unlike an
  // alias, which is stored in upper case.
  EXPECT_EQ(p.table.entities[7].prefix, "3D2/c");
  EXPECT_EQ(p.table.entities[8].name, "Cocos (Keeling) Islands");
  // West longitude is positive in the file, so its 91.87 becomes -91.87 here.
  EXPECT_DOUBLE_EQ(p.table.entities[3].values.longitude, -91.87);

  // Aliases over several lines, each with the values that hold for it.
  const CtyAlias* k0 = Find(p.table, "K0", false);
  // The file has K0(4)[7] under an entity with zones 5 and 8. Both zones are overridden, while the
  // continent, which has no override, is copied from the entity.
  ASSERT_NE(k0, nullptr);
  EXPECT_EQ(p.table.entities[k0->entity].name, "United States of America");
  EXPECT_EQ(k0->values.cq_zone, 4);
  EXPECT_EQ(k0->values.itu_zone, 7);
  EXPECT_EQ(k0->values.continent, "NA");
  // Written as =K1XX/KH6{OC}<21.30/157.80>~10~, so everything but the two zones is overridden. The
  // longitude of an override has its sign turned just as an entity's has.
  const CtyAlias* hawaii = Find(p.table, "K1XX/KH6", true);
  ASSERT_NE(hawaii, nullptr);
  EXPECT_EQ(hawaii->values.continent, "OC");
  EXPECT_EQ(hawaii->values.cq_zone, 5);  // not overridden: the entity's
  EXPECT_DOUBLE_EQ(hawaii->values.latitude, 21.30);
  EXPECT_DOUBLE_EQ(hawaii->values.longitude, -157.80);
  EXPECT_DOUBLE_EQ(hawaii->values.utc_offset, 10.0);
  EXPECT_NE(Find(p.table, "VZ9Y", false), nullptr);  // the last line of a long list
  // K0 is listed as a prefix only, so asking for it as a whole callsign must find nothing.
  EXPECT_EQ(Find(p.table, "K0", true), nullptr);

  // Listed by Austria first and by Vienna Intl Ctr ("*") after it: the part that
  // one award counts apart keeps it.
  const CtyAlias* vic = Find(p.table, "4U1VIC", true);
  ASSERT_NE(vic, nullptr);
  EXPECT_EQ(p.table.entities[vic->entity].name, "Vienna Intl Ctr");
  // The file lists 64 aliases. 4U1VIC stands under two entities and is stored once, which leaves
  // 63, and since `bad` is empty, giving it to the award-only entity is not reported as a bad
  // line.
  EXPECT_EQ(p.table.aliases.size(), 63u);
}

TEST(CtyParseTest, LineEndingsBlankLinesAndAByteOrderMark) {
  std::string lf = TestCtyDat();
  // Removes one CR at a time until find comes back with npos, which leaves bare LF line ends.
  for (size_t at; (at = lf.find('\r')) != std::string::npos;) lf.erase(at, 1);
  Parsed crlf, plain, marked;
  Parse(TestCtyDat(), &crlf);
  Parse(lf, &plain);
  // The byte order mark goes before the first entity line, and two blank lines follow the last
  // alias. Neither may count as a line that cannot be used.
  Parse("\xEF\xBB\xBF" + lf + "\n\n", &marked);
  // The CR LF parse is the yardstick: both other spellings must give as many entities and aliases,
  // with nothing reported.
  for (Parsed* p : {&plain, &marked}) {
    ASSERT_TRUE(p->ok);
    EXPECT_TRUE(p->bad.entries.empty());
    EXPECT_EQ(p->table.entities.size(), crlf.table.entities.size());
    EXPECT_EQ(p->table.aliases.size(), crlf.table.aliases.size());
  }
  // A mark that was not stripped would show up as the first three bytes of this name.
  EXPECT_EQ(marked.table.entities[0].name, "Fed. Rep. of Germany");
}

// Each bad line is reported with its line and skipped; what follows is still read.
TEST(CtyParseTest, BadLinesAreReportedAndSkipped) {
  // One damaged text with the single complaint it must cause. `line` counts from 1 within `text`,
  // and `reason` need only be a part of the message.
  struct Case {
    const char* name;
    std::string text;
    int64_t line;
    std::string reason;
    size_t entities;  ///< entities read
    size_t aliases;   ///< aliases read
  };
  // A sound entity with one alias. Appended to a damaged one, it shows by the counts that reading
  // went on, and the cases that need an entity line before their own alias line cut it after its
  // first line end.
  const std::string good = "Monaco:  14:  27:  EU:  43.73:  -7.40:  -1.0:  3A:\r\n    3A;\r\n";
  const std::vector<Case> cases = {
      {"too few fields", "Monaco: 14: 27: EU: 43.73: -7.40: 3A:\r\n    3A;\r\n" + good, 1,
       "needs 8 fields", 1, 1},
      {"text after the last colon",
       "Monaco: 14: 27: EU: 43.73: -7.40: -1.0: 3A: x\r\n    3A;\r\n" + good, 1,
       "text after the primary prefix's ':'", 1, 1},
      {"CQ zone out of range", "Monaco: 41: 27: EU: 43.73: -7.40: -1.0: 3A:\r\n    3A;\r\n" + good,
       1, "bad CQ zone \"41\"", 1, 1},
      {"ITU zone not a number", "Monaco: 14: x: EU: 43.73: -7.40: -1.0: 3A:\r\n    3A;\r\n" + good,
       1, "bad ITU zone \"x\"", 1, 1},
      {"unknown continent", "Monaco: 14: 27: XX: 43.73: -7.40: -1.0: 3A:\r\n    3A;\r\n" + good, 1,
       "bad continent \"XX\"", 1, 1},
      {"latitude out of range", "Monaco: 14: 27: EU: 93.73: -7.40: -1.0: 3A:\r\n    3A;\r\n" + good,
       1, "bad latitude \"93.73\"", 1, 1},
      {"bad primary prefix", "Monaco: 14: 27: EU: 43.73: -7.40: -1.0: 3 A:\r\n    3A;\r\n" + good,
       1, "bad primary prefix \"3 A\"", 1, 1},
      {"no name", ": 14: 27: EU: 43.73: -7.40: -1.0: 3A:\r\n    3A;\r\n" + good, 1,
       "no entity name", 1, 1},
      {"bad alias", good.substr(0, good.find('\n') + 1) + "    3A,3A#,3B;\r\n", 2,
       "bad prefix \"3A#\"", 1, 2},
      {"bad override", good.substr(0, good.find('\n') + 1) + "    3A(99),3B;\r\n", 2,
       "bad override in \"3A(99)\"", 1, 1},
      {"unclosed override", good.substr(0, good.find('\n') + 1) + "    3A[27,3B;\r\n", 2,
       "unclosed [ in \"3A[27\"", 1, 1},
      {"text between overrides", good.substr(0, good.find('\n') + 1) + "    3A(14)x[27];\r\n", 2,
       "text after the overrides", 1, 0},
      {"aliases outside an entity", "    3A,3B;\r\n" + good, 1, "aliases outside an entity", 1, 1},
      {"text after the semicolon", good.substr(0, good.find('\n') + 1) + "    3A; 3B\r\n", 2,
       "text after ';'", 1, 1},
      {"an entity not ended", good.substr(0, good.find('\n') + 1) + "    3A,\r\n" +
           "Fiji: 32: 56: OC: -17.78: -177.92: -12.0: 3D2:\r\n    3D2;\r\n",
       3, "the entity of line 1 was not ended by ';'", 2, 2},
      {"the last entity not ended",
       good + "Fiji: 32: 56: OC: -17.78: -177.92: -12.0: 3D2:\r\n    3D2,\r\n", 3,
       "not ended by ';' at the end of the file", 2, 2},
      {"one prefix in two entities alike",
       good + "Fiji: 32: 56: OC: -17.78: -177.92: -12.0: 3D2:\r\n    3D2,3A;\r\n", 4,
       "3A is Monaco's already (the first is kept)", 2, 2},
  };
  for (const Case& c : cases) {
    Parsed p;
    Parse(c.text, &p);
    // Bad lines do not make ParseCty fail, as its result is false only on a read error.
    ASSERT_TRUE(p.ok) << c.name;
    // Exactly one report, also where a whole entity is refused: its alias line that follows is
    // skipped without a complaint of its own. Being an ASSERT, it also guards entries[0] below.
    ASSERT_EQ(p.bad.entries.size(), 1u) << c.name;
    EXPECT_EQ(p.bad.entries[0].file, "cty.dat") << c.name;
    EXPECT_EQ(p.bad.entries[0].line, c.line) << c.name;
    EXPECT_THAT(p.bad.entries[0].reason, HasSubstr(c.reason)) << c.name;
    EXPECT_EQ(p.table.entities.size(), c.entities) << c.name;
    EXPECT_EQ(p.table.aliases.size(), c.aliases) << c.name;
  }
}

TEST(CtyParseTest, ReadCtyIsBoundedAndWantsAnEntity) {
  ScopedTempDir dir;
  CtyTable table;
  CollectBadLines bad;
  std::string err;

  const std::string text = TestCtyDat();
  const auto long_line = std::count(text.begin(), text.end(), '\n') + 1;
  dir.Write("long.dat", text + "    " + std::string(2000, 'K') + ";\r\n");
  InputLimits small;
  // Above the length of each line in the test file and below the 2000 letters of the appended one,
  // so the error must come from that last line.
  small.max_line_bytes = 1000;
  EXPECT_FALSE(ReadCty(dir.File("long.dat"), &table, &bad, &err, small));
  EXPECT_THAT(err, HasSubstr("long.dat:" + std::to_string(long_line) +
                             ": a line longer than 1000 bytes"));

  // Sparse: no test writes 16 MiB.
  dir.Write("huge.dat", "");
  // One byte past the limit, the smallest size that must be refused: 16 << 20 is 16777216, and the
  // message below names 16777217. Growing a file with truncate leaves a hole instead of written
  // data.
  ASSERT_EQ(::truncate(dir.File("huge.dat").c_str(), kMaxCtyBytes + 1), 0);
  EXPECT_FALSE(ReadCty(dir.File("huge.dat"), &table, &bad, &err));
  EXPECT_THAT(err, HasSubstr("huge.dat: 16777217 bytes, over the limit of 16 MiB"));

  // Readable text in which no line is an entity is a failure of the whole read, not just a list of
  // bad lines.
  dir.Write("notes.txt", "just some text\r\nnothing else\r\n");
  EXPECT_FALSE(ReadCty(dir.File("notes.txt"), &table, &bad, &err));
  EXPECT_THAT(err, HasSubstr("notes.txt: no entity line"));

  EXPECT_FALSE(ReadCty(dir.File("missing.dat"), &table, &bad, &err));
  EXPECT_THAT(err, HasSubstr("missing.dat"));

  // `table` has been through all the failed reads by now, so a count of exactly nine also shows
  // that ReadCty replaces what a table held.
  dir.Write("cty.dat", TestCtyDat());
  EXPECT_TRUE(ReadCty(dir.File("cty.dat"), &table, &bad, &err)) << err;
  EXPECT_EQ(table.entities.size(), 9u);
}

// The country the service finds for each callsign, from the test file stored as
// `samdb import` stores it.
TEST(CtyMatchTest, ExactCallsignThenLongestPrefix) {
  ScopedTempDir dir;
  Parsed p;
  Parse(TestCtyDat(), &p);
  ASSERT_TRUE(p.ok);
  // Db::Open asks SQLite for read and write access without the create flag, so the file has to be
  // there first.
  dir.Write("sam.db", "");
  {
    // The block closes the connection before the service opens the file. Db::Open sets exclusive
    // locking, and the lock would otherwise last as long as `db`.
    Db db;
    std::string err;
    ASSERT_TRUE(db.Open(dir.File("sam.db"), &err) && db.CreateSchema(&err) &&
                db.WriteMeta({{"schema", "1"}}, &err) && db.WriteCty(p.table, &err))
        << err;
  }
  std::string error;
  std::unique_ptr<Database> served = Database::Open(dir.File("sam.db"), &error);
  ASSERT_NE(served, nullptr) << error;
  EXPECT_TRUE(served->has_countries());
  // WriteCentroids was not called, so the service has to tell the missing part from the present
  // one, here and in its feature bits below.
  EXPECT_FALSE(served->has_centroids());
  EXPECT_EQ(served->features(), kFeatureByte | kFeatureCountry);

  struct Case {
    const char* call;
    std::optional<CountryAnswer> country;  ///< none: not found
  };
  const CountryAnswer germany{"Fed. Rep. of Germany", "DL", "EU", 14, 28, false};
  const CountryAnswer usa{"United States of America", "K", "NA", 5, 8, false};
  const CountryAnswer alaska{"Alaska", "KL", "NA", 1, 1, false};
  const CountryAnswer european_turkey{"European Turkey", "TA1", "EU", 20, 39, true};
  // The answer for an alias with overrides: `c` is a copy, and entity name, prefix and award_only
  // stay the entity's, since an alias cannot change them.
  auto with = [](CountryAnswer c, const char* continent, int cq, int itu) {
    c.continent = continent;
    c.cq_zone = cq;
    c.itu_zone = itu;
    return c;
  };
  // The expected zones follow from the test file: W6(3)[6] turns the 5 and 8 of the entity into 3
  // and 6 for W6XYZ. 4U1ABC finds nothing because 4U1V is a primary prefix only, and a primary
  // prefix counts for matching only if it is listed among the aliases too.
  const std::vector<Case> cases = {
      {"DL1ABC", germany},
      {"DA0XYZ", germany},
      {"DL/K1ABC", germany},      // the prefix of the whole string, whatever follows
      {"DL/K1ABC/P", germany},    // its own exact alias
      {"K1ABC", usa},
      {"K1ABC/P", usa},
      {"K1ABC/DL", usa},          // the first part decides
      {"AB1CD", usa},
      {"K0ABC", with(usa, "NA", 4, 7)},           // longer prefix K0, its zones
      {"W6XYZ", with(usa, "NA", 3, 6)},
      {"N2NL/MM", with(usa, "NA", 7, 8)},         // exact, CQ zone override
      {"N2NL", usa},                              // an exact alias is that call only
      {"K1XX/KH6", with(usa, "OC", 5, 8)},        // exact, continent override
      {"KL7ABC", alaska},                         // KL beats K
      {"W1AW/KL7", with(alaska, "NA", 1, 2)},     // exact beats the prefix W
      {"W1AW", usa},
      {"TA1ABC", european_turkey},                // TA1 beats TA; an entity of one award
      {"TA2ABC", {{"Asiatic Turkey", "TA", "AS", 20, 39, false}}},
      {"TA2ZF/1", european_turkey},
      {"4U1VIC", {{"Vienna Intl Ctr", "4U1V", "EU", 15, 28, true}}},
      {"OE1XYZ", {{"Austria", "OE", "EU", 15, 28, false}}},
      {"3D2C", {{"Conway Reef", "3D2/c", "OC", 32, 56, false}}},
      {"3D2XYZ", std::nullopt},  // Conway Reef has exact callsigns only
      {"VK9CA", {{"Cocos (Keeling) Islands", "VK9C", "OC", 29, 54, false}}},
      {"4U1ABC", std::nullopt},
      {"Q1ABC", std::nullopt},
      {"1ABC", std::nullopt},
      {"", std::nullopt},
      {"K1ABC/QRPXYZ", usa},          // 12 characters
      {"K1ABC/QRPXYZW", std::nullopt},  // 13: longer than a request carries
      {"K1ABC-5", std::nullopt},      // not a callsign
      {"K1 ABC", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<CountryAnswer> got = served->CountryOf(c.call);
    // Compared before either optional is read. When both are empty, the case is done and the loop
    // moves on.
    ASSERT_EQ(got.has_value(), c.country.has_value()) << c.call;
    if (!got) continue;
    EXPECT_EQ(got->entity, c.country->entity) << c.call;
    EXPECT_EQ(got->prefix, c.country->prefix) << c.call;
    EXPECT_EQ(got->continent, c.country->continent) << c.call;
    EXPECT_EQ(got->cq_zone, c.country->cq_zone) << c.call;
    EXPECT_EQ(got->itu_zone, c.country->itu_zone) << c.call;
    EXPECT_EQ(got->award_only, c.country->award_only) << c.call;
  }
  // A failed query could look like "not found" in the cases above, so this makes sure that those
  // answers came without a database error.
  EXPECT_EQ(served->TakeError(), "");
}

// Without --cty or --no-cty the import takes the packaged file when it is there.
TEST(CtyDefaultTest, ThePackagedFileWhenItExistsElseNone) {
  ScopedTempDir dir;
  std::filesystem::create_directories(dir.File("uls"));
  // One licence, the same in each run, is all the rest of the import gets, so the runs differ in
  // nothing but their cty options.
  testing::Person p{1, "KA1AAA", "SMITH", "JOHN", ""};
  dir.Write("uls/EN.dat", testing::CrLfLines({testing::En(p)}));
  dir.Write("uls/HD.dat", testing::CrLfLines({testing::Hd(1, "KA1AAA", "A")}));
  dir.Write("uls/AM.dat", testing::CrLfLines({testing::Am(1, "KA1AAA", "E")}));
  dir.Write("cty.dat", TestCtyDat());
  // Runs a whole import with the given options and returns how many entities the finished database
  // holds.
  auto entities_after = [&dir](const std::optional<std::string>& cty, const std::string& packaged) {
    ImportOptions o;
    o.uls = dir.File("uls");
    o.db = dir.File("sam.db");
    o.zip_dir = dir.File("data");
    o.cty = cty;
    o.packaged_cty = packaged;
    ::testing::internal::CaptureStderr();
    // Stderr is captured around the run so that its text can explain a result other than 0.
    const int rc = RunImport(o);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0) << err;
    Db db;
    std::string error;
    // No count can be -1, so a failed read is not mistaken for the 0 that some runs expect.
    int64_t n = -1;
    EXPECT_TRUE(db.OpenReadOnly(o.db, &error) && db.CountRows("cty_entities", &n, &error)) << error;
    return n;
  };
  // The runs share one sam.db. The second, which finds no packaged file, must therefore end with 0
  // although the first stored nine, and the last shows that a path given outright needs no
  // packaged file.
  EXPECT_EQ(entities_after(std::nullopt, dir.File("cty.dat")), 9);
  EXPECT_EQ(entities_after(std::nullopt, dir.File("not-installed.dat")), 0);
  EXPECT_EQ(entities_after(std::string(), dir.File("cty.dat")), 0);  // --no-cty
  EXPECT_EQ(entities_after(dir.File("cty.dat"), dir.File("not-installed.dat")), 9);
}

}  // namespace
}  // namespace samapi::import
