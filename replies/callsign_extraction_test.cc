/*
 * Runs the subject scan and the text scan against a fake callsign database and compares the reply
 * file, the log note, the status and the place where reading stopped. The expected replies follow
 * from the mode each lookup gets: "1" writes the opening, a number above 1 adds an item, and "0"
 * adds the last item with the source line. A test therefore shows by the opening and the source
 * line which candidate came first and which came last.
 */
#include "replies/callsign_extraction.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/incoming.h"
#include "tests/fake_sam.h"
#include "tests/test_support.h"

namespace calldesk {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::CrLf;
using testing::FakeSam;
using testing::TestRun;

// Every record of these tests lives at the same address.
samapi::SamFields Record(const std::string& call, const std::string& first,
                         const std::string& last) {
  // Class letter T comes out as "Technician" in the reply, which Lines relies on.
  return testing::Record({.call = call, .first = first, .last = last, .class_letter = 'T',
                          .address = "1 OAK RD", .city = "DOVER", .zip = "03820"});
}

// The block one found record adds to the reply. The blank lines after it depend on the item's
// mode, so the tests append them: two line ends after an item that is not the last, one line end
// and kSource after the last.
std::string Lines(const std::string& call, const std::string& name) {
  return "Call     = " + call + "\r\nName     = " + name +
         " \r\nAddress  = 1 OAK RD \r\nCity     = DOVER NH 03820 \r\nClass    = Technician\r\n";
}
std::string NotFound(const std::string& call) {
  return "Call     = " + call + " Not in the SAM CallSign database at this time \r\n";
}

// Written once per reply, by the lookup with mode "1".
const char kOpening[] =
    "SP N0CALL < CALLQS\r\nAccepted > CallSign request\r\n"
    "\r\nHello John here is the CallSign information you requested\r\n\r\n";
// Closes a list only when a lookup with mode "0" took place.
const char kSource[] = "Information source is the Dec 2026  SAM CallSign database\r\n\r\n";

// A message whose head has been taken in: the first text line is the body line
// and the incoming file stands at the line after it.
class ExtractionTest : public ::testing::Test {
 protected:
  ExtractionTest() : t_(sam_.NewMultiplex()) {
    sam_.Add(Record("N0CALL", "JOHN", "SMITH"));
    sam_.Add(Record("K1ABC", "MARY", "JONES"));
    sam_.Add(Record("N1CALL", "ANN", "LEE"));
    sam_.Add(Record("W1AW", "", "ARRL"));
  }

  // Splits the lines the way the intake leaves them: lines[0] becomes the body line and the others
  // the incoming file. An empty list stands for a message that ends at once.
  void Text(const std::string& subject, const std::vector<std::string>& lines) {
    std::vector<std::string> rest(lines.begin() + (lines.empty() ? 0 : 1), lines.end());
    t_.TakeInHead(subject, lines.empty() ? "/EX" : lines[0], CrLf(rest));
  }
  // Passes the run's own body line and status by reference, as SubjectCallsignScan does, so the
  // tests can read both from t_.run afterwards.
  std::string FromText() {
    CallsignsFromText(t_.run, t_.run.msg.body_line, "N", t_.run.msg.status);
    return Reply();
  }
  std::string Reply() { return t_.dir.Read("CALLQS.OUT"); }
  // Takes a line off the incoming file, so it shows where the scan stopped but also moves past
  // that line.
  std::string NextUnread() { return ReadIncomingLine(t_.run); }

