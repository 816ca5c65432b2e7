/*
 * Runs Service, Database and ReloadingDatabase against small databases built on disk. The fixture
 * puts the same sample records into a served database and into an in-process fake, then sends
 * request blocks through Service::Call into blank-filled buffers, so a buffer still blank means
 * nothing was answered. Expected bytes come from the fake or are spelled out by hand. A derived
 * fixture adds country prefixes and zip centroids through a hook that runs before the file is
 * written. The last tests build their own files and check opening and the move to a replaced file.
 */
#include "samapi/service/service.h"

#include <sqlite3.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "samapi/sam_record.h"
#include "samapi/service/database.h"
#include "samapi/service/database_source.h"
#include "samapi/service/request_blocks.h"
#include "samapi/service/served_db_builder.h"
#include "samapi/service/test_records.h"
#include "tests/fake_sam.h"
#include "tests/test_support.h"

namespace samapi {
namespace {

using calldesk::Registers;
using calldesk::testing::FakeSam;
using calldesk::testing::ScopedTempDir;

// Id 153 is 0x99, so the presence test comes with AX = 0x9900 and a function call with AX =
// 0x9901. The tests use 0x9A in AH as the id of someone else.
constexpr int kId = 153;

// Holds one service over one open database for each test. A fatal failure in SetUp keeps the test
// body from running, so the tests use service_ without a null check.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServedDbBuilder b;
    AddSample(b, /*all_zips=*/false);  // the builder adds a county row per zipcode itself
    AddSample(fake_, /*all_zips=*/true);
    // Has to come before Write, since what a derived fixture adds must be in the file when it is
    // opened. The override is reached because SetUp, unlike a base constructor, runs on the
    // complete object.
    AddMore(b);
    std::string error;
    ASSERT_TRUE(b.Write(dir_.File("sam.db"), &error)) << error;
    db_ = Database::Open(dir_.File("sam.db"), &error);
    ASSERT_NE(db_, nullptr) << error;
    source_ = std::make_unique<FixedDatabase>(db_.get());
    service_ = std::make_unique<Service>(kId, source_.get());
  }

  // What a fixture stores beside the sample records.
  virtual void AddMore(ServedDbBuilder& /*b*/) {}

  // Calls the service as a client does: AX = id*256 + 1, the buffer filled with blanks.
  // Every answer leaves the registers as they came.
  std::string Call(const std::string& request, size_t size) {
    // AX selects the function call; BX is a marker whose value the service has no reason to know,
    // so a stray write to the registers shows up in each test that calls through here.
    Registers regs;
    regs.ax = kId * 256 + 1;
    regs.bx = 0x1111;
    std::string buffer(size, ' ');
    service_->Call(regs, request, buffer);
    EXPECT_EQ(regs.ax, kId * 256 + 1);
    EXPECT_EQ(regs.bx, 0x1111);
    // The service may overwrite bytes but not resize the string. Tests with a tiny buffer depend
    // on this check as much as on the bytes themselves.
    EXPECT_EQ(buffer.size(), size);
    return buffer;
  }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // service goes before the source it points to, the source before the database, and the database
  // is closed before the temporary directory goes.
  ScopedTempDir dir_;
  FakeSam fake_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<FixedDatabase> source_;
  std::unique_ptr<Service> service_;
};

std::string RecordAt(const std::string& buffer) { return buffer.substr(kRecordOffset, kRecordSize); }
std::string CallOf(const std::string& buffer) { return buffer.substr(kRecordOffset, 6); }
// Reads the position a function 6 answer carries as four bytes from byte 8, lowest first: 02 01 00
// 00 gives 2 + 256 = 258. The cast to unsigned char keeps a byte of 0x80 or more from spreading
// its sign over the higher bits. A buffer that was not answered reads as 0x20202020, far past any
// sample position.
uint32_t PositionOf(const std::string& buffer) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(buffer[8 + i])) << (8 * i);
  return v;
}

TEST_F(ServiceTest, PresenceTestAnswersOnlyItsOwnId) {
  Registers regs;
  regs.ax = kId * 256;
  // The presence test is told from a function call by its empty request as well as by AL = 0, and
  // it needs no buffer.
  std::string none;
  service_->Call(regs, {}, none);
  EXPECT_EQ(regs.ax, kId * 256 + 1);

  Registers other;
  // AH 0x9A is one above the service's 0x99. AX must stay as it came, or a caller looking for id
  // 154 would take this service for its own.
  other.ax = 0x9A00;
  service_->Call(other, {}, none);
  EXPECT_EQ(other.ax, 0x9A00);
}

