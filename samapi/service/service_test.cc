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

constexpr int kId = 153;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServedDbBuilder b;
    AddSample(b, /*all_zips=*/false);  // the builder adds a county row per zipcode itself
    AddSample(fake_, /*all_zips=*/true);
    std::string error;
    ASSERT_TRUE(b.Write(dir_.File("sam.db"), &error)) << error;
    db_ = Database::Open(dir_.File("sam.db"), &error);
    ASSERT_NE(db_, nullptr) << error;
    source_ = std::make_unique<FixedDatabase>(db_.get());
    service_ = std::make_unique<Service>(kId, source_.get());
  }

  // Calls the service as a client does: AX = id*256 + 1, the buffer filled with blanks.
  std::string Call(const std::string& request, size_t size) {
    Registers regs;
    regs.ax = kId * 256 + 1;
    std::string buffer(size, ' ');
    service_->Call(regs, request, buffer);
    EXPECT_EQ(regs.ax, kId * 256 + 1);
    EXPECT_EQ(buffer.size(), size);
    return buffer;
  }

  ScopedTempDir dir_;
  FakeSam fake_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<FixedDatabase> source_;
  std::unique_ptr<Service> service_;
};

std::string RecordAt(const std::string& buffer) { return buffer.substr(kRecordOffset, kRecordSize); }
std::string CallOf(const std::string& buffer) { return buffer.substr(kRecordOffset, 6); }
uint32_t PositionOf(const std::string& buffer) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(buffer[8 + i])) << (8 * i);
  return v;
}

TEST_F(ServiceTest, PresenceTestAnswersOnlyItsOwnId) {
  Registers regs;
  regs.ax = kId * 256;
  std::string none;
  service_->Call(regs, {}, none);
  EXPECT_EQ(regs.ax, kId * 256 + 1);

  Registers other;
  other.ax = 0x9A00;
  service_->Call(other, {}, none);
  EXPECT_EQ(other.ax, 0x9A00);
}

TEST_F(ServiceTest, IdAbove255IsKnownByItsLowByte) {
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
    std::string expected(c.size, ' ');
    fake_.Handle(regs, c.request, expected);
    EXPECT_EQ(Call(c.request, c.size), expected) << c.name;
  }
}

TEST_F(ServiceTest, RecordAnswersCarryTheRecordAtByte40) {
  std::string buffer = Call(Function4("K1ABC"), 600);
  EXPECT_EQ(buffer.substr(0, kRecordOffset), std::string(kRecordOffset, '\0'));
  EXPECT_EQ(RecordAt(buffer), EncodeSamRecord(Records()[2]));
  EXPECT_EQ(buffer.substr(kRecordOffset + kRecordSize), std::string(600 - 162, ' '));
  EXPECT_EQ(CallOf(Call(Function5(0, 1), 600)), "W1AW  ");
}

TEST_F(ServiceTest, NameIndexWalksKeysThenCallsigns) {
  uint32_t pos = PositionOf(Call(Function6(Country::kUs, NameKey("smith", "", ' ')), 1000));
  std::vector<std::string> walk;
  for (;; ++pos) {
    std::string b = Call(Function7(Country::kUs, pos), 1000);
    if (b == std::string(1000, ' ')) break;
    walk.push_back(CallOf(b));
  }
  EXPECT_THAT(walk, ::testing::ElementsAre("AA1AA ", "K1ABC ", "K1ABD ", "N2XYZ "));

  pos = PositionOf(Call(Function6(Country::kCanada, NameKey("smith", "", ' ')), 1000));
  EXPECT_EQ(CallOf(Call(Function7(Country::kCanada, pos), 1000)), "VA7XYZ");
}

TEST_F(ServiceTest, AnswersAreNotBlankAtByte0) {
  for (const std::string& request :
       {Function4("W1AW"), Function5(0, 1), Function6(Country::kUs, NameKey("a", "", ' ')),
        Function7(Country::kUs, 1), Function21("06111"), Function23("WB2OLD"), Function24("K1ABC")})
    EXPECT_NE(Call(request, 1000)[0], ' ') << static_cast<int>(request[0]);
}

