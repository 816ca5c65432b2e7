/*
 * Feeds whole incoming messages through intake and dispatch against a fake SAM and compares what
 * comes out: the bytes of CALLQS.OUT, the status left in the message and the place where reading
 * stopped. The order is fixed: the incoming text is opened, TakeInMessage fills the subject words
 * and body line, and only then can ClassifyAndDispatch choose a handler from them. Tables cover
 * the choice of handler, the envelope and title bytes and the refusal texts; single tests pin the
 * find prefix, the standard ending and SkipToEndLine.
 */
#include "intake/dispatch.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "intake/message_intake.h"
#include "tests/fake_sam.h"
#include "tests/test_support.h"

namespace calldesk {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::CrLf;
using testing::FakeSam;
using testing::Record;
using testing::TestRun;

// Stands in ROTATE.TRL, so its presence in a reply tells that FinishReply ran; a refusal ends
// without it.
constexpr char kRotatingLine[] = "73 from the rotating trailer";

// A whole incoming message from N0CALL with `subject` and the text `lines`.
std::string Message(const std::string& subject, const std::vector<std::string>& lines) {
  // HeaderSender needs a blank after the callsign, so the field behind N0CALL cannot be dropped:
  // without it this line is no header and intake reads past it.
  std::vector<std::string> all = {"SP CALLQS @ N0BBSX < N0CALL $26122401", subject};
  all.insert(all.end(), lines.begin(), lines.end());
  all.push_back("/EX");
  return CrLf(all);
}

// GoogleTest builds a new fixture for each test and each table row, so no reply file or record of
// SAM calls carries over from one to the next.
class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() : t_(sam_.NewMultiplex()) {
    sam_.Add(Record({.call = "N0CALL", .first = "JOHN", .last = "SMITH"}));
    sam_.Add(Record({.call = "K1ABC", .first = "MARY", .last = "JONES"}));
    t_.dir.Write("ROTATE.TRL", CrLf({"2   ", kRotatingLine}));
    t_.dir.Write("CALLDESK.TRL", "");
  }

  // Takes in the first message of `incoming` and dispatches it.
  void Dispatch(const std::string& incoming) {
    t_.OpenIncoming(incoming);
    // A failed ASSERT leaves only this helper; the calling test goes on with its own checks.
    ASSERT_TRUE(TakeInMessage(t_.run));
    ClassifyAndDispatch(t_.run);
  }
  std::string Reply() { return t_.dir.Read("CALLQS.OUT"); }
  // The reply's second line: the subject line of its first part.
  std::string SubjectLine() {
    // For "SP N0CALL < CALLQS" the first line end is at 18 and, with "Bad parameters > FIND" below
    // it, the second is at 41, so 21 characters from 20 on are returned.
    std::string r = Reply();
    size_t a = r.find("\r\n");
    if (a == std::string::npos) return "<no reply>";
    size_t b = r.find("\r\n", a + 2);
    return r.substr(a + 2, b == std::string::npos ? std::string::npos : b - a - 2);
  }
  bool Called(int function) {
    return std::find(sam_.calls.begin(), sam_.calls.end(), function) != sam_.calls.end();
  }
  bool Finished() { return Reply().find(kRotatingLine) != std::string::npos; }

  // Must stay declared ahead of t_: members are built in this order, and the constructor makes t_
  // from sam_.NewMultiplex().
  FakeSam sam_;
  TestRun t_;
};

enum class Kind { kNotRecognized, kCallsign, kInformation, kFind, kZipcode };

struct ClassCase {
  const char* subject;
  std::vector<std::string> text;
  Kind kind;
  const char* subject_line;  // for all kinds but kFind
  // Expected msg.status after dispatch, which is not always the title's verdict: a blank subject
  // with no text is refused yet keeps "OK".
  const char* status;
};

class ClassificationTest : public DispatchTest,
                           public ::testing::WithParamInterface<ClassCase> {};