TEST_F(ServiceTest, IdAbove255IsKnownByItsLowByte) {
  // Only 0x34 of 0x1234 fits into AH, so this service answers at AX = 0x3400 and 0x3401. The
  // function call below shows that the same cut id holds beyond the presence test.
  Service high(0x1234, source_.get());
  Registers regs;
  regs.ax = 0x3400;
  std::string none;
  high.Call(regs, {}, none);
  EXPECT_EQ(regs.ax, 0x3401);

  regs.ax = 0x3401;
  std::string buffer(600, ' ');
  high.Call(regs, Function4("K1ABC"), buffer);
  EXPECT_EQ(CallOf(buffer), "K1ABC ");
}

// Every function, found and not found, answers byte for byte as the in-process fake
// that the handler tests use.
TEST_F(ServiceTest, AnswersAsTheFakeDoes) {
  struct Case {
    const char* name;
    std::string request;
    size_t size;
  };
  // The sample holds seven records, five US and two Canadian, which sets the limits used here:
  // record number 8, US position 6 and Canadian position 3 are the first ones past the end. Number
  // 0 and position 0 are refused before any lookup, since both count from 1. Lower-case callsigns
  // and name keys are there because the service turns them into upper case before it searches.
  const std::vector<Case> cases = {
      {"edition", Function1(3), 100},
      {"features", Function1(22), 100},
      {"features into a buffer of 2", Function1(22), 2},
      {"callsign US", Function4("K1ABC"), 600},
      {"callsign lower case", Function4("k1abc"), 600},
      {"callsign Canadian", Function4("VE3ABC"), 600},
      {"callsign missing", Function4("K9NONE"), 600},
      {"callsign too long", Function4("K1ABCDE"), 600},
      {"callsign empty", Function4(""), 600},
      {"callsign into a short buffer", Function4("W1AW"), 45},
      {"record number", Function5(0, 4), 600},
      {"record number, mode 127", Function5(127, 1), 600},
      {"record number 0", Function5(0, 0), 600},
      {"record number past the end", Function5(0, 8), 600},
      {"position of SMITH JOHN Q", Function6(Country::kUs, NameKey("smith", "john", 'q')), 1000},
      {"position of smith a", Function6(Country::kUs, NameKey("smith", "a", ' ')), 1000},
      {"position below every key", Function6(Country::kUs, NameKey("a", "", ' ')), 1000},
      {"position past every key", Function6(Country::kUs, NameKey("zzz", "", ' ')), 1000},
      {"position Canadian", Function6(Country::kCanada, NameKey("smith", "", ' ')), 1000},
      {"position, shortened key", Function6(Country::kUs, "smith"), 1000},
      {"record at position 1", Function7(Country::kUs, 1), 1000},
      {"record at position 5", Function7(Country::kUs, 5), 1000},
      {"record at position 0", Function7(Country::kUs, 0), 1000},
      {"record past the end", Function7(Country::kUs, 6), 1000},
      {"record at Canadian position 2", Function7(Country::kCanada, 2), 1000},
      {"record past the Canadian end", Function7(Country::kCanada, 3), 1000},
      {"county named", Function21("06111"), 100},
      {"county of a held zipcode without a name", Function21("12345"), 100},
      {"county of a zipcode no record holds", Function21("99999"), 100},
      {"new call", Function23("WB2OLD"), 100},
      {"new call lower case", Function23("wb2old"), 100},
      {"no new call", Function23("K1ABC"), 100},
      {"old call", Function24("K1ABC"), 100},
      {"no old call", Function24("W1AW"), 100},
      {"unknown function", Function1(9), 100},
  };
  for (const Case& c : cases) {
    Registers regs;
    regs.ax = kId * 256 + 1;
    // Both sides start from the same blanks, so a case that finds nothing is compared as well: an
    // answer from one side alone makes the buffers differ. Bytes behind the end of an answer are
    // covered in the same way.
    std::string expected(c.size, ' ');
    fake_.Handle(regs, c.request, expected);
    EXPECT_EQ(Call(c.request, c.size), expected) << c.name;
  }
}

TEST_F(ServiceTest, RecordAnswersCarryTheRecordAtByte40) {
  std::string buffer = Call(Function4("K1ABC"), 600);
  // A found record has zero bytes in front of it, which replace the caller's blanks, and the bytes
  // after the record stay blank. The record ends at byte 162, so 438 of the 600 bytes must be
  // untouched.
  EXPECT_EQ(buffer.substr(0, kRecordOffset), std::string(kRecordOffset, '\0'));
  EXPECT_EQ(RecordAt(buffer), EncodeSamRecord(Records()[2]));
  EXPECT_EQ(buffer.substr(kRecordOffset + kRecordSize), std::string(600 - 162, ' '));
  // Callsigns shorter than six characters are padded with blanks in the record, so W1AW reads back
  // with two of them.
  EXPECT_EQ(CallOf(Call(Function5(0, 1), 600)), "W1AW  ");
}