  // Must stay declared before t_, whose initializer calls sam_.NewMultiplex().
  FakeSam sam_;
  TestRun t_;
};

// Words end only at blanks, so the comma stays part of "K1ABC,". In the last case HI has no digit
// and is cleared, W1AW ends the scan, and N1CALL is never reached.
TEST_F(ExtractionTest, SubjectScanTakesTheFirstWordHoldingADigit) {
  struct Case {
    const char* subject;
    const char* subject_line;
  };
  for (const Case& c : {Case{"K1ABC", "Accepted > QTH K1ABC"},
                        Case{"QTH FOR K1ABC", "Accepted > QTH K1ABC"},
                        Case{"QTH K1ABC, PLEASE", "Accepted > QTH K1ABC,"},
                        Case{"  HI  W1AW  N1CALL", "Accepted > QTH W1AW"}}) {
    SCOPED_TRACE(c.subject);
    TestRun t(sam_.NewMultiplex());
    t.TakeInHead(c.subject, "some text", CrLf({"more text", "/EX", "NEXT MESSAGE"}));
    SubjectCallsignScan(t.run);
    std::string reply = t.dir.Read("CALLQS.OUT");
    // Compares the second line of the reply together with its line end, so that "K1ABC," cannot
    // pass for "K1ABC".
    EXPECT_EQ(reply.substr(reply.find("\r\n") + 2, std::string(c.subject_line).size() + 2),
              std::string(c.subject_line) + "\r\n");
    // The rest of the message is passed over up to its end line, no further.
    EXPECT_EQ(t.run.msg.body_line, "/EX");
    EXPECT_EQ(ReadIncomingLine(t.run), "NEXT MESSAGE");
    // Only CallsignsFromText adds to the log note; a callsign found in the subject leaves it
    // empty.
    EXPECT_EQ(t.run.msg.log_note, "");
  }
}

// The scan stops at K1ABC and leaves the other words alone; the fourth, Y, reaches ProcessRequest
// as the mode and removes the "Accepted" line.
TEST_F(ExtractionTest, SubjectWordFourIsTheMode) {
  Text("K1ABC X X Y", {"/EX"});
  SubjectCallsignScan(t_.run);
  EXPECT_EQ(Reply(), "SP N0CALL < CALLQS\r\n"
                     "\r\nHello John here is the CallSign information you requested\r\n\r\n" +
                         Lines("K1ABC", "MARY JONES") + "\r\n" + kSource);
}

TEST_F(ExtractionTest, SubjectWordFourISendsTheInformationFileInstead) {
  t_.dir.Write("CALLDESK.REP", CrLf({"How to use this service"}));
  Text("K1ABC X X I", {"thanks", "/EX", "NEXT"});
  SubjectCallsignScan(t_.run);
  EXPECT_EQ(Reply(), "SP N0CALL < CALLQS\r\nAccepted > Information\r\n"
                     "\r\nHello John here is the CallSign information you requested\r\n\r\n"
                     "How to use this service\r\n\r\n"
                     "Information source will be the Dec 2026  SAM CallSign database\r\n\r\n");
  EXPECT_EQ(t_.run.msg.status, "OK");
  EXPECT_EQ(NextUnread(), "NEXT");
}

// HELLO holds no digit, so the scan ends with an empty word and the text takes over. A single
// candidate has mode "1", because "0" needs a list of more than one; hence the opening but no
// source line.
TEST_F(ExtractionTest, SubjectWithoutDigitHandsTheTextOver) {
  Text("HELLO", {"please look up K1ABC thanks", "/EX"});
  SubjectCallsignScan(t_.run);
  EXPECT_EQ(Reply(), kOpening + Lines("K1ABC", "MARY JONES") + "\r\n\r\n");
  EXPECT_EQ(t_.run.msg.log_note, "K1ABC ");
  EXPECT_EQ(t_.run.msg.status, "OK");
}

// The modes are "1", "2" and "0", so the opening and the source line each appear once. The
// lower-case w1aw is raised to upper case before the lookup and the note.
TEST_F(ExtractionTest, TextListOfThreeIsOneReply) {
  Text("", {"K1ABC", "N1CALL", "w1aw", "/EX", "NEXT"});
  EXPECT_EQ(FromText(), kOpening + Lines("K1ABC", "MARY JONES") + "\r\n\r\n" +
                            Lines("N1CALL", "ANN LEE") + "\r\n\r\n" + Lines("W1AW", "ARRL") +
                            "\r\n" + kSource);
  EXPECT_EQ(t_.run.msg.log_note, "K1ABC N1CALL W1AW ");
  EXPECT_EQ(t_.run.msg.status, "OK");
  EXPECT_EQ(NextUnread(), "NEXT");
}

TEST_F(ExtractionTest, CandidateWithoutCallsignStillTakesItsPlaceInTheList) {
  // WA1BCDEFG has one digit but nine characters: an empty item with mode "2".
  Text("", {"N0CALL", "WA1BCDEFG", "N1CALL", "/EX"});
  EXPECT_EQ(FromText(), kOpening + Lines("N0CALL", "JOHN SMITH") + "\r\n\r\n" + "\r\n\r\n" +
                            Lines("N1CALL", "ANN LEE") + "\r\n" + kSource);
  // Each candidate without a colon adds its callsign and a blank, so the empty item shows as a
  // second blank.
  EXPECT_EQ(t_.run.msg.log_note, "N0CALL  N1CALL ");
}

// The body line becomes a candidate without any test, which is why "K1ABC 73" counts although
// "N0CALL 73" does not. Three candidates remain: K1ABC, the 9 of "meet at 9", which is looked up
// and not found, and "N0CALLXX please", whose first word has eight characters and whose second has
// no digit. That last one is an empty item with mode "0", so the source line still appears.
TEST_F(ExtractionTest, LineTestsChooseTheCandidates) {
  // Passed over: two digits, R: in the first column, blank lines, indented /EX.
  Text("", {"K1ABC 73", "N0CALL 73", "R:261224/1531Z", "   ", "", " /EX", "meet at 9",
            "N0CALLXX please", "/EX"});
  EXPECT_EQ(FromText(), kOpening + Lines("K1ABC", "MARY JONES") + "\r\n\r\n" + NotFound("9") +
                            "\r\n\r\n" + "\r\n" + kSource);
  EXPECT_EQ(t_.run.msg.log_note, "K1ABC 9  ");
}

// K1ABCD has exactly six characters and passes; K1ABCDE has seven and gives way to W1AW; AB12 has
// two digits and gives way to K1ABC. The lines with two or more digits get this far only because
// they are body lines.
TEST_F(ExtractionTest, CallsignIsTheFirstWordWithOneDigitAndAtMostSixCharacters) {
  struct Case {
    const char* body_line;
    const char* log_note;
  };
  for (const Case& c : {Case{"  k1abcd  ", "K1ABCD "}, Case{"K1ABCDE W1AW", "W1AW "},
                        Case{"AB12 K1ABC", "K1ABC "}, Case{"A1 B2", "A1 "},
                        Case{"no digits here", " "}}) {
    SCOPED_TRACE(c.body_line);
    TestRun t(sam_.NewMultiplex());
    t.run.msg.body_line = c.body_line;
    t.OpenIncoming(CrLf({"/EX"}));
    CallsignsFromText(t.run, t.run.msg.body_line, "N", t.run.msg.status);
    EXPECT_EQ(t.run.msg.log_note, c.log_note);
  }
}

TEST_F(ExtractionTest, RoutingMarkPassesALineOverOnlyInTheFirstColumnInUpperCase) {
  // A line passed over is no candidate, so N1CALL stays the last one and the reply
  // gets its source line; a line kept as a candidate is dropped later for its ":",
  // which leaves no last item and so no source line.
  struct Case {
    const char* line;
    bool passed_over;
  };
  for (const Case& c : {Case{"R:N0CALL", true}, Case{" R:N0CALL", false},
                        Case{"r:N0CALL", false}}) {
    SCOPED_TRACE(c.line);
    TestRun t(sam_.NewMultiplex());
    t.run.msg.body_line = "K1ABC";
    t.OpenIncoming(CrLf({"N1CALL", c.line, "/EX"}));
    CallsignsFromText(t.run, t.run.msg.body_line, "N", t.run.msg.status);
    // N1CALL is item 2. With the third line passed over it is the last of two and gets mode "0";
    // with that line kept it is second of three and gets mode "2".
    std::string expected = kOpening + Lines("K1ABC", "MARY JONES") + "\r\n\r\n" +
                           Lines("N1CALL", "ANN LEE") + "\r\n";
    expected += c.passed_over ? std::string(kSource) : "\r\n";
    EXPECT_EQ(t.dir.Read("CALLQS.OUT"), expected);
    EXPECT_EQ(t.run.msg.log_note, "K1ABC N1CALL ");
  }
}

// The end mark is compared in upper case, unlike the routing mark, so "/ex" stops the scan and
// N1CALL stays unread.
TEST_F(ExtractionTest, LowerCaseEndLineEndsTheText) {
  Text("", {"K1ABC", "/ex", "N1CALL", "/EX"});
  EXPECT_EQ(FromText(), kOpening + Lines("K1ABC", "MARY JONES") + "\r\n\r\n");
  EXPECT_EQ(NextUnread(), "N1CALL");
}

TEST_F(ExtractionTest, ColonPassesTheCandidateOverEntirely) {
  // The body line holds a time; the last candidate holds a colon, so no call is the
  // last item and the reply has no source line.
  Text("", {"12:30 N0CALL", "K1ABC", "N1CALL", "TO: W1AW", "/EX"});
  // K1ABC is candidate 2, but no reply is open yet, so its mode becomes "1" and the opening is
  // still written.
  EXPECT_EQ(FromText(), kOpening + Lines("K1ABC", "MARY JONES") + "\r\n\r\n" +
                            Lines("N1CALL", "ANN LEE") + "\r\n\r\n");
  // The colon test comes before the note is extended, so passed-over candidates leave not even a
  // blank.
  EXPECT_EQ(t_.run.msg.log_note, "K1ABC N1CALL ");
}

TEST_F(ExtractionTest, ThirtyLinesGiveTwentyFourLookupsAndAnEmptyLastItem) {
  std::vector<std::string> lines;
  // Gives K0AA to K0AZ, then K0BA to K0BD: distinct callsigns with one digit each, none of them in
  // the fake database.
  for (int i = 0; i < 30; ++i)
    lines.push_back(std::string("K0") + static_cast<char>('A' + i / 26) +
                    static_cast<char>('A' + i % 26));
  lines.push_back("/EX");
  Text("", lines);
  std::string reply = FromText();

  std::string expected = kOpening;
  std::string note;
  for (int i = 0; i < 24; ++i) {
    expected += NotFound(lines[i]) + "\r\n\r\n";
    note += lines[i] + " ";
  }
  // The 25th entry is empty and has mode "0": it adds no callsign text but brings the source line.
  expected += std::string("\r\n") + kSource;
  EXPECT_EQ(reply, expected);
  EXPECT_EQ(t_.run.msg.log_note, note + " ");
  // The 25th line stopped the collection; the rest is left for the next intake.
  EXPECT_EQ(NextUnread(), lines[25]);
}

// The first candidate yields no callsign and opens nothing. K1ABC is the last of two, which would
// mean "0", but the first lookup must open the reply, so "1" wins and there is no source line.
TEST_F(ExtractionTest, FirstCallOnTheLastCandidateHasModeOne) {
  Text("", {"no callsign here", "K1ABC", "/EX"});
  EXPECT_EQ(FromText(), kOpening + Lines("K1ABC", "MARY JONES") + "\r\n\r\n");
}

// Candidates are not compared with each other; the second K1ABC is an item of its own, with mode
// "0".
TEST_F(ExtractionTest, SameCallsignTwiceIsLookedUpTwice) {
  Text("", {"K1ABC", "K1ABC", "/EX"});
  EXPECT_EQ(FromText(), kOpening + Lines("K1ABC", "MARY JONES") + "\r\n\r\n" +
                            Lines("K1ABC", "MARY JONES") + "\r\n" + kSource);
}

// The body line is a candidate in both cases but yields no callsign, so nothing is looked up. An
// empty subject brings its own tag; otherwise the subject is quoted.
TEST_F(ExtractionTest, NoCallsignAnywhereGetsTheNotRecognizedReply) {
  struct Case {
    const char* subject;
    const char* subject_line;
  };
  for (const Case& c : {Case{"", "Subject was blank > "}, Case{"HELLO", "Not recognized > HELLO"}}) {
    SCOPED_TRACE(c.subject);
    TestRun t(sam_.NewMultiplex());
    t.run.msg.subject = c.subject;
    t.run.msg.body_line = "nothing to look up";
    t.OpenIncoming(CrLf({"still nothing", "/EX"}));
    CallsignsFromText(t.run, t.run.msg.body_line, "N", t.run.msg.status);
    std::string reply = t.dir.Read("CALLQS.OUT");
    EXPECT_THAT(reply, HasSubstr("\r\n" + std::string(c.subject_line) + "\r\n"));
    EXPECT_THAT(reply, HasSubstr("{ Error Diagnosis is }\r\n"
                                 "No calls found in either Subject or text\r\n"
                                 "The word FIND must prefix any search by name requests\r\n"
                                 "All FIND requests must be in the message Subject\r\n"));
    EXPECT_THAT(reply, Not(HasSubstr("Accepted")));
    // The status first carries the explanation into ReplyNotRecognized and afterwards holds the
    // result for the log.
    EXPECT_EQ(t.run.msg.status, "Not recognized ");
    EXPECT_EQ(t.run.msg.log_note, " ");
  }
}

// Compares the whole reply, so a change to its wording, its blank lines or its closing /EX shows
// up here.
TEST_F(ExtractionTest, NoCallsignReplyIsTheUnprocessableMessageExample) {
  Text("HELLO", {"Hi there", "/EX"});
  FromText();
  EXPECT_EQ(Reply(), CrLf({"SP N0CALL < CALLQS", "Not recognized > HELLO", "Sorry John :", "",
                           "CALLQS@N0BBSX has found a message from you we cannot process ",
                           "Possibly your request was not formatted properly, please try again",
                           "or use Subject: I or INFO for help.", "{ Error Diagnosis is }",
                           "No calls found in either Subject or text",
                           "The word FIND must prefix any search by name requests",
                           "All FIND requests must be in the message Subject", "", "",
                           t_.run.banner_line, "", "/EX"}));
}

// The candidates are all collected before the first lookup, so the error from reading past the end
// comes before the reply file is created.
TEST_F(ExtractionTest, TextThatNeverEndsIsInputPastEndOfFile) {
  Text("", {"K1ABC", "N1CALL"});
  try {
    FromText();
    FAIL() << "no error raised";
  } catch (const ExecutionError& e) {
    EXPECT_EQ(e.number(), kErrInputPastEnd);
  }
  // Nothing was written before the end of the text was known.
  EXPECT_FALSE(t_.dir.Exists("CALLQS.OUT"));
}

}  // namespace
}  // namespace calldesk
