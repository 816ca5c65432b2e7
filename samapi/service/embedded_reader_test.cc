/*
 * Checks that an embedded reader gives the answers samapid's service would give from the same
 * database file. The fixture writes a sample database into a temporary directory, and the tests
 * open it by path and send calls through CallThrough, which returns the register and buffer left
 * behind. One test runs a Service beside the reader and compares the two answers for each request.
 * The others cover files that cannot be served, a database replaced while a reader has it open,
 * and the opener that reports a failed open through its multiplex.
 */
#include "samapi/service/embedded_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "samapi/service/database.h"
#include "samapi/service/database_source.h"
#include "samapi/service/request_blocks.h"
#include "samapi/service/served_db_builder.h"
#include "samapi/service/service.h"
#include "samapi/service/test_records.h"
#include "tests/test_support.h"

namespace samapi {
namespace {

using calldesk::Delivery;
using calldesk::Multiplex;
using calldesk::Registers;
using calldesk::testing::ScopedTempDir;
using ::testing::HasSubstr;

constexpr int kId = 201;  // in-process only: no socket is named

// What one call leaves behind. The defaulted equality covers both the register and every byte of
// the buffer, so trailing padding counts as well.
struct Answer {
  uint16_t ax;
  std::string buffer;
  bool operator==(const Answer&) const = default;
};

// The buffer starts as spaces, so one that comes back blank means the call wrote nothing visible
// into it. A call that is not answered fails the test here, but the values are still returned.
Answer CallThrough(Multiplex& m, uint16_t ax, const std::string& request, size_t size) {
  Registers regs;
  regs.ax = ax;
  std::string buffer(size, ' ');
  EXPECT_EQ(m.Call(regs, request, buffer), Delivery::kAnswered);
  return {regs.ax, buffer};
}

class EmbeddedReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AddSample(builder_, /*all_zips=*/false);
    std::string error;
    ASSERT_TRUE(builder_.Write(dir_.File("sam.db"), &error)) << error;
  }

  ServedDbBuilder builder_;
  ScopedTempDir dir_;
};

// Every function, found and not found, answers byte for byte as samapid's service
// on the same file.
TEST_F(EmbeddedReaderTest, AnswersAsTheServiceOnTheSameFile) {
  std::string error;
  std::unique_ptr<Multiplex> reader = OpenEmbeddedReader(dir_.File("sam.db"), kId, &error);
  ASSERT_NE(reader, nullptr) << error;
  std::unique_ptr<Database> db = Database::Open(dir_.File("sam.db"), &error);
  ASSERT_NE(db, nullptr) << error;
  FixedDatabase source(db.get());
  Service service(kId, &source);

  struct Case {
    uint16_t ax;
    std::string request;
    size_t size;
  };
  // The id fills the high byte of AX and the low byte tells the kind of call: 201 * 256 + 1 is
  // 51457, or 0xC901. A low byte of 0 is the presence test.
  const uint16_t call = kId * 256 + 1;
  const std::vector<Case> cases = {
      {kId * 256, "", 0},  // the presence test
      {call, Function1(2), 100},
      {call, Function1(3), 100},
      {call, Function1(22), 100},
      {call, Function4("K1ABC"), 600},
      {call, Function4("N0NONE"), 600},
      {call, Function5(0, 3), 600},
      {call, Function6(Country::kUs, "smith"), 1000},
      {call, Function7(Country::kCanada, 1), 1000},
      {call, Function21("06111"), 100},
      {call, Function23("WB2OLD"), 100},
      {call, Function24("K1ABC"), 100},
      {call, Function1(99), 100},                // no such function
      {(kId + 1) * 256 + 1, Function1(3), 100},  // another id
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.request.empty() ? 0 : c.request[0]));
    Registers regs;
    // Both sides start from the same AX and the same blank buffer, so even bytes that the service
    // leaves alone have to match.
    regs.ax = c.ax;
    std::string buffer(c.size, ' ');
    service.Call(regs, c.request, buffer);
    EXPECT_EQ(CallThrough(*reader, c.ax, c.request, c.size), (Answer{regs.ax, buffer}));
  }
  // Two equally empty answers would pass the loop. This proves that real data came back: the
  // callsign sits at offset 40, padded to six characters.
  EXPECT_EQ(CallThrough(*reader, call, Function4("K1ABC"), 600).buffer.substr(40, 6), "K1ABC ");
}

