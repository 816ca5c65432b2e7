/*
 * Checks how a message head is read from the incoming file, from single lines up to whole files.
 * Tables first pin the pure helpers that pick the sender out of a header line, the home BBS out of
 * a routing line and the words out of a subject. TakeInMessage, which combines them, is then run
 * on complete files for its sender, subject and body line, for the values it resets between two
 * messages sharing one run, and for the different ways a file can end. The last test pins the
 * reading rule the rest depends on: a read past the end throws.
 */
#include "intake/message_intake.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/text.h"
#include "tests/test_support.h"

namespace calldesk {
namespace {

using calldesk::testing::CrLf;
using calldesk::testing::TestRun;
using Words = std::array<std::string, 5>;

// The field starts two characters after "<", whatever the first of them is. In "SP CALLQS <N0CALL
// X" the "<" is at index 10, so the field runs from index 12 to the blank at 17, giving "0CALL".
// Without "<" it starts at index 1, which makes "tray" of "stray". A blank right at the start, as
// in "a bc", means an empty field and no header. The case with a NUL passes its length, 16,
// because a plain literal would end at the NUL.
TEST(HeaderSenderTest, TakesTheFieldAfterTheLessThanSign) {
  struct Case {
    std::string line;
    std::optional<std::string> want;
  } cases[] = {
      {"SP CALLQS @ N0BBSX < N0CALL $12345_N0BBSX", "N0CALL"},
      {"SP CALLQS < N0CALL ", "N0CALL"},
      {"SP CALLQS < N0CALL", std::nullopt},  // no blank after the callsign
      {"SP CALLQS <N0CALL X", "0CALL"},      // no blank after "<": first character lost
      {"SP CALLQS <  N0CALL X", std::nullopt},
      {"SP CALLQS < N0CALL X < N1CALL Y", "N0CALL"},  // the first "<" counts
      {"stray text here", "tray"},                    // no "<": from the second character
      {"ab c", "b"},
      {"a bc", std::nullopt},
      {"", std::nullopt},
      {"x", std::nullopt},
      {"<", std::nullopt},
      {"< A B", "A"},
      {std::string("SP X < N0\0CALL Y", 16), std::string("N0\0CALL", 7)},
  };
  for (const Case& c : cases) EXPECT_EQ(HeaderSender(c.line), c.want) << c.line;
}

// HomeBbs adds a blank to the line before searching, so an address at the very end is still
// closed. In "R:1 @ N0BBSX" the blank right after "@" ends the address at once and the result is
// empty. The tab case works because a tab does not end the address but is stripped from its end as
// a control character.
TEST(HomeBbsTest, TakesTheAddressAfterTheAtSign) {
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {"R:940512/1530Z @:N0BBSX.#NH.USA.NA [Town]", "N0BBSX.#NH.USA.NA"},
      {"R:940512/1530Z @N0BBSX.#NH.USA.NA", "N0BBSX.#NH.USA.NA"},
      {"R:940512/1530Z @:n0bbsx.#nh", "n0bbsx.#nh"},  // not upper-cased
      {"R:1 @::N0BBSX", ":N0BBSX"},                   // one colon only
      {"R:1 @:N0BBSX\t", "N0BBSX"},                   // control characters off its end
      {"R:1 @ N0BBSX", ""},
      {"R:1 @", ""},
      {"R:1 @: N0BBSX", ""},
      {"no at sign", ""},
      {"Reply to N0CALL@N0BBSX.NH please", "N0BBSX.NH"},
  };
  for (const Case& c : cases) EXPECT_EQ(HomeBbs(c.line), c.want) << c.line;
}

// The digit rule acts on the running count of digits, not on the current character: in "2FIND
// SMITH" the count is already 1 when the word becomes "2FIND", so the split stops at the blank
// after it. In "FIND J SMITH 12" the "1" empties word 2 and ends the split, leaving "SMITH" in
// place. Runs of blanks make no empty words, because a blank moves on only from a word with text.
// Subjects must come in upper case, as lower-case letters are dropped like punctuation.
TEST(SplitSubjectWordsTest, SplitsAtBlanksIntoFiveWords) {
  struct Case {
    std::string subject;
    Words want;
  } cases[] = {
      {"FIND JOHN SMITH", {"FIND", "JOHN", "SMITH", "", ""}},
      {"FIND SMITH", {"FIND", "SMITH", "", "", ""}},
      {"FIND N0CALL", {"FIND", "", "", "", ""}},        // the digit stops the split
      {"MORE N0CALL", {"MORE", "N0CALL", "", "", ""}},  // M is exempt
      {"CFIND N0CALL", {"CFIND", "N0CALL", "", "", ""}},
      {"2FIND SMITH", {"2FIND", "", "", "", ""}},
      // A digit further on empties word 2 only; the words before it stay.
      {"VEFIND J SMITH 1", {"VEFIND", "", "SMITH", "", ""}},
      {"FIND J SMITH 12", {"FIND", "", "SMITH", "", ""}},
      {"QTH? N0CALL, N1CALL", {"QTH", "N0CALL", "N1CALL", "", ""}},
      {"A B C D E F G", {"A", "B", "C", "D", "E"}},
      {"  A   B  ", {"A", "B", "", "", ""}},
      {"N0-CALL X_Y", {"N0-CALL", "X_Y", "", "", ""}},
      {"\x01\x7f\xe9N0CALL", {"N0CALL", "", "", "", ""}},
      {"", {"", "", "", "", ""}},
      {"QTH N0CALL", {"QTH", "N0CALL", "", "", ""}},
      {"FIND", {"FIND", "", "", "", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitSubjectWords(c.subject), c.want) << c.subject;
}

// `name` becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores. `sender` is the callsign, with "@" and the home BBS when one was found.
struct MessageCase {
  std::string name;
  std::vector<std::string> lines;
  std::string sender;
  std::string subject;
  std::string body;
};

class TakeInMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(TakeInMessageTest, ReadsTheHead) {
  const MessageCase& c = GetParam();
  TestRun t;
  t.OpenIncoming(CrLf(c.lines));
  ASSERT_TRUE(TakeInMessage(t.run));
  EXPECT_EQ(t.run.msg.sender, c.sender);
  EXPECT_EQ(t.run.msg.subject, c.subject);
  EXPECT_EQ(t.run.msg.body_line, c.body);
}

// The "@ N0BBSX" in this header does not give the home BBS; that comes from routing lines only, so
// LocalUser expects the bare callsign.
const char kHeader[] = "SP CALLQS @ N0BBSX < N0CALL $12345_N0BBSX";

// The first line with text starts the routing lines if it holds "@", even without "R:". After that
// only lines with "R:" continue them, and the last one gives the home BBS: three hops end in
// N0BBSX, while "R:940512 no address" as the last leaves the bare callsign. The end-line test
// comes before the "R:" test, so " /EX R:" ends the message. An empty line after routing is
// already the body line. The "\x01" literal is split from "ctl" because "c" would be read as
// another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Forms, TakeInMessageTest,
    ::testing::Values(
        MessageCase{"LocalUser", {kHeader, "N1CALL", "hello", "/EX"}, "N0CALL", "N1CALL", "hello"},
        MessageCase{"LowerSubject", {kHeader, "find smith", "/EX"}, "N0CALL", "FIND SMITH", "/EX"},
        MessageCase{"SubjectNotTrimmed", {kHeader, " qth ", "x"}, "N0CALL", " QTH ", "x"},
        MessageCase{"EmptyLinesSkipped",
                    {kHeader, "S", "", "   ",
                     "\x01"
                     "ctl",
                     "N1CALL", "/EX"},
                    "N0CALL",
                    "S",
                    "N1CALL"},
        MessageCase{"OneRoutingLine",
                    {kHeader, "S", "R:940512/1530Z @:N0BBSX.#NH.USA.NA [Town]", "", "text", "/EX"},
                    "N0CALL@N0BBSX.#NH.USA.NA",
                    "S",
                    ""},
        MessageCase{"RoutingThenText",
                    {kHeader, "S", "R:940512/1530Z @:N0BBSX.#NH.USA.NA", "N1CALL", "/EX"},
                    "N0CALL@N0BBSX.#NH.USA.NA",
                    "S",
                    "N1CALL"},
        MessageCase{"ThreeRoutingLines",
                    {kHeader, "S", "R:940513/0100Z @:N2BBS.#WNY.NY.USA.NA",
                     "R:940512/2200Z @:N1BBS.#MA.USA.NA", "R:940512/1530Z @N0BBSX.#NH.USA.NA",
                     "N1CALL", "/EX"},
                    "N0CALL@N0BBSX.#NH.USA.NA",
                    "S",
                    "N1CALL"},
        MessageCase{"RoutingWithoutAt",
                    {kHeader, "S", "@ hi", "R:940512 no address", "x"},
                    "N0CALL",
                    "S",
                    "x"},
        MessageCase{"AddressLineAsRouting",
                    {kHeader, "", "Please reply to N0CALL@N0BBSX.NH", "N1CALL", "/EX"},
                    "N0CALL@N0BBSX.NH",
                    "",
                    "N1CALL"},
        MessageCase{
            "EmptyText", {kHeader, "S", "R:1 @:N0BBSX", "/ex"}, "N0CALL@N0BBSX", "S", "/ex"},
        MessageCase{"EndLineAmongRouting",
                    {kHeader, "S", "R:1 @:N0BBSX", " /EX R:"},
                    "N0CALL@N0BBSX",
                    "S",
                    " /EX R:"},
        MessageCase{"EmptyHomeBbs", {kHeader, "S", "R:1 @ N0BBSX", "x"}, "N0CALL", "S", "x"},
        MessageCase{"EndsInEmptyLines", {kHeader, "S", "", ""}, "N0CALL", "S", ""},
        MessageCase{"EndsInRoutingLines",
                    {kHeader, "S", "R:2 @:N1BBS", "R:1 @:N0BBSX"},
                    "N0CALL@N0BBSX",
                    "S",
                    ""},
        MessageCase{"HeaderWithoutBlankPassedOver",
                    {"SP CALLQS < N9OLD", "SP CALLQS < N2XYZ $9", "N1CALL", "/EX"},
                    "N2XYZ",
                    "N1CALL",
                    "/EX"},
        MessageCase{"LeadingEmptyLines", {"", "", kHeader, "S", "x"}, "N0CALL", "S", "x"},
        MessageCase{"StrayTextIsAHeader", {"stray text", "S", "x"}, "tray", "S", "x"}),
    [](const auto& info) { return info.param.name; });

TEST(TakeInMessageOtherTest, BareLfAndNulBytes) {
  TestRun t;
  // The length, 50, is given because the text holds a NUL; it has to be recounted whenever the
  // text changes.
  t.OpenIncoming(std::string("SP CALLQS < N0CALL $1\nN1\0CALL\nR:1 @:N0BBSX\n\nx\n/EX\n", 50));
  ASSERT_TRUE(TakeInMessage(t.run));
  EXPECT_EQ(t.run.msg.subject, std::string("N1\0CALL", 7));
  EXPECT_EQ(t.run.msg.sender, "N0CALL@N0BBSX");
  // The subject keeps its NUL, but the split drops it, so word 1 is a whole callsign again.
  EXPECT_EQ(t.run.msg.words[0], "N1CALL");
}

TEST(TakeInMessageOtherTest, SetsThePerMessageValues) {
  TestRun t;
  t.dir.Write("CALLQS.OUT", "earlier reply\r\n");
  // The first sender's home BBS holds "#NH." and gets 1200; the second sender has no home BBS and
  // falls back to the default.
  t.dir.Write("MSGCUT.CFG", "#NH. 1200\r\n");
  t.OpenIncoming(CrLf({"junk", kHeader, "qth n1call", "R:1 @:N0BBSX.#NH.USA.NA", "x", "/EX",
                       "SP CALLQS < N2XYZ $2", "find john smith", "/EX"}));
  // This and the note below stand for leftovers of an earlier message; TakeInMessage must wipe
  // them by starting from a fresh Message.
  t.run.msg.greeting_done = true;
  t.run.msg.log_note = "left over ";
  ASSERT_TRUE(TakeInMessage(t.run));
  const Message& m = t.run.msg;
  EXPECT_EQ(m.sender_callsign, "N0CALL");
  EXPECT_EQ(m.words, (Words{"QTH", "N1CALL", "", "", ""}));
  EXPECT_FALSE(m.greeting_done);
  EXPECT_EQ(m.part_byte_count, 0);
  EXPECT_EQ(m.part_number, 1);
  EXPECT_EQ(m.request_stamp, "#261224 1531");
  EXPECT_EQ(m.split_size, 1200);
  EXPECT_EQ(m.status, "OK");
  EXPECT_EQ(m.log_note, "");
  EXPECT_EQ(m.reply_length_at_start, 15u);
  // The offset is taken before the search for a header, so the "junk" line passed over lies behind
  // it.
  EXPECT_EQ(m.incoming_offset_at_start, 0u);
  EXPECT_TRUE(t.run.message_taken_in);
  EXPECT_TRUE(t.run.message_open);

  // The rest of the first message, then the second from the line after its end line.
  while (!IsEndLine(m.body_line)) t.run.msg.body_line = ReadIncomingLine(t.run);
  // Taken right after the first end line was read, this is where the second message must report
  // its start.
  uint64_t second_at = t.run.incoming->Offset();
  t.run.msg.status = "Not recognized ";
  ASSERT_TRUE(TakeInMessage(t.run));
  EXPECT_EQ(t.run.msg.sender, "N2XYZ");
  EXPECT_EQ(t.run.msg.words, (Words{"FIND", "JOHN", "SMITH", "", ""}));
  EXPECT_EQ(t.run.msg.split_size, 5000);  // not covered by MSGCUT.CFG: the default
  EXPECT_EQ(t.run.msg.status, "OK");
  EXPECT_EQ(t.run.msg.incoming_offset_at_start, second_at);
  EXPECT_FALSE(TakeInMessage(t.run));
  // TakeInMessage marks the message open before it looks for a header and takes the mark back when
  // the file ends first.
  EXPECT_FALSE(t.run.message_open);
}

// None of these lines is a header: "  " has its blank where the field should start, the callsign
// has no blank behind it, and "x" is too short.
TEST(TakeInMessageOtherTest, NoMessageLeft) {
  for (std::string text :
       {std::string(), CrLf({"", "  ", "SP CALLQS < N0CALL"}), std::string("x")}) {
    TestRun t;
    t.OpenIncoming(text);
    EXPECT_FALSE(TakeInMessage(t.run)) << text;
    EXPECT_TRUE(IncomingAtEnd(t.run));
  }
}

// Once a header is found, the subject and one more line are read without testing for the end, so a
// file that stops there throws instead of returning false. A single empty line after the subject
// is enough to avoid it, as the EndsInEmptyLines case shows.
TEST(TakeInMessageOtherTest, FileEndingAfterHeaderOrSubjectIsError62) {
  for (std::string text :
       {CrLf({kHeader}), CrLf({kHeader, "N1CALL"}), std::string(kHeader) + "\r\nN1CALL"}) {
    TestRun t;
    t.OpenIncoming(text);
    try {
      TakeInMessage(t.run);
      ADD_FAILURE() << text;
    } catch (const ExecutionError& e) {
      EXPECT_EQ(e.number(), kErrInputPastEnd);
      // The error leaves the message marked open, unlike a file that ends before any header.
      EXPECT_TRUE(t.run.message_open);
    }
  }
}

TEST(ReadIncomingLineTest, RaisesPastTheEnd) {
  TestRun t;
  // A run with no incoming file counts as being at its end, so a caller that tests first never
  // reads from a file that is not open.
  EXPECT_TRUE(IncomingAtEnd(t.run));  // not open
  t.OpenIncoming("one\r\n");
  EXPECT_EQ(ReadIncomingLine(t.run), "one");
  EXPECT_TRUE(IncomingAtEnd(t.run));
  EXPECT_THROW(ReadIncomingLine(t.run), ExecutionError);
}

}  // namespace
}  // namespace calldesk
