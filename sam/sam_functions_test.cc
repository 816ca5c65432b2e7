#include "sam/sam_functions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/test_support.h"

namespace calldesk {
namespace {

using std::string_literals::operator""s;

struct Seen {
  std::string request;
  std::string buffer_in;  // the buffer as it reached SAMAPI
};

// Records every request block and the buffer handed in with it; answers by writing
// `mark` at byte 50 of every buffer.
class SamFunctionsTest : public ::testing::Test {
 protected:
  // The lambda captures `this` while `seen_` and `mark_` are not yet constructed, since `test_` is
  // declared before them. It must therefore not run until the constructor has finished.
  SamFunctionsTest()
      : test_(NewInProcessMultiplex([this](Registers& regs, std::string_view request,
                                           std::string& buffer) {
          // 153 * 256 + 1 is 0x9901: 0x99 in the high byte, 1 in the low. Calls with another value
          // are neither recorded nor answered, so they don't disturb the counts of `seen_`.
          if (regs.ax != 153 * 256 + 1) return;
          // The copy is taken before the mark is written; otherwise `buffer_in` would show the
          // answer.
          seen_.push_back({std::string(request), buffer});
          if (buffer.size() > 50) buffer[50] = mark_;
        })) {}

  calldesk::Run& run() { return test_.run; }
  const Seen& Only() {
    EXPECT_EQ(seen_.size(), 1u);
    // A failed EXPECT_EQ does not stop the test, so `at` throws on an empty vector where `[0]`
    // would be undefined.
    return seen_.at(0);
  }

  testing::TestRun test_;
  std::vector<Seen> seen_;
  char mark_ = 'X';
};

TEST_F(SamFunctionsTest, EditionSendsTheBareCodeIntoAHundredSpaces) {
  std::string answer = SamEdition(run());
  EXPECT_EQ(Only().request, "\x03"s);
  EXPECT_EQ(Only().buffer_in, std::string(100, ' '));
  EXPECT_EQ(answer.size(), 100u);
  EXPECT_EQ(answer[50], 'X');
}

TEST_F(SamFunctionsTest, FeatureQueryReusesTheBufferOfFunction2) {
  mark_ = 'Q';
  SamFeatureByte(run());
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[0].request, "\x02"s);
  EXPECT_EQ(seen_[0].buffer_in, std::string(100, ' '));
  EXPECT_EQ(seen_[1].request, "\x16"s);
  // Function 22 finds what function 2 left, not a fresh buffer of spaces.
  EXPECT_EQ(seen_[1].buffer_in[50], 'Q');
}

TEST(SamFeatureByteTest, IsByte4OfTheAnswerAndASpaceWhenUnanswered) {
  testing::TestRun answered(NewInProcessMultiplex(
      [](Registers&, std::string_view request, std::string& buffer) {
        // 0x16 is 22, so the call for function 2 goes unanswered here and byte 4 comes from the
        // second call alone.
        if (request == "\x16"s) buffer[4] = '\x0F';
      }));
  EXPECT_EQ(SamFeatureByte(answered.run), 0x0F);
  testing::TestRun silent(NewInProcessMultiplex([](Registers&, std::string_view, std::string&) {}));
  EXPECT_EQ(SamFeatureByte(silent.run), ' ');
}

TEST_F(SamFunctionsTest, CallsignLookupCarriesTheCallsignUnchanged) {
  std::string answer = SamLookupCallsign(run(), "n0Call");
  std::string expected = "\x04\0\0\0\0\x3F"s + "n0Call" + std::string(500, ' ') + "\0"s;
  EXPECT_EQ(Only().request, expected);
  EXPECT_EQ(Only().buffer_in, std::string(600, ' '));
  EXPECT_EQ(answer.size(), 600u);
}

TEST_F(SamFunctionsTest, RecordByNumberIsLittleEndian) {
  SamRecordByNumber(run(), 127, 0x01020304);
  // The `s` suffix keeps the embedded zero bytes; a plain literal would end at the first one. Mode
  // 127 becomes 7F 00.
  std::string expected = "\x05\0\0\0\x7F\0\x04\x03\x02\x01"s + std::string(500, ' ') + "\0"s;
  EXPECT_EQ(Only().request, expected);
  EXPECT_EQ(Only().buffer_in, std::string(600, ' '));
}

TEST_F(SamFunctionsTest, NameFunctionsMarkTheCanadianIndexInByte3) {
  SamNamePosition(run(), false, "smith");
  SamNamePosition(run(), true, "smith");
  SamNameRecord(run(), true, 0x00000105);
  ASSERT_EQ(seen_.size(), 3u);
  std::string tail = std::string(500, ' ') + "\0"s;
  EXPECT_EQ(seen_[0].request, "\x06\0\0\0\0\0smith"s + tail);
  EXPECT_EQ(seen_[1].request, "\x06\0\0\x01\0\0smith"s + tail);
  EXPECT_EQ(seen_[2].request, "\x07\0\0\x01\0\0\x05\x01\0\0"s + tail);
  for (const Seen& s : seen_) EXPECT_EQ(s.buffer_in, std::string(1000, ' '));
}

TEST_F(SamFunctionsTest, CountySendsTheFirstFiveCharacters) {
  SamCounty(run(), "03060-1234");
  // The zipcode is a separate literal because `\0` followed by `03` would be read as the single
  // octal escape `\003`.
  std::string expected = "\x15\0\0\0"s + "03060" + "\0\0\0\0"s + std::string(50, ' ') + "\0"s;
  EXPECT_EQ(Only().request, expected);
  EXPECT_EQ(Only().buffer_in, std::string(100, ' '));
}

TEST_F(SamFunctionsTest, CallChangeFunctionsPadTheCallsignWithZeroBytes) {
  SamNewCall(run(), "K1AB");
  SamOldCall(run(), "N0CALLXYZ");
  ASSERT_EQ(seen_.size(), 2u);
  std::string tail = std::string(50, ' ') + "\0"s;
  // Three zero bytes follow K1AB: two pad the field to six, one ends it. The nine-character
  // callsign below is cut to six and keeps only the last.
  EXPECT_EQ(seen_[0].request, "\x17\0\0\0K1AB\0\0\0"s + tail);
  EXPECT_EQ(seen_[1].request, "\x18\0\0\0"s + "10" + "N0CALL\0"s + tail);
  for (const Seen& s : seen_) EXPECT_EQ(s.buffer_in, std::string(100, ' '));
}

TEST(SamFunctionsUnansweredTest, EveryAnswerStaysSpaces) {
  testing::TestRun test(NewInProcessMultiplex([](Registers&, std::string_view, std::string&) {}));
  EXPECT_EQ(SamEdition(test.run), std::string(100, ' '));
  EXPECT_EQ(SamLookupCallsign(test.run, "N0CALL"), std::string(600, ' '));
  EXPECT_EQ(SamNameRecord(test.run, false, 1), std::string(1000, ' '));
  EXPECT_EQ(SamOldCall(test.run, "N0CALL"), std::string(100, ' '));
}

}  // namespace
}  // namespace calldesk