TEST_P(ClassificationTest, SubjectSelectsTheHandler) {
  const ClassCase& c = GetParam();
  t_.dir.Write("CALLDESK.REP", CrLf({"How to use this service"}));
  // Written for each row, so a zipcode refusal in this table comes from the request's second word
  // and not from a missing index.
  t_.dir.Write("ZI.03", sam_.ZipIndex("03"));
  // The second message shows where reading stopped. Reading too far would swallow its header, and
  // a leftover "nothing here" would itself pass HeaderSender, as sender "othing".
  Dispatch(Message(c.subject, c.text) + CrLf({"SP CALLQS < N1CALL $2", "NEXT", "/EX"}));

  switch (c.kind) {
    case Kind::kNotRecognized:
      EXPECT_EQ(SubjectLine(), c.subject_line);
      EXPECT_FALSE(Finished());
      break;
    case Kind::kCallsign:
    case Kind::kInformation:
      EXPECT_EQ(SubjectLine(), c.subject_line);
      EXPECT_TRUE(Finished());
      break;
    case Kind::kFind:
      // The name search walks the name index.
      EXPECT_TRUE(Called(6));
      EXPECT_TRUE(Finished());
      EXPECT_THAT(Reply(), Not(HasSubstr("Not recognized >")));
      break;
    case Kind::kZipcode:
      // Only the first five characters of word 2 are searched, and they find the
      // records filed under 03060.
      EXPECT_FALSE(Called(6));
      EXPECT_TRUE(Finished());
      EXPECT_EQ(SubjectLine(), c.subject_line);
      EXPECT_THAT(Reply(), HasSubstr("K1ABC"));
      break;
  }
  EXPECT_EQ(t_.run.msg.status, c.status);
  // Dispatch sets "F" or "FM" only for the length of the FindByName call and clears it afterwards.
  EXPECT_EQ(t_.run.msg.kind, "");
  // Whatever the kind, the message is consumed and the next one is intact.
  ASSERT_TRUE(TakeInMessage(t_.run));
  EXPECT_EQ(t_.run.msg.sender_callsign, "N1CALL");
}

// The trailing blank counts: Dispatch compares the upper-cased status with "NOT RECOGNIZED ",
// blank included, to decide whether a callsign scan still needs FinishReply.
const char kNotRec[] = "Not recognized ";

// Rows that look alike part on order and spelling. "INFOFIND SMITH" is a search because the FIND
// ending is tested before INFO. "FIND N0CALL" loses its second word at the first digit, while
// "MORE N0CALL" keeps it, since words starting with M or C are exempt from that rule. "ZL0CALL"
// starts with Z, so it counts as a zipcode request without a zipcode. With a blank subject, "/EX"
// is refused at once, but "/ex" goes to the text scan and gets another title.
INSTANTIATE_TEST_SUITE_P(
    Subjects, ClassificationTest,
    ::testing::Values(
        ClassCase{"FIND", {"text"}, Kind::kNotRecognized, "Bad parameters > FIND", kNotRec},
        ClassCase{"MORE", {}, Kind::kNotRecognized, "Bad parameters > MORE", kNotRec},
        ClassCase{"FIND N0CALL", {}, Kind::kNotRecognized, "Bad parameters > FIND N0CALL",
                  kNotRec},
        ClassCase{"find john smith", {}, Kind::kFind, "", "OK"},
        ClassCase{"MORE N0CALL", {}, Kind::kFind, "", "OK"},
        ClassCase{"INFOFIND SMITH", {}, Kind::kFind, "", "OK"},
        ClassCase{"I", {"please"}, Kind::kInformation, "Accepted > Information", "OK"},
        ClassCase{"INFO", {}, Kind::kInformation, "Accepted > Information", "OK"},
        ClassCase{"INFO PLEASE", {}, Kind::kInformation, "Accepted > Information", "OK"},
        ClassCase{"INFORMATION", {}, Kind::kInformation, "Accepted > Information", "OK"},
        ClassCase{"IN", {}, Kind::kNotRecognized, "Not recognized > IN", kNotRec},
        ClassCase{"IN", {"K1ABC"}, Kind::kCallsign, "Accepted > CallSign request", "OK"},
        ClassCase{"ZIP 03060", {"text"}, Kind::kZipcode, "Accepted > ZIP 03060", "OK"},
        ClassCase{"Z 03060-1234", {}, Kind::kZipcode, "Accepted > Z 03060-1234", "OK"},
        ClassCase{"Z 0306", {}, Kind::kNotRecognized, "Invalid > Z 0306", kNotRec},
        ClassCase{"Z", {}, Kind::kNotRecognized, "No request > Z", kNotRec},
        ClassCase{"ZL0CALL", {}, Kind::kNotRecognized, "No request > ZL0CALL", kNotRec},
        ClassCase{"QTH FOR K1ABC", {"thanks"}, Kind::kCallsign, "Accepted > QTH K1ABC", "OK"},
        ClassCase{"K1ABC", {}, Kind::kCallsign, "Accepted > QTH K1ABC", "OK"},
        ClassCase{"HELLO", {"nothing here"}, Kind::kNotRecognized, "Not recognized > HELLO",
                  kNotRec},
        ClassCase{"", {}, Kind::kNotRecognized, "No Callsigns > ", "OK"},
        ClassCase{"", {"/ex"}, Kind::kNotRecognized, "Subject was blank > ", kNotRec},
        ClassCase{"", {"K1ABC"}, Kind::kCallsign, "Accepted > CallSign request", "OK"}));

