/*
 * Checks how the SAMAPI call layer derives its multiplex id, tests for a resident service and
 * sends one request. Calls go through an in-process multiplex, so no real service is needed: a
 * recorder notes what the caller sent and then hands it to a fake service that writes the answer.
 * Id parsing is tested on its own, because it needs no run. The other tests set the id on the run,
 * make the call, and compare both the registers sent and the result that came back.
 */
#include "sam/samapi_call.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "tests/fake_sam.h"
#include "tests/test_support.h"

namespace calldesk {
namespace {

using calldesk::testing::FakeSam;
using calldesk::testing::TestRun;

// Halves round to the even neighbour, so 2.5 gives 2 but 3.5 gives 4. The fallback is decided
// after rounding: 0.4 becomes 0 and yields 153, while 0.6 becomes 1 and is kept.
TEST(MultiplexIdFromEnvTest, TakesTheLeadingNumberRounded) {
  struct Case {
    const char* env;
    int want;
  } cases[] = {
      {"", 153},  {"153", 153}, {"200", 200}, {" 42 ", 42},   {"42abc", 42},
      {"0", 153}, {"-5", 153},  {"0.4", 153}, {"0.6", 1},     {"2.5", 2},
      {"3.5", 4}, {"1e2", 100}, {"abc", 153}, {"1000", 1000}, {"+7", 7},
  };
  for (const Case& c : cases) EXPECT_EQ(MultiplexIdFromEnv(c.env), c.want) << c.env;
}

TEST(MultiplexIdFromEnvTest, AnIdNoIntegerHoldsIsAnOverflow) {
  try {
    MultiplexIdFromEnv("1e12");
    FAIL();
  } catch (const ExecutionError& e) {
    EXPECT_EQ(e.number(), kErrOverflow);
  }
}

// Records the registers of every call.
struct Recorder {
  std::vector<Registers> regs;
  std::vector<std::string> requests;
  // The handler keeps references to this recorder and to `sam`, so both must be declared before
  // the TestRun that holds the multiplex.
  std::unique_ptr<Multiplex> Open(FakeSam& sam) {
    return NewInProcessMultiplex([this, &sam](Registers& r, std::string_view req, std::string& b) {
      // Copied before the fake runs, since the answer overwrites the same registers.
      regs.push_back(r);
      requests.emplace_back(req);
      sam.Handle(r, req, b);
    });
  }
};

TEST(SamapiPresentTest, ResidentWhenTheServiceAnswersItsId) {
  struct Case {
    int run_id;
    int service_id;
    bool answering;
    bool want;
  } cases[] = {
      {153, 153, true, true},
      {153, 154, true, false},          // another id: nothing answers
      {153, 153, false, false},         // not resident
      {1000, 1000 & 0xFF, true, true},  // ids above 255 carry their low byte
  };
  for (const Case& c : cases) {
    FakeSam sam;
    sam.id = c.service_id;
    sam.answering = c.answering;
    Recorder rec;
    TestRun t(rec.Open(sam));
    t.run.multiplex_id = c.run_id;
    EXPECT_EQ(SamapiPresent(t.run), c.want) << c.run_id << " " << c.service_id;
    ASSERT_EQ(rec.regs.size(), 1u);
    // For id 1000 the low byte is 232, so AX is 232 * 256 = 59392, with AL zero.
    EXPECT_EQ(rec.regs[0].ax, (c.run_id & 0xFF) * 256);
    EXPECT_EQ(rec.regs[0].bx | rec.regs[0].cx | rec.regs[0].dx | rec.regs[0].bp, 0);
    EXPECT_TRUE(rec.requests[0].empty());
  }
}

TEST(SamapiPresentTest, NeedsOneInAlAndANonzeroAh) {
  struct Case {
    uint16_t answer;
    bool want;
  } cases[] = {{0x9901, true}, {0x0001, false}, {0x9902, false}, {0x9900, false}, {0x0101, true}};
  for (const Case& c : cases) {
    TestRun t(NewInProcessMultiplex(
        [&](Registers& r, std::string_view, std::string&) { r.ax = c.answer; }));
    EXPECT_EQ(SamapiPresent(t.run), c.want) << std::hex << c.answer;
  }
}

TEST(SamapiPresentTest, OpensTheMultiplexForTheRunsId) {
  TestRun t;
  FakeSam sam;
  int opened = 0;
  t.run.multiplex_id = 153;
  t.run.env.open_multiplex = [&](int id) {
    opened = id;
    return sam.NewMultiplex();
  };
  EXPECT_TRUE(SamapiPresent(t.run));
  EXPECT_EQ(opened, 153);
  t.run.env.open_multiplex = nullptr;
  // An open multiplex would be reused without asking the opener, so it has to be dropped too.
  t.run.multiplex.reset();
  EXPECT_FALSE(SamapiPresent(t.run));  // no multiplex at all: not resident
}

TEST(SamCallTest, SetsAhToTheIdAndAlToOne) {
  FakeSam sam;
  sam.id = 1000 & 0xFF;
  Recorder rec;
  TestRun t(rec.Open(sam));
  t.run.multiplex_id = 1000;
  std::string buffer(100, ' ');
  SamCall(t.run, std::string(1, '\x03'), buffer);
  ASSERT_EQ(rec.regs.size(), 1u);
  EXPECT_EQ(rec.regs[0].ax, (1000 & 0xFF) * 256 + 1);
  EXPECT_EQ(rec.regs[0].bx | rec.regs[0].cx | rec.regs[0].dx | rec.regs[0].bp, 0);
  EXPECT_EQ(buffer.substr(4, 9), sam.edition);
}

TEST(SamCallTest, UnansweredCallLeavesTheBuffer) {
  FakeSam sam;
  sam.answering = false;
  TestRun t(sam.NewMultiplex());
  std::string buffer(100, ' ');
  // A service that stays silent still counts as a delivered call here; otherwise ServiceLost would
  // end the test.
  SamCall(t.run, std::string(1, '\x03'), buffer);
  EXPECT_EQ(buffer, std::string(100, ' '));
}

}  // namespace
}  // namespace calldesk