TEST_F(EmbeddedReaderTest, RefusesAFileItCannotServe) {
  dir_.Write("junk.db", std::string(4096, 'x'));
  dir_.Write("empty.db", "");
  ServedDbBuilder old_schema;
  old_schema.schema = "0";
  std::string error;
  ASSERT_TRUE(old_schema.Write(dir_.File("old.db"), &error)) << error;
  for (const char* name : {"missing.db", "junk.db", "empty.db", "old.db"}) {
    SCOPED_TRACE(name);
    // Cleared so that each check sees only the message for its own file.
    error.clear();
    EXPECT_EQ(OpenEmbeddedReader(dir_.File(name), kId, &error), nullptr);
    EXPECT_THAT(error, HasSubstr(name));
  }
}

// samdb renames a new database over the path: a run that has its file open goes on
// reading that file to its end; the next run reads the new one.
TEST_F(EmbeddedReaderTest, AReplacedFileIsLeftForTheNextRun) {
  std::string error;
  std::unique_ptr<Multiplex> first = OpenEmbeddedReader(dir_.File("sam.db"), kId, &error);
  ASSERT_NE(first, nullptr) << error;
  const uint16_t call = kId * 256 + 1;
  // Kept whole, to be compared byte for byte after the file at the path has been replaced.
  const Answer before = CallThrough(*first, call, Function4("K1ABC"), 600);
  ASSERT_EQ(before.buffer.substr(40, 6), "K1ABC ");

  ServedDbBuilder next;
  next.edition = "Jan 2027 ";
  next.Add(Us("N9NEW", 'E', "DOE", "JANE", ' ', "06111"));
  ASSERT_TRUE(next.Write(dir_.File("sam.db"), &error)) << error;

  EXPECT_EQ(CallThrough(*first, call, Function4("K1ABC"), 600), before);
  // N9NEW exists only in the new database, so the first reader must leave all 600 spaces as they
  // were.
  EXPECT_EQ(CallThrough(*first, call, Function4("N9NEW"), 600).buffer, std::string(600, ' '));
  EXPECT_EQ(CallThrough(*first, call, Function1(3), 100).buffer.substr(4, 9), "Dec 2026 ");

  std::unique_ptr<Multiplex> second = OpenEmbeddedReader(dir_.File("sam.db"), kId, &error);
  ASSERT_NE(second, nullptr) << error;
  EXPECT_EQ(CallThrough(*second, call, Function4("N9NEW"), 600).buffer.substr(40, 6), "N9NEW ");
  EXPECT_EQ(CallThrough(*second, call, Function1(3), 100).buffer.substr(4, 9), "Jan 2027 ");
}

TEST_F(EmbeddedReaderTest, OpenerDeliversNoCallForAFileItCannotServeAndSaysWhy) {
  auto open = EmbeddedReaderOpener(dir_.File("missing.db"), "test");
  std::unique_ptr<Multiplex> missing = open(kId);
  ASSERT_NE(missing, nullptr);
  Registers regs;
  regs.ax = kId * 256;
  std::string buffer;
  EXPECT_EQ(missing->Call(regs, "", buffer), calldesk::Delivery::kUnreachable);
  // AX must stay as it was sent: a raised low byte would tell the caller that SAMAPI is present.
  EXPECT_EQ(regs.ax, kId * 256);
  EXPECT_THAT(missing->LastFailure(), HasSubstr("missing.db: no such file"));
  auto good = EmbeddedReaderOpener(dir_.File("sam.db"), "test");
  std::unique_ptr<Multiplex> m = good(kId);
  ASSERT_NE(m, nullptr);
  // With a good file the presence test raises AX by one, from 51456 to 51457.
  EXPECT_EQ(CallThrough(*m, kId * 256, "", 0).ax, kId * 256 + 1);
}

}  // namespace
}  // namespace samapi