// A message's bytes in a reply's envelope and title lines.
struct HeaderCase {
  std::string header;                // the incoming header line
  std::string subject;
  std::vector<std::string> text;     // routing lines first
  // The reply's first line: the sender, with "@" and the home BBS when a routing line gave one.
  std::string envelope;
  std::string title;
};

class HeaderLineTest : public DispatchTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderLineTest, MessageBytesAreShownAsOnTheConsole) {
  const HeaderCase& c = GetParam();
  // Needed by the "Z 03060" row, which would otherwise be refused for want of an index and get
  // another title.
  t_.dir.Write("ZI.03", sam_.ZipIndex("03"));
  std::vector<std::string> all = {c.header, c.subject};
  all.insert(all.end(), c.text.begin(), c.text.end());
  all.push_back("/EX");
  Dispatch(CrLf(all));
  const std::string reply = Reply();
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.envelope);
  EXPECT_EQ(SubjectLine(), c.title);
}

const std::string kHeader = "SP CALLQS @ N0BBSX < N1ABC $26122401";

// Controls, 0x7F and the codes 0x85, 0x9B and 0x9F show as "?", while 0xA0 stays. In the envelope
// an "@" or "<" inside a field turns to "?" as well, so the only "@" left is the one that joins
// sender and home BBS. The length 41 keeps the text behind the embedded NUL. "FIND SMITH" with the
// escape sequence is refused because the "0" in the sequence is the first digit and triggers the
// FIND digit rule.
INSTANTIATE_TEST_SUITE_P(
    Bytes, HeaderLineTest,
    ::testing::Values(
        // Ordinary messages: as ever.
        HeaderCase{kHeader, "K1ABC", {"R:261224/1530Z @:N0BBSX.#NH.USA.NA [Town]", "hi"},
                   "SP N1ABC@N0BBSX.#NH.USA.NA < CALLQS", "Accepted > QTH K1ABC"},
        HeaderCase{kHeader, "find john smith", {}, "SP N1ABC < CALLQS",
                   "Accepted > FIND JOHN SMITH"},
        // Controls, a second "<" and a NUL in the home BBS.
        HeaderCase{kHeader,
                   "K1ABC",
                   {std::string("R:261224/1530Z @EVIL\x1b[2J\tX<W1AW\0Y.#AA.USA", 41), "hi"},
                   "SP N1ABC@EVIL?[2J?X?W1AW?Y.#AA.USA < CALLQS", "Accepted > QTH K1ABC"},
        // An "@" of the message's own, and 8-bit control codes; Latin-1 text stays.
        HeaderCase{kHeader, "K1ABC", {"R:261224/1530Z @A@B\x85\x9f\xa0Z.#NH", "hi"},
                   "SP N1ABC@A?B??\xa0Z.#NH < CALLQS", "Accepted > QTH K1ABC"},
        HeaderCase{"SP CALLQS < N1@X<Y\x7f $1", "K1ABC", {}, "SP N1?X?Y? < CALLQS",
                   "Accepted > QTH K1ABC"},
        // Subjects echoed in the title.
        HeaderCase{kHeader, "FIND SMITH\x1b]0;OWNED\x07", {}, "SP N1ABC < CALLQS",
                   "Bad parameters > FIND SMITH?]0;OWNED?"},
        HeaderCase{kHeader, "find john smith\x1b[m", {}, "SP N1ABC < CALLQS",
                   "Accepted > FIND JOHN SMITH?[M"},
        HeaderCase{kHeader, "Z 03060\x9b", {}, "SP N1ABC < CALLQS", "Accepted > Z 03060?"},
        HeaderCase{kHeader, "HELLO\x7f\x01", {"nothing here"}, "SP N1ABC < CALLQS",
                   "Not recognized > HELLO??"}));