TEST_F(ServiceTest, CountyAndCallChangeLayouts) {
  std::string county = Call(Function21("06111"), 100);
  EXPECT_EQ(county.substr(0, 13), std::string(4, '\0') + "Hartford" + '\0');
  EXPECT_EQ(Call(Function23("WB2OLD"), 100).substr(0, 10), std::string(4, '\0') + "K1ABC ");
  EXPECT_EQ(Call(Function24("K1ABC"), 100).substr(0, 14), std::string(8, '\0') + "WB2OLD");
}

// A record whose zipcode is shorter than five characters holds it too: callers send
// the first five characters of the zip text, which carries a trailing blank.
TEST(CountyTest, ShortZipcodeOfARecordIsFound) {
  ScopedTempDir dir;
  ServedDbBuilder b;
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
  EXPECT_EQ(buffer.substr(0, 6), std::string(5, '\0') + ' ');
}

TEST_F(ServiceTest, ServiceInformationAndFeatures) {
  std::string info = Call(Function1(2), 100);
  EXPECT_EQ(info.substr(0, 4), std::string(4, '\0'));
  EXPECT_EQ(info[4], static_cast<char>(kFeatureByte));
  EXPECT_EQ(info.substr(8, 8), std::string("\x05\0\0\0\x02\0\0\0", 8));
  // Function 22 into the buffer function 2 has filled, as callers send it.
  Registers regs;
  regs.ax = kId * 256 + 1;
  service_->Call(regs, Function1(22), info);
  EXPECT_EQ(info[4], static_cast<char>(kFeatureByte));
  EXPECT_EQ(Call(Function1(3), 100).substr(4, 9), "Dec 2026 ");
}

TEST_F(ServiceTest, CallsThatAreNotAnsweredLeaveEverythingAsItCame) {
  struct Case {
    const char* name;
    uint16_t ax;
    std::string request;
  };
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
  for (size_t size : {0u, 1u, 2u, 5u, 13u, 39u, 41u}) {
    for (const std::string& request :
         {Function1(2), Function1(3), Function1(22), Function4("K1ABC"), Function5(0, 1),
          Function6(Country::kUs, NameKey("smith", "", ' ')), Function7(Country::kUs, 1),
          Function21("06111"), Function23("WB2OLD"), Function24("K1ABC")}) {
      std::string buffer = Call(request, size);
      EXPECT_EQ(buffer.size(), size);
    }
  }
}

TEST(DatabaseOpenTest, RefusesWhatItCannotServe) {
  ScopedTempDir dir;
  std::string error;
  EXPECT_EQ(Database::Open(dir.File("missing.db"), &error), nullptr);
  EXPECT_THAT(error, ::testing::HasSubstr("missing.db"));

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
  EXPECT_EQ(source.generation(), 2);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], ::testing::HasSubstr("moved to the replaced database"));

  dir.Write("junk", std::string(100, 'x'));
  ASSERT_EQ(std::rename(dir.File("junk").c_str(), dir.File("sam.db").c_str()), 0);
  EXPECT_TRUE(source.Current()->RecordByCallsign("N2NEW"));
  EXPECT_TRUE(source.Current()->RecordByCallsign("N2NEW"));
  EXPECT_EQ(log.size(), 2u);
  EXPECT_THAT(log.back(), ::testing::HasSubstr("still serving the previous one"));

  ASSERT_TRUE(first.Write(dir.File("sam.db"), &error)) << error;
  EXPECT_TRUE(source.Current()->RecordByCallsign("K1ABC"));
  EXPECT_EQ(source.generation(), 3);
}

TEST(ReloadingDatabaseTest, LooksAtThePathNoMoreOftenThanAsked) {
  ScopedTempDir dir;
  std::string error;
  ServedDbBuilder first;
  first.Add(Us("K1ABC", 'G', "SMITH", "JOHN", 'Q', "01101"));
  ASSERT_TRUE(first.Write(dir.File("sam.db"), &error)) << error;
  ReloadingDatabase source(dir.File("sam.db"), std::chrono::hours(1), [](const std::string&) {});
  ASSERT_TRUE(source.Open(&error)) << error;
  ServedDbBuilder second;
  ASSERT_TRUE(second.Write(dir.File("sam.db"), &error)) << error;
  EXPECT_TRUE(source.Current()->RecordByCallsign("K1ABC"));
  EXPECT_EQ(source.generation(), 1);
}

}  // namespace
}  // namespace samapi