// Works as a caller browsing names does: function 6 turns a key into the position of the first
// entry not below it, and function 7 then reads record after record from there.
TEST_F(ServiceTest, NameIndexWalksKeysThenCallsigns) {
  uint32_t pos = PositionOf(Call(Function6(Country::kUs, NameKey("smith", "", ' ')), 1000));
  std::vector<std::string> walk;
  for (;; ++pos) {
    std::string b = Call(Function7(Country::kUs, pos), 1000);
    // The end of the index has no mark of its own: a position past the last one leaves the buffer
    // blank, and that stops the loop. With five US positions, the four SMITH entries lie at 2 to 5
    // and the walk ends at 6.
    if (b == std::string(1000, ' ')) break;
    walk.push_back(CallOf(b));
  }
  EXPECT_THAT(walk, ::testing::ElementsAre("AA1AA ", "K1ABC ", "K1ABD ", "N2XYZ "));

  // The Canadian index counts its positions apart from the US one, so the country must be the same
  // in both requests. A position found in one index means nothing in the other.
  pos = PositionOf(Call(Function6(Country::kCanada, NameKey("smith", "", ' ')), 1000));
  EXPECT_EQ(CallOf(Call(Function7(Country::kCanada, pos), 1000)), "VA7XYZ");
}

// Callers hand in blanks, so a blank at byte 0 is what an unanswered buffer looks like. An answer
// that left byte 0 alone could not be told from a lookup that found nothing.
TEST_F(ServiceTest, AnswersAreNotBlankAtByte0) {
  for (const std::string& request :
       {Function4("W1AW"), Function5(0, 1), Function6(Country::kUs, NameKey("a", "", ' ')),
        Function7(Country::kUs, 1), Function21("06111"), Function23("WB2OLD"), Function24("K1ABC")})
    EXPECT_NE(Call(request, 1000)[0], ' ') << static_cast<int>(request[0]);
}

TEST_F(ServiceTest, CountyAndCallChangeLayouts) {
  std::string county = Call(Function21("06111"), 100);
  // Four status bytes, the eight letters of the county and its closing zero make 13 bytes. The new
  // call below starts at byte 4 too, but the old call only at byte 8, after eight zero bytes.
  EXPECT_EQ(county.substr(0, 13), std::string(4, '\0') + "Hartford" + '\0');
  EXPECT_EQ(Call(Function23("WB2OLD"), 100).substr(0, 10), std::string(4, '\0') + "K1ABC ");
  EXPECT_EQ(Call(Function24("K1ABC"), 100).substr(0, 14), std::string(8, '\0') + "WB2OLD");
}

// A record whose zipcode is shorter than five characters holds it too: callers send
// the first five characters of the zip text, which carries a trailing blank.
TEST(CountyTest, ShortZipcodeOfARecordIsFound) {
  ScopedTempDir dir;
  ServedDbBuilder b;
  // The zipcode has four characters, so the request's five characters "0210 " match only once the
  // trailing blank is cut off.
  b.Add(Us("K1ABC", 'G', "SMITH", "JOHN", 'Q', "0210"));
  std::string error;
  ASSERT_TRUE(b.Write(dir.File("sam.db"), &error)) << error;
  auto db = Database::Open(dir.File("sam.db"), &error);
  ASSERT_NE(db, nullptr) << error;
  FixedDatabase source(db.get());
  Service service(kId, &source);
  Registers regs;
  regs.ax = kId * 256 + 1;
  std::string buffer(100, ' ');
  service.Call(regs, Function21("0210 "), buffer);
  // The zipcode is held but has no county name: four status bytes and the closing zero of an empty
  // name make five zero bytes, and byte 5 is still the caller's blank. A zipcode that no record
  // holds would leave byte 0 blank instead.
  EXPECT_EQ(buffer.substr(0, 6), std::string(5, '\0') + ' ');
}