// The reply up to the banner. "John" comes from the first name in the record the fixture adds for
// N0CALL, so changing that record changes this text.
const char kNoNameReply[] =
    "SP N0CALL < CALLQS\r\n"
    "Bad parameters > FIND\r\n"
    "Sorry John :\r\n"
    "\r\n"
    "CALLQS@N0BBSX has found a message from you we cannot process \r\n"
    "Possibly your request was not formatted properly, please try again\r\n"
    "or use Subject: I or INFO for help.\r\n"
    "{ Error Diagnosis is } \r\n"
    "Callsign in FIND or MORE request or\r\n"
    "Blank FIND request:\r\n"
    "FIND requests must be in the Subject with this format:\r\n"
    "FIND Firstame M Lastname\r\n"
    "\r\n";

TEST_F(DispatchTest, FindWithoutNameGetsTheBadParametersReply) {
  Dispatch(Message("FIND", {}));
  // The banner belongs to the run, so it is added here. The exact comparison also shows that
  // neither trailer is written after a refusal.
  EXPECT_EQ(Reply(), kNoNameReply + std::string("\r\n") + t_.run.banner_line + "\r\n\r\n/EX\r\n");
}

struct Diagnosis {
  const char* subject;
  // Whether a file matching ZI.* exists; DispatchZipcode tests that before it looks at the
  // zipcode.
  bool zip_index;
  const char* explanation;
  const char* status;
};

class DiagnosisTest : public DispatchTest, public ::testing::WithParamInterface<Diagnosis> {};

TEST_P(DiagnosisTest, ExplanationReachesTheReplyUnchanged) {
  const Diagnosis& d = GetParam();
  if (d.zip_index) t_.dir.Write("ZI.03", sam_.ZipIndex("03"));
  Dispatch(Message(d.subject, {}));
  // Joining the explanation to the help line before it makes leading empty lines and blanks count;
  // searching for the explanation alone would let extra ones through.
  EXPECT_THAT(Reply(), HasSubstr("or use Subject: I or INFO for help.\r\n" +
                                 std::string(d.explanation) + "\r\n"));
  EXPECT_EQ(t_.run.msg.status, d.status);
  EXPECT_FALSE(Finished());
}

// "ZIP 03060" is a good zipcode, so only the missing index can refuse it; "Z 0306" has four
// characters where five are needed. The blank subject keeps "OK" because its explanation travels
// in a local string and not through msg.status.
INSTANTIATE_TEST_SUITE_P(
    Texts, DiagnosisTest,
    ::testing::Values(
        Diagnosis{"", true,
                  "{ Error Diagnosis is }\r\nSubject was Blank, no calls found in message text\r\n",
                  "OK"},
        Diagnosis{"ZIP 03060", false, "\r\n{ Error diagnosis is }\r\nThis function not available",
                  "Not recognized "},
        Diagnosis{"Z", true, "{ Error diagnosis is }\r\n No Zipcode Specified", "Not recognized "},
        Diagnosis{"Z 0306", true, "\r\n{ Error diagnosis is }\r\nInvalid Zipcode Specified, length",
                  "Not recognized "}));

// The title for a missing index is checked here because ClassificationTest writes the index for
// each of its rows.
TEST_F(DispatchTest, ZipcodeRequestWithoutIndexSaysNotRecognized) {
  Dispatch(Message("ZIP 03060", {}));
  EXPECT_EQ(SubjectLine(), "Not recognized > ZIP 03060");
}

