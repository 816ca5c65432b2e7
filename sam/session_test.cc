/*
 * Runs the session preamble against a fake SAM service and checks both what it returns and which
 * functions it asked for. The fixture covers a single preamble: edition text, sender name and an
 * unanswered service. A parameterised test maps feature bytes to flags, using a fresh run for each
 * byte. The last preamble tests repeat it on one run, changing the service or the message in
 * between, and read the fake's call log to tell a stored answer from a new question.
 */
#include "sam/session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "samapi/sam_record.h"
#include "tests/fake_sam.h"
#include "tests/test_support.h"

namespace calldesk {
namespace {


class SessionTest : public ::testing::Test {
 protected:
  // The multiplex comes from `fake_`, so `fake_` must stay declared ahead of `test_`: members are
  // built in that order and destroyed in reverse.
  SessionTest() : test_(fake_.NewMultiplex()) {}

  void AddSender(const std::string& first_name) {
    samapi::SamFields f;
    f.callsign = "N0CALL";
    f.first_name = first_name;
    f.last_name = "SMITH";
    fake_.Add(f);
  }

  testing::FakeSam fake_;
  testing::TestRun test_;
  // Starts non-empty so that a preamble which forgets to write the name is caught.
  std::string first_name_ = "stale";
};

TEST_F(SessionTest, FetchesEditionFeaturesAndFirstNameInThatOrder) {
  AddSender("JOHN");
  fake_.edition = "Dec 2026 ";
  test_.run.msg.sender_callsign = "n0call";  // looked up in upper case
  OpenSamSession(test_.run, first_name_, test_.run.edition);
  EXPECT_EQ(fake_.calls, (std::vector<int>{3, 2, 22, 4}));
  ASSERT_EQ(test_.run.edition.size(), 100u);
  EXPECT_EQ(test_.run.edition.substr(4, 9), "Dec 2026 ");
  EXPECT_EQ(first_name_, "JOHN");
}

TEST_F(SessionTest, EditionAndFirstNameAreTextWithoutControlBytes) {
  AddSender("JO\r\nSB");
  fake_.edition = "D\r\n/EX\x1b\x7f ";
  test_.run.msg.sender_callsign = "N0CALL";
  OpenSamSession(test_.run, first_name_, test_.run.edition);
  // CR, LF, ESC and DEL each turn into one blank, so the text keeps its nine characters and
  // nothing shifts.
  EXPECT_EQ(test_.run.edition.substr(4, 9), "D  /EX   ");
  EXPECT_EQ(first_name_, "JO  SB");
}

// The answer must contain the sender's callsign; without it no name is read from the record.
TEST_F(SessionTest, SenderNotInTheDatabaseHasNoFirstName) {
  AddSender("JOHN");
  test_.run.msg.sender_callsign = "K1ABC";
  OpenSamSession(test_.run, first_name_, test_.run.edition);
  EXPECT_EQ(first_name_, "");
}

TEST_F(SessionTest, FirstNameFieldStartingWithZeroIsEmpty) {
  AddSender("");
  OpenSamSession(test_.run, first_name_, test_.run.edition);
  EXPECT_EQ(first_name_, "");
}

TEST_F(SessionTest, FirstNameFieldWithoutZeroByteIsEmpty) {
  samapi::SamFields f;
  f.callsign = "N0CALL";
  std::string record = samapi::EncodeSamRecord(f);
  // Exactly 12 bytes replace 12, so the later fields of the record stay at their offsets.
  record.replace(30, 12, "BARTHOLOMEWS");  // fills the field, no terminator
  fake_.AddRaw(record);
  OpenSamSession(test_.run, first_name_, test_.run.edition);
  EXPECT_EQ(first_name_, "");
}

TEST_F(SessionTest, UnansweredSamapiLeavesSpacesAndNoFlags) {
  AddSender("JOHN");
  fake_.answering = false;
  OpenSamSession(test_.run, first_name_, test_.run.edition);
  EXPECT_EQ(test_.run.edition, std::string(100, ' '));
  EXPECT_EQ(first_name_, "");
  EXPECT_FALSE(test_.run.flag_birth_date || test_.run.flag_licence_date ||
               test_.run.flag_expiry_date || test_.run.flag_call_change);
}

// One feature byte and the four flags it should leave set.
struct FeatureCase {
  uint8_t byte;
  bool birth, licence, expiry, call_change;
};

class FeatureFlagsTest : public ::testing::TestWithParam<FeatureCase> {};

// Flags are switched on and not off again, so sharing a run between cases would let one byte's
// flags show up in the next.
TEST_P(FeatureFlagsTest, EachOfBits0To3SetsItsFlag) {
  testing::FakeSam fake;
  fake.features = GetParam().byte;
  testing::TestRun test(fake.NewMultiplex());
  std::string first_name;
  OpenSamSession(test.run, first_name, test.run.edition);
  EXPECT_EQ(test.run.flag_birth_date, GetParam().birth);
  EXPECT_EQ(test.run.flag_licence_date, GetParam().licence);
  EXPECT_EQ(test.run.flag_expiry_date, GetParam().expiry);
  EXPECT_EQ(test.run.flag_call_change, GetParam().call_change);
}

// 0x06 is bits 1 and 2, hence licence and expiry only. 0xF0 and 0x20 show that the high bits leave
// these four flags alone.
INSTANTIATE_TEST_SUITE_P(Bytes, FeatureFlagsTest,
                         ::testing::Values(FeatureCase{0x0F, true, true, true, true},
                                           FeatureCase{0x08, false, false, false, true},
                                           FeatureCase{0x01, true, false, false, false},
                                           FeatureCase{0x06, false, true, true, false},
                                           FeatureCase{0xF0, false, false, false, false},
                                           FeatureCase{0x20, false, false, false, false}));

// What cannot change within a run is asked by its first preamble only, the sender
// by the first preamble of each message: later answers of the service are not seen.
TEST(SessionOnceTest, EditionAndFeaturesOncePerRunSenderOncePerMessage) {
  testing::FakeSam fake;
  samapi::SamFields f;
  f.callsign = "N0CALL";
  f.first_name = "JOHN";
  fake.Add(f);
  f.callsign = "K1ABC";
  f.first_name = "MARY";
  fake.Add(f);
  fake.features = 0x0F;
  testing::TestRun test(fake.NewMultiplex());
  calldesk::Run& run = test.run;
  run.msg.sender_callsign = "N0CALL";
  std::string first_name;
  OpenSamSession(run, first_name, run.edition);
  EXPECT_EQ(fake.calls, (std::vector<int>{3, 2, 22, 4}));

  // The service now answers differently, so a repeated question would show in the results as well
  // as in the call log.
  fake.edition = "Jan 2027 ";
  fake.features = 0x00;
  fake.calls.clear();
  first_name.clear();
  OpenSamSession(run, first_name, run.edition);  // the next item of the same message
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ(first_name, "JOHN");

  // A new Message clears `sender_looked_up`, which is what makes the next preamble ask function 4
  // again.
  run.msg = Message{};
  run.msg.sender_callsign = "K1ABC";
  // Emptied so that the text checked below can only come from the answer stored in the run, not
  // from a leftover.
  run.edition.clear();
  OpenSamSession(run, first_name, run.edition);  // the next message
  EXPECT_EQ(fake.calls, (std::vector<int>{4}));
  EXPECT_EQ(first_name, "MARY");
  EXPECT_EQ(run.edition.substr(4, 9), "Dec 2026 ");
  // The flags hold although the fake's feature byte is now 0, because that byte was read once, as
  // 0x0F.
  EXPECT_TRUE(run.flag_birth_date && run.flag_licence_date && run.flag_expiry_date &&
              run.flag_call_change);
}

// A sender not found is not asked again within the message either.
TEST(SessionOnceTest, SenderNotFoundIsAskedOncePerMessage) {
  testing::FakeSam fake;
  testing::TestRun test(fake.NewMultiplex());
  test.run.msg.sender_callsign = "K1ABC";
  std::string first_name;
  OpenSamSession(test.run, first_name, test.run.edition);
  // The empty name is itself the remembered answer: a separate flag, not the name, records that
  // the lookup was done.
  OpenSamSession(test.run, first_name, test.run.edition);
  EXPECT_EQ(fake.calls, (std::vector<int>{3, 2, 22, 4}));
  EXPECT_EQ(first_name, "");
}

// Only the first character keeps its case, so the letter after a hyphen is lowered too. The empty
// name needs its own exit, as `substr(1)` on an empty string throws.
TEST(GreetingNameTest, CapitalThenLowerCase) {
  EXPECT_EQ(GreetingName("JOHN"), "John");
  EXPECT_EQ(GreetingName("MARY-ANN"), "Mary-ann");
  EXPECT_EQ(GreetingName("J"), "J");
  EXPECT_EQ(GreetingName(""), "");
}

}  // namespace
}  // namespace calldesk