TEST_F(ServiceTest, ServiceInformationAndFeatures) {
  std::string info = Call(Function1(2), 100);
  EXPECT_EQ(info.substr(0, 4), std::string(4, '\0'));
  EXPECT_EQ(info[4], static_cast<char>(kFeatureByte));
  // The record counts, lowest byte first: 5 US records in bytes 8-11 and 2 Canadian ones in bytes
  // 12-15. The length 8 is given because the literal contains zero bytes, at which a plain C
  // string would end.
  EXPECT_EQ(info.substr(8, 8), std::string("\x05\0\0\0\x02\0\0\0", 8));
  // Function 22 into the buffer function 2 has filled, as callers send it.
  Registers regs;
  regs.ax = kId * 256 + 1;
  // Goes to the service directly, because the Call helper would start from a new blank buffer
  // instead of the one function 2 has filled.
  service_->Call(regs, Function1(22), info);
  EXPECT_EQ(info[4], static_cast<char>(kFeatureByte));
  EXPECT_EQ(Call(Function1(3), 100).substr(4, 9), "Dec 2026 ");
}

// A database with the country prefix table and zip centroids beside the sample.
class CountryAndGridTest : public ServiceTest {
 protected:
  void AddMore(ServedDbBuilder& b) override {
    const CountryAnswer germany{"Fed. Rep. of Germany", "DL", "EU", 14, 28, false};
    const CountryAnswer usa{"United States of America", "K", "NA", 5, 8, false};
    b.AddCountryAlias("DL", false, germany);
    b.AddCountryAlias("K", false, usa);
    // Longer than the alias K and with other zones, so an answer for K0ABC shows which of the two
    // matched: 4 and 7 from this one, 5 and 8 from K.
    b.AddCountryAlias("K0", false, {usa.entity, usa.prefix, "NA", 4, 7, false});
    // An entry for one whole callsign. No alias here starts with N otherwise, so this entry alone
    // can answer N2NL/MM.
    b.AddCountryAlias("N2NL/MM", true, {usa.entity, usa.prefix, "NA", 7, 8, false});
    b.AddCountryAlias("TA1", false, {"European Turkey", "TA1", "EU", 20, 39, true});
    // Both texts are longer than their fields. The answer keeps 39 of the 45 letters and 7 of the
    // 10 prefix characters, each followed by a zero byte.
    b.AddCountryAlias("A", false, {std::string(45, 'N'), "ABCDEFGHIJ", "AS", 40, 90, false});
    b.SetCentroid("01101", 42.36, -71.06);
    b.SetCentroid("96801", 21.31, -157.86);
    b.SetCentroid("99999", -33.87, 151.21);  // no record holds it: still answered
  }
};

// The answer of function 25 as the layout of samapi/sam_record.h writes it.
std::string CountryBytes(const char* entity, const char* prefix, const char* continent, int cq,
                         int itu, bool award_only) {
  std::string a(4, '\0');
  std::string name(entity);
  // Pads the name to bytes 4-43 and, below, the prefix to bytes 44-51. The two continent letters
  // have no closing zero, and three single bytes follow, 57 bytes in all. A text that fills its
  // field would lose its zero byte here, so callers pass texts already cut to 39 and 7 characters.
  name.resize(40, '\0');
  std::string pfx(prefix);
  pfx.resize(8, '\0');
  a += name + pfx + continent;
  a.push_back(static_cast<char>(cq));
  a.push_back(static_cast<char>(itu));
  a.push_back(award_only ? '\1' : '\0');
  return a;
}

TEST_F(CountryAndGridTest, CountryOfACallsign) {
  const std::string germany = CountryBytes("Fed. Rep. of Germany", "DL", "EU", 14, 28, false);
  const std::string usa = CountryBytes("United States of America", "K", "NA", 5, 8, false);
  struct Case {
    const char* name;
    std::string request;
    std::string answer;  ///< the first bytes of the buffer; empty: left as it came
  };
  // The length limit lies between two cases: K1ABC/QRPXYZ has 12 characters and is answered, one
  // more letter and it is not. The requests written out by hand, 0x19 being function 25, show
  // three ways the callsign can end: at a zero byte, at blanks or at the end of the request. Q1ABC
  // finds nothing because no alias starts with Q.
  const std::vector<Case> cases = {
      {"prefix", Function25("DL1ABC"), germany},
      {"lower case, blanks around it", Function25("  dl1abc "), germany},
      {"a prefix and a callsign", Function25("DL/K1ABC"), germany},
      {"a callsign and a suffix", Function25("K1ABC/P"), usa},
      {"the longest prefix", Function25("K0ABC"),
       CountryBytes("United States of America", "K", "NA", 4, 7, false)},
      {"an exact callsign", Function25("N2NL/MM"),
       CountryBytes("United States of America", "K", "NA", 7, 8, false)},
      {"an entity of one award", Function25("TA1ABC"),
       CountryBytes("European Turkey", "TA1", "EU", 20, 39, true)},
      {"texts cut to their fields", Function25("A1A"),
       CountryBytes(std::string(39, 'N').c_str(), "ABCDEFG", "AS", 40, 90, false)},
      {"12 characters", Function25("K1ABC/QRPXYZ"), usa},
      {"the callsign's field padded with zero bytes",
       std::string("\x19\0\0\0K1ABC", 9) + std::string(8, '\0') + std::string(50, ' ') + '\0',
       usa},
      {"no zero byte before the trailer",
       std::string("\x19\0\0\0K1ABC", 9) + std::string(50, ' ') + '\0', usa},
      {"cut short of its trailer", std::string("\x19\0\0\0K1ABC", 9), usa},
      {"no prefix matches", Function25("Q1ABC"), ""},
      {"13 characters", Function25("K1ABC/QRPXYZW"), ""},
      {"not a callsign", Function25("K1ABC-5"), ""},
      {"empty", Function25(""), ""},
      {"blanks only", Function25("   "), ""},
      {"code only", std::string(1, '\x19'), ""},
  };
  for (const Case& c : cases) {
    std::string buffer = Call(c.request, 100);
    if (c.answer.empty()) {
      EXPECT_EQ(buffer, std::string(100, ' ')) << c.name;
    } else {
      // Compares the whole buffer, so a byte written behind the 57 of the answer fails the case
      // too.
      EXPECT_EQ(buffer, c.answer + std::string(100 - c.answer.size(), ' ')) << c.name;
    }
  }
  // Ten bytes hold the four status bytes and "Fed. R"; the rest of the answer is dropped.
  EXPECT_EQ(Call(Function25("DL1ABC"), 10), germany.substr(0, 10));  // only inside the buffer
}