// The prefix is cut before the request is classified, so zipcode requests get one too: "ZIPCODE"
// has 7 characters and leaves 3, "ZIP". A word of four characters or fewer gives an empty prefix;
// without that guard the unsigned subtraction would wrap for "ZIP".
TEST_F(DispatchTest, FindPrefixIsWordOneWithoutItsLastFourCharacters) {
  struct Case {
    const char* subject;
    const char* prefix;
  };
  for (const Case& c : {Case{"VEFIND JOHN SMITH", "VE"}, Case{"EFIND SMITH", "E"},
                        Case{"FIND JOHN SMITH", ""}, Case{"ZIP 0306", ""}, Case{"ZIPCODE 0", "ZIP"}}) {
    SCOPED_TRACE(c.subject);
    // A run of its own for each subject, with its own directory; the fake SAM and its records are
    // shared.
    TestRun t(sam_.NewMultiplex());
    t.dir.Write("ZI.03", sam_.ZipIndex("03"));
    t.OpenIncoming(Message(c.subject, {}));
    ASSERT_TRUE(TakeInMessage(t.run));
    ClassifyAndDispatch(t.run);
    EXPECT_EQ(t.run.msg.find_prefix, c.prefix);
    // Holds because intake has already upper-cased the subject and the splitter puts no blanks
    // into words.
    EXPECT_EQ(t.run.msg.request_word, t.run.msg.words[0]);
  }
}

TEST_F(DispatchTest, SubjectCallsignReplyEndsWithTheStandardEnding) {
  // Replaces the empty trailer from the fixture, so that its place ahead of the rotating line can
  // be seen.
  t_.dir.Write("CALLDESK.TRL", CrLf({"Sysop trailer line"}));
  Dispatch(Message("K1ABC", {"thanks", "73"}));
  const std::string reply = Reply();
  const std::string ending = "Sysop trailer line\r\n\r\n" + std::string(kRotatingLine) + "\r\n" +
                             t_.run.banner_line + "\r\n/EX\r\n";
  // Guards the subtraction below, which would wrap for a reply shorter than the ending.
  ASSERT_GE(reply.size(), ending.size());
  EXPECT_EQ(reply.substr(reply.size() - ending.size()), ending);
  EXPECT_THAT(reply, HasSubstr("Information source is the Dec 2026  SAM CallSign database\r\n\r\n"
                               "Sysop trailer line\r\n"));
  // The text lines "thanks" and "73" were consumed, and reading stopped on the end line.
  EXPECT_EQ(t_.run.msg.body_line, "/EX");
}

TEST_F(DispatchTest, SkipToEndLineStopsAtTheEndLineOrTheEndOfTheFile) {
  t_.OpenIncoming(CrLf({"line", "  /ex trailing", "after"}));
  // SkipToEndLine looks at body_line before it reads, so each part of this test sets it by hand in
  // place of TakeInMessage.
  t_.run.msg.body_line = "first";
  SkipToEndLine(t_.run);
  // An end line may be indented, in lower case and followed by more text; it is kept in body_line
  // unchanged.
  EXPECT_EQ(t_.run.msg.body_line, "  /ex trailing");
  EXPECT_EQ(ReadIncomingLine(t_.run), "after");

  // Already at the end line: nothing is read.
  t_.OpenIncoming(CrLf({"untouched"}));
  t_.run.msg.body_line = "/EX";
  SkipToEndLine(t_.run);
  EXPECT_EQ(ReadIncomingLine(t_.run), "untouched");

  // No end line: stops quietly at the end of the file.
  t_.OpenIncoming(CrLf({"a", "b"}));
  t_.run.msg.body_line = "text";
  SkipToEndLine(t_.run);
  // Without an end line, body_line holds the last line read, so a caller cannot take it for "/EX"
  // in this case.
  EXPECT_EQ(t_.run.msg.body_line, "b");
  EXPECT_TRUE(IncomingAtEnd(t_.run));
}

}  // namespace
}  // namespace calldesk