TEST_F(CountryAndGridTest, GridSquareOfAZipcode) {
  struct Case {
    const char* name;
    std::string request;
    const char* square;  ///< empty: left as it came
  };
  // The first square, worked out from 42.36, -71.06: longitude + 180 = 108.94 is field 5 (F) of 20
  // degrees with 8.94 left, which is square 4 of 2 degrees; latitude + 90 = 132.36 is field 13 (N)
  // of 10 degrees with 2.36 left, square 2. That gives FN42. The request cut to 7 bytes fails
  // because five characters from byte 4 need 9.
  const std::vector<Case> cases = {
      {"a held zipcode", Function26("01101"), "FN42"},
      {"west of the antimeridian", Function26("96801"), "BL11"},
      {"a zipcode no record holds", Function26("99999"), "QF56"},
      {"blanks after it", Function26("01101 "), "FN42"},
      {"no centroid", Function26("06111"), ""},
      {"empty", Function26(""), ""},
      {"cut short", Function26("01101").substr(0, 7), ""},
  };
  for (const Case& c : cases) {
    std::string buffer = Call(c.request, 50);
    if (*c.square == '\0') {
      EXPECT_EQ(buffer, std::string(50, ' ')) << c.name;
    } else {
      // Four status bytes, the four characters of the square and a zero byte make 9, so 41 of the
      // 50 blanks remain.
      EXPECT_EQ(buffer, std::string(4, '\0') + c.square + '\0' + std::string(41, ' ')) << c.name;
    }
  }
  EXPECT_EQ(Call(Function26("01101"), 6), std::string(4, '\0') + "FN");
}

TEST_F(CountryAndGridTest, FeatureByteNamesTheDataAndTheOldFunctionsAnswerAsBefore) {
  const char features = static_cast<char>(kFeatureByte | kFeatureCountry | kFeatureGrid);
  // The value is below 0x80, so the comparison with an int holds whether char is signed or not.
  EXPECT_EQ(features, 0x3E);
  EXPECT_EQ(Call(Function1(22), 100), std::string(4, '\0') + features + std::string(95, ' '));
  EXPECT_EQ(Call(Function1(2), 100)[4], features);
  // The licence functions are untouched by the extra tables.
  FakeSam fake;
  AddSample(fake, /*all_zips=*/true);
  // Function 22 cannot be in this list: its byte 4 now carries the two extra bits, while the fake
  // still reports kFeatureByte alone.
  for (const std::string& request :
       {Function4("K1ABC"), Function4("K9NONE"), Function5(0, 4), Function7(Country::kUs, 1),
        Function21("06111"), Function21("99999"), Function23("WB2OLD"), Function24("K1ABC")}) {
    Registers regs;
    regs.ax = kId * 256 + 1;
    std::string expected(600, ' ');
    fake.Handle(regs, request, expected);
    EXPECT_EQ(Call(request, 600), expected) << static_cast<int>(request[0]);
  }
}

// A database without the data (an older one without the tables, or one built
// without the files) answers functions 25 and 26 with nothing and reports the
// feature byte of before, whatever its meta row claims.
TEST(CountryAndGridAbsentTest, FeatureByteAsBeforeAndNothingFound) {
  ScopedTempDir dir;
  ServedDbBuilder b;
  AddSample(b, /*all_zips=*/false);
  // Claims both data sets although neither is added, so the feature byte must come from what the
  // tables hold and not from this text.
  b.features = std::to_string(kFeatureByte | kFeatureCountry | kFeatureGrid);
  std::string error;
  ASSERT_TRUE(b.Write(dir.File("empty.db"), &error)) << error;
  ASSERT_TRUE(b.Write(dir.File("old.db"), &error)) << error;
  sqlite3* raw = nullptr;
  // Removes the tables from a finished file through a connection of its own, which is closed
  // before Database::Open reads the file. The other copy, empty.db, keeps its tables without rows,
  // and the two must behave alike.
  ASSERT_EQ(sqlite3_open(dir.File("old.db").c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "DROP TABLE cty_aliases; DROP TABLE cty_entities; "
                         "DROP TABLE zip_centroids",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  // This file and the next one hold one data set each, to show that the country and grid bits are
  // set independently of each other.
  ServedDbBuilder only_grid;
  AddSample(only_grid, /*all_zips=*/false);
  only_grid.SetCentroid("01101", 42.36, -71.06);
  ASSERT_TRUE(only_grid.Write(dir.File("grid.db"), &error)) << error;
  ServedDbBuilder only_country;
  AddSample(only_country, /*all_zips=*/false);
  only_country.AddCountryAlias("DL", false, {"Fed. Rep. of Germany", "DL", "EU", 14, 28, false});
  ASSERT_TRUE(only_country.Write(dir.File("country.db"), &error)) << error;

  struct Case {
    const char* file;
    uint8_t features;
  };
  for (const Case& c : {Case{"empty.db", kFeatureByte}, Case{"old.db", kFeatureByte},
                        Case{"grid.db", kFeatureByte | kFeatureGrid},
                        Case{"country.db", kFeatureByte | kFeatureCountry}}) {
    auto db = Database::Open(dir.File(c.file), &error);
    ASSERT_NE(db, nullptr) << c.file << ": " << error;
    FixedDatabase source(db.get());
    Service service(kId, &source);
    auto call = [&service](const std::string& request) {
      Registers regs;
      regs.ax = kId * 256 + 1;
      std::string buffer(100, ' ');
      service.Call(regs, request, buffer);
      return buffer;
    };
    EXPECT_EQ(call(Function1(22))[4], static_cast<char>(c.features)) << c.file;
    EXPECT_EQ(call(Function1(2))[4], static_cast<char>(c.features)) << c.file;
    // Ties the feature bit to the behaviour in both directions: function 25 answers exactly when
    // its bit is set, and function 26 likewise below. A caller can therefore rely on the byte
    // before it sends either request.
    EXPECT_EQ(call(Function25("DL1ABC")) != std::string(100, ' '),
              (c.features & kFeatureCountry) != 0) << c.file;
    EXPECT_EQ(call(Function26("01101")) != std::string(100, ' '),
              (c.features & kFeatureGrid) != 0) << c.file;
    EXPECT_EQ(call(Function4("K1ABC")).substr(kRecordOffset, 6), "K1ABC ") << c.file;
    // A missing table must count as nothing found and not as a lookup error, or each such request
    // would put a line into the service log.
    EXPECT_EQ(service.TakeError(), "") << c.file;
  }
}

TEST_F(ServiceTest, CallsThatAreNotAnsweredLeaveEverythingAsItCame) {
  struct Case {
    const char* name;
    uint16_t ax;
    std::string request;
  };
  // The short requests end inside the field they need: functions 5 and 7 read up to byte 10 and
  // get 8 and 9 bytes, function 21 needs 9 and gets 7, function 23 needs 10 and gets 7, function
  // 24 needs 12 and gets 9. The literal for function 24 is split because "\0" followed directly by
  // "10" would be read as the single octal escape \010.
  const std::vector<Case> cases = {
      {"empty request", kId * 256 + 1, ""},
      {"unknown function", kId * 256 + 1, Function1(99)},
      {"function 0", kId * 256 + 1, std::string(1, '\0')},
      {"another id", 0x9A01, Function4("K1ABC")},
      {"presence test with a request", kId * 256, Function4("K1ABC")},
      {"AL neither 0 nor 1", kId * 256 + 2, Function4("K1ABC")},
      {"function 5 cut short", kId * 256 + 1, Function5(0, 1).substr(0, 8)},
      {"function 7 cut short", kId * 256 + 1, Function7(Country::kUs, 1).substr(0, 9)},
      {"function 21 cut short", kId * 256 + 1, Function21("06111").substr(0, 7)},
      {"function 23 cut short", kId * 256 + 1, std::string("\x17\0\0\0WB2", 7)},
      {"function 24 cut short", kId * 256 + 1, std::string("\x18\0\0\0" "10K1A", 9)},
  };
  for (const Case& c : cases) {
    Registers regs;
    regs.ax = c.ax;
    // Different values in BX, CX and DX, so that a register changed or swapped with another is
    // noticed.
    regs.bx = 0x1111;
    regs.cx = 0x2222;
    regs.dx = 0x3333;
    std::string buffer(600, ' ');
    service_->Call(regs, c.request, buffer);
    EXPECT_EQ(regs.ax, c.ax) << c.name;
    EXPECT_EQ(regs.bx, 0x1111) << c.name;
    EXPECT_EQ(regs.cx, 0x2222) << c.name;
    EXPECT_EQ(regs.dx, 0x3333) << c.name;
    EXPECT_EQ(buffer, std::string(600, ' ')) << c.name;
  }
}

TEST_F(ServiceTest, WritesOnlyInsideTheBuffer) {
  // The sizes cut answers at telling places: 0 leaves no room at all, 1 and 2 end inside the
  // status bytes, 5 just behind the feature byte, 13 inside the second record count of function 2,
  // and 39 and 41 lie on either side of the start of a record.
  for (size_t size : {0u, 1u, 2u, 5u, 13u, 39u, 41u}) {
    for (const std::string& request :
         {Function1(2), Function1(3), Function1(22), Function4("K1ABC"), Function5(0, 1),
          Function6(Country::kUs, NameKey("smith", "", ' ')), Function7(Country::kUs, 1),
          Function21("06111"), Function23("WB2OLD"), Function24("K1ABC"), Function25("K1ABC"),
          Function26("01101")}) {
      std::string buffer = Call(request, size);
      EXPECT_EQ(buffer.size(), size);
    }
  }
}

TEST(DatabaseOpenTest, RefusesWhatItCannotServe) {
  ScopedTempDir dir;
  std::string error;
  EXPECT_EQ(Database::Open(dir.File("missing.db"), &error), nullptr);
  // The message has to name the file, since it is what the caller gets to show when opening fails.
  EXPECT_THAT(error, ::testing::HasSubstr("missing.db"));

  // A file of the size of a database page, but without the header that SQLite files start with.
  dir.Write("junk.db", std::string(4096, 'x'));
  EXPECT_EQ(Database::Open(dir.File("junk.db"), &error), nullptr);

  ServedDbBuilder old_schema;
  old_schema.schema = "0";
  ASSERT_TRUE(old_schema.Write(dir.File("old.db"), &error)) << error;
  EXPECT_EQ(Database::Open(dir.File("old.db"), &error), nullptr);
  EXPECT_THAT(error, ::testing::HasSubstr("schema version"));

  ServedDbBuilder empty;
  ASSERT_TRUE(empty.Write(dir.File("empty.db"), &error)) << error;
  auto db = Database::Open(dir.File("empty.db"), &error);
  ASSERT_NE(db, nullptr) << error;
  // A database without records is valid and opens. Each key then gets position 1, one past the end
  // of an empty index, and a function 7 request for it finds nothing.
  EXPECT_EQ(db->record_count(Country::kUs), 0u);
  EXPECT_EQ(db->NamePosition(Country::kUs, "A"), 1u);
}

TEST(DatabaseOpenTest, NeverWritesTheFile) {
  ScopedTempDir dir;
  ServedDbBuilder b;
  b.Add(Us("K1ABC", 'G', "SMITH", "JOHN", 'Q', "01101"));
  std::string error;
  ASSERT_TRUE(b.Write(dir.File("sam.db"), &error)) << error;
  std::string before = dir.Read("sam.db");
  {
    // The inner scope closes the database before the file is read again, so a write made at
    // closing would show as well. The lookup makes sure the file was really used in between.
    auto db = Database::Open(dir.File("sam.db"), &error);
    ASSERT_NE(db, nullptr) << error;
    EXPECT_TRUE(db->RecordByCallsign("K1ABC").has_value());
  }
  EXPECT_EQ(dir.Read("sam.db"), before);
  EXPECT_FALSE(dir.Exists("sam.db-journal"));
}

TEST(DatabaseOpenTest, KeysStoredAsTextAreSearchedAsText) {
  ScopedTempDir dir;
  ServedDbBuilder b;
  b.Add(Us("K1ABC", 'G', "SMITH", "JOHN", 'Q', "01101"));
  b.Add(Us("K2ABC", 'G', "JONES", "MARY", ' ', "01101"));
  std::string error;
  ASSERT_TRUE(b.Write(dir.File("sam.db"), &error)) << error;
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(dir.File("sam.db").c_str(), &raw), SQLITE_OK);
  // SQLite sorts every TEXT value below every BLOB, whatever the bytes are. A search that passed
  // its key as a blob would place it behind both rows here, instead of at SMITH, which is position
  // 2 after JONES.
  sqlite3_exec(raw, "UPDATE name_index SET key = CAST(key AS TEXT)", nullptr, nullptr, nullptr);
  sqlite3_close(raw);
  auto db = Database::Open(dir.File("sam.db"), &error);
  ASSERT_NE(db, nullptr) << error;
  EXPECT_EQ(db->NamePosition(Country::kUs, NameKey("SMITH", "", ' ')), 2u);
}

// A new file renamed into place is picked up at the next check; a file that cannot
// be served is reported once and the previous one goes on answering.
TEST(ReloadingDatabaseTest, MovesToAReplacedFileBetweenCalls) {
  ScopedTempDir dir;
  std::vector<std::string> log;
  std::string error;
  ServedDbBuilder first;
  first.Add(Us("K1ABC", 'G', "SMITH", "JOHN", 'Q', "01101"));
  ASSERT_TRUE(first.Write(dir.File("sam.db"), &error)) << error;
  // An interval of 0 makes each Current() look at the path again, so the test needs no waiting.
  ReloadingDatabase source(dir.File("sam.db"), std::chrono::milliseconds(0),
                           [&log](const std::string& line) { log.push_back(line); });
  ASSERT_TRUE(source.Open(&error)) << error;
  EXPECT_TRUE(source.Current()->RecordByCallsign("K1ABC"));

  ServedDbBuilder second;
  second.Add(Us("N2NEW", 'E', "NEWMAN", "ANN", ' ', "01101"));
  second.edition = "Jan 2027 ";
  ASSERT_TRUE(second.Write(dir.File("sam.db"), &error)) << error;
  EXPECT_TRUE(source.Current()->RecordByCallsign("N2NEW"));
  EXPECT_FALSE(source.Current()->RecordByCallsign("K1ABC"));
  EXPECT_EQ(source.Current()->edition(), "Jan 2027 ");
  // The first open counts as generation 1 and the move as 2. Three calls of Current() came after
  // the replacement, yet one line was logged: an unchanged file is not opened anew.
  EXPECT_EQ(source.generation(), 2);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], ::testing::HasSubstr("moved to the replaced database"));

  dir.Write("junk", std::string(100, 'x'));
  // Renaming puts the junk under the path in one step, while the database already open keeps its
  // old file. Writing over the path in place could change the very file still being served.
  ASSERT_EQ(std::rename(dir.File("junk").c_str(), dir.File("sam.db").c_str()), 0);
  EXPECT_TRUE(source.Current()->RecordByCallsign("N2NEW"));
  EXPECT_TRUE(source.Current()->RecordByCallsign("N2NEW"));
  // Two calls met the same bad file and added one line between them, so a broken file left in
  // place does not fill the log.
  EXPECT_EQ(log.size(), 2u);
  EXPECT_THAT(log.back(), ::testing::HasSubstr("still serving the previous one"));

  ASSERT_TRUE(first.Write(dir.File("sam.db"), &error)) << error;
  EXPECT_TRUE(source.Current()->RecordByCallsign("K1ABC"));
  // The junk file did not count as a generation; the good file after it makes 3. A failed move
  // therefore does not stop later ones.
  EXPECT_EQ(source.generation(), 3);
}

TEST(ReloadingDatabaseTest, LooksAtThePathNoMoreOftenThanAsked) {
  ScopedTempDir dir;
  std::string error;
  ServedDbBuilder first;
  first.Add(Us("K1ABC", 'G', "SMITH", "JOHN", 'Q', "01101"));
  ASSERT_TRUE(first.Write(dir.File("sam.db"), &error)) << error;
  // With an hour between checks, the calls below fall inside the first interval and must not look
  // at the path.
  ReloadingDatabase source(dir.File("sam.db"), std::chrono::hours(1), [](const std::string&) {});
  ASSERT_TRUE(source.Open(&error)) << error;
  // Written without records, so finding K1ABC afterwards proves that the first file is still the
  // one answering.
  ServedDbBuilder second;
  ASSERT_TRUE(second.Write(dir.File("sam.db"), &error)) << error;
  EXPECT_TRUE(source.Current()->RecordByCallsign("K1ABC"));
  EXPECT_EQ(source.generation(), 1);
}

}  // namespace
}  // namespace samapi
