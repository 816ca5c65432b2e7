/*
 * Checks from the outside how a failed run is reported and mended: the handler tests set up a run,
 * call the handler, then compare the files it leaves and the calls a fake console has recorded.
 * The small text helpers are covered by tables of cases, the ERROR.LOG and console texts mostly by
 * plain TestRun objects, and the mending of the reply and incoming files by the MendTest fixture.
 * The MendTest cases vary how many messages are answered, whether one is open and which kind of
 * failure ends the run. Those conditions decide what is cut back, quarantined, kept or deleted.
 */
#include "frame/error_handler.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/errors.h"
#include "common/text.h"
#include "intake/message_intake.h"
#include "tests/test_support.h"

namespace calldesk {
namespace {

using calldesk::testing::CrLf;
using calldesk::testing::FakeConsole;
using calldesk::testing::TestRun;

// Spelled out again because the handler's own separator is private to its source file.
const std::string kDashes(66, '-');

// Number() puts a space before the digits, so the default text has two spaces before 61 and 5.
// Only 62 makes use of the file name that is passed in every case.
TEST(ErrorMessageTest, ByNumber) {
  struct Case {
    int number;
    std::string want;
  } cases[] = {
      {14, "System out of STRING SPACE"},
      {64, "(Bad Filename.ext, Check for trailing\\ in Calldesk.cfg"},
      {76, "Path not found, check Calldesk.cfg"},
      {53, "File not found, system can't find requested Filename.ext"},
      {52, "Bad Filename.ext  or number"},
      {7, "Out of memory error ! try & re-configure system or lower tasks "},
      {62, "Input past end of file CALLQS.IN"},
      {61, "See ERROR.DOC for this number  61"},
      {5, "See ERROR.DOC for this number  5"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorMessage(c.number, "CALLQS.IN"), c.want) << c.number;
}

// Only a dot after the last path separator starts an extension: in C:\BBS.D\PORT2 the dot belongs
// to the directory, so .BAD is added and nothing is cut.
TEST(QuarantineNameTest, BesideTheIncomingFile) {
  struct Case {
    std::string incoming;
    std::string want;
  } cases[] = {
      {"CALLQS.IN", "CALLQS.BAD"},
      {"NODE1.IN", "NODE1.BAD"},
      {"CALLQS", "CALLQS.BAD"},
      {".IN", ".BAD"},
      {"C:\\BBS\\PORT2.IN", "C:\\BBS\\PORT2.BAD"},
      {"C:\\BBS.D\\PORT2", "C:\\BBS.D\\PORT2.BAD"},
      {"/var/bbs/port2.in", "/var/bbs/port2.BAD"},
      // An incoming file that already ends in .BAD must not quarantine into itself.
      {"NODE1.BAD", "NODE1.BAD.BAD"},
      {"node1.bad", "node1.bad.BAD"},
  };
  for (const Case& c : cases) EXPECT_EQ(QuarantineName(c.incoming), c.want) << c.incoming;
}

TEST(EndOfMessageTest, ThroughTheEndLineAfterHeaderAndSubject) {
  struct Case {
    std::string content;
    size_t start;
    size_t want;
  } cases[] = {
      {"SP A < B C\r\nS\r\nx\r\n/EX\r\nSP A < D E\r\n", 0, 23},
      {"\r\nSP A < B C\nS\n/ex\nmore", 0, 19},
      {"SP A < B C\r\n/EX\r\ntext\r\n/EX\r\nnext", 0, 28},  // a subject of /EX is no end line
      {"SP A < B C\r\nS\r\nno end", 0, 21},
      {"SP A < B C\r\n", 0, 12},
      {"x\r\nSP A < B C\r\nS\r\n/EX\r\nSP A < D E\r\nS\r\n/EX\r\n", 23, 43},
      {"", 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(EndOfMessage(c.content, c.start), c.want) << c.content;
  // Blank lines are no message, and neither is a header with a single word after the "<". On false
  // the handler deletes the incoming file instead of keeping such a remainder.
  EXPECT_TRUE(HoldsMessage("\r\n\r\nSP A < B C\r\n"));
  EXPECT_FALSE(HoldsMessage("\r\n  \r\nSP A < B\r\n"));
  EXPECT_FALSE(HoldsMessage(""));
}

// The record is appended, so the older one must survive in front of it. The log note keeps its
// trailing space.
TEST(HandleExecutionErrorTest, RecordAndConsoleLines) {
  TestRun t;
  t.run.saved_cursor = {3, 25};
  t.run.last_file_name = "CALLQS.IN";
  t.run.msg.log_note = "N0CALL N1CALL ";
  t.dir.Write("ERROR.LOG", "older record\r\n");
  HandleExecutionError(t.run, 62);
  EXPECT_EQ(t.dir.Read("ERROR.LOG"),
            "older record\r\n" +
                CrLf({"*** Calldesk *** Execution error # 62", "Input past end of file CALLQS.IN",
                      "N0CALL N1CALL ", "Last file opened CALLQS.IN", kDashes}));
  // One beep and five lines.
  ASSERT_EQ(t.console.entries.size(), 6u);
  EXPECT_EQ(t.console.entries[0].kind, FakeConsole::Entry::kBeep);
  EXPECT_EQ(t.console.Lines(),
            (std::vector<std::string>{"", "*** Calldesk ***  Execution ERROR # 62",
                                      "Input past end of file CALLQS.IN",
                                      "Recorded in ERROR.LOG  see ERROR.DOC for added help",
                                      "Last file opened was CALLQS.IN"}));
  // saved_cursor was set to {3, 25}, which is column first, then row.
  ASSERT_EQ(t.console.placed.size(), 1u);
  EXPECT_EQ(t.console.placed[0].row, 25);
  EXPECT_EQ(t.console.placed[0].column, 3);
  EXPECT_EQ(t.run.last_file_name, "CALLQS.IN");  // ERROR.LOG does not become the last file
}

// Without a file name both "Last file opened" lines drop out, but the empty log note still takes a
// blank line in the record.
TEST(HandleExecutionErrorTest, NoLastFileNoLastFileLines) {
  TestRun t;
  HandleExecutionError(t.run, 5);
  EXPECT_EQ(t.dir.Read("ERROR.LOG"), CrLf({"*** Calldesk *** Execution error # 5",
                                           "See ERROR.DOC for this number  5", "", kDashes}));
  EXPECT_EQ(t.console.Lines().size(), 4u);
}

// Each step is caught on its own, so a failed append to ERROR.LOG must cost neither the console
// lines nor the cursor position.
TEST(HandleExecutionErrorTest, FailuresInsideTheHandlerDoNotStopIt) {
  TestRun t;
  std::filesystem::create_directory(t.dir.File("ERROR.LOG"));  // cannot be appended to
  t.run.last_file_name = "X";
  HandleExecutionError(t.run, 53);
  EXPECT_EQ(t.console.Lines().size(), 5u);
  EXPECT_EQ(t.console.placed.size(), 1u);
}

// A run of three messages whose reply file and incoming file the handler mends.
class MendTest : public ::testing::Test {
 protected:
  // Without incoming_file_set the handler would leave both files alone. The reply file starts with
  // text in it, so a cut back to the earlier length can be told from a removal.
  MendTest() {
    t_.run.incoming_file_set = true;
    t_.dir.Write("CALLQS.OUT", "earlier\r\n");
    t_.OpenIncoming(kIncoming);
  }
  // Takes in the next message and consumes it, appending a whole reply.
  void Answer() {
    // Reading up to the end line moves the reader's offset just past the message. With
    // message_open cleared afterwards, the handler keeps what lies beyond that offset.
    ASSERT_TRUE(TakeInMessage(t_.run));
    while (!IsEndLine(t_.run.msg.body_line)) t_.run.msg.body_line = ReadIncomingLine(t_.run);
    t_.fs.Append("CALLQS.OUT", "SP " + t_.run.msg.sender + " < CALLQS\r\n/EX\r\n");
    t_.run.message_open = false;
  }

  static constexpr char kOne[] = "SP CALLQS < N0CALL $1\r\nN1CALL\r\n/EX\r\n";
  // The blank line in front counts as part of this message, so it must move with it into the
  // quarantine file or stay with it in the incoming file.
  static constexpr char kTwo[] = "\r\nSP CALLQS < N2CALL $2\r\nN3CALL\r\ntext\r\n/EX\r\n";
  static constexpr char kThree[] = "SP CALLQS < N4CALL $3\r\nN5CALL\r\n/EX\r\n";
  const std::string kIncoming = std::string(kOne) + kTwo + kThree;
  TestRun t_;
};

// Message two is open and at fault: its half reply is cut off, its bytes go to the quarantine file
// and only message three stays.
TEST_F(MendTest, FailingMessageIsQuarantinedAndTheRestKept) {
  Answer();
  const std::string reply_after_one = t_.dir.Read("CALLQS.OUT");
  ASSERT_TRUE(TakeInMessage(t_.run));
  t_.fs.Append("CALLQS.OUT", "SP N2CALL < CALLQS\r\nhalf a re");
  HandleExecutionError(t_.run, 61);
  EXPECT_EQ(t_.dir.Read("CALLQS.OUT"), reply_after_one);
  EXPECT_EQ(t_.dir.Read("CALLQS.BAD"), kTwo);
  EXPECT_EQ(t_.dir.Read("CALLQS.IN"), kThree);
  EXPECT_EQ(t_.run.incoming, nullptr);  // closed
}

// Nothing is left after the third message, so the incoming file is deleted rather than rewritten
// empty. The quarantine file is appended to, not replaced.
TEST_F(MendTest, LastMessageFailingLeavesNoIncomingFile) {
  Answer();
  Answer();
  t_.dir.Write("CALLQS.BAD", "quarantined before\r\n");
  ASSERT_TRUE(TakeInMessage(t_.run));
  HandleExecutionError(t_.run, 57);
  EXPECT_EQ(t_.dir.Read("CALLQS.BAD"), std::string("quarantined before\r\n") + kThree);
  EXPECT_FALSE(t_.dir.Exists("CALLQS.IN"));
}

// No message is open here, so none can be at fault: nothing is quarantined and the reply file is
// not cut.
TEST_F(MendTest, ErrorBetweenMessagesKeepsTheUnansweredOnes) {
  Answer();
  const std::string reply = t_.dir.Read("CALLQS.OUT");
  HandleExecutionError(t_.run, 76);  // e.g. the run log entry of the next one
  EXPECT_EQ(t_.dir.Read("CALLQS.OUT"), reply);
  EXPECT_FALSE(t_.dir.Exists("CALLQS.BAD"));
  EXPECT_EQ(t_.dir.Read("CALLQS.IN"), std::string(kTwo) + kThree);
}

// With the reader already closed, the handler takes the consumed offset as UINT64_MAX and limits
// it to the file's size, so everything counts as answered.
TEST_F(MendTest, ErrorAfterTheLoopDeletesTheIncomingFile) {
  Answer();
  Answer();
  Answer();
  t_.run.incoming.reset();
  HandleExecutionError(t_.run, 70);
  EXPECT_FALSE(t_.dir.Exists("CALLQS.IN"));
  EXPECT_FALSE(t_.dir.Exists("CALLQS.BAD"));
}

// message_taken_in is still unset, so the mending is skipped as a whole.
TEST_F(MendTest, ErrorBeforeTheFirstMessageLeavesTheIncomingFile) {
  HandleExecutionError(t_.run, 76);
  EXPECT_EQ(t_.dir.Read("CALLQS.IN"), kIncoming);
  EXPECT_EQ(t_.dir.Read("CALLQS.OUT"), "earlier\r\n");
  EXPECT_FALSE(t_.dir.Exists("CALLQS.BAD"));
}

// Taking the message out of the incoming file now would lose it, so the file must stay complete.
TEST_F(MendTest, QuarantineThatCannotBeWrittenLeavesTheIncomingFile) {
  std::filesystem::create_directory(t_.dir.File("CALLQS.BAD"));
  ASSERT_TRUE(TakeInMessage(t_.run));
  HandleExecutionError(t_.run, 62);
  EXPECT_EQ(t_.dir.Read("CALLQS.IN"), kIncoming);
}

// Same state as in the quarantine test, but output_failed clears the message of fault: the reply
// is still cut back, while message two stays at the head of the incoming file.
TEST_F(MendTest, AFailedWriteKeepsTheMessageForTheNextRun) {
  Answer();
  const std::string reply_after_one = t_.dir.Read("CALLQS.OUT");
  ASSERT_TRUE(TakeInMessage(t_.run));
  t_.fs.Append("CALLQS.OUT", "SP N2CALL < CALLQS\r\nhalf a re");
  HandleExecutionError(t_.run, 61, /*output_failed=*/true);
  EXPECT_EQ(t_.dir.Read("CALLQS.OUT"), reply_after_one);
  EXPECT_FALSE(t_.dir.Exists("CALLQS.BAD"));
  EXPECT_EQ(t_.dir.Read("CALLQS.IN"), std::string(kTwo) + kThree);
}

// There is no earlier length to cut back to, so the half-written file is deleted instead of being
// left empty.
TEST_F(MendTest, AReplyFileThatDidNotExistBeforeTheMessageIsRemoved) {
  std::filesystem::remove(t_.dir.File("CALLQS.OUT"));
  ASSERT_TRUE(TakeInMessage(t_.run));
  t_.fs.Append("CALLQS.OUT", "SP N0CALL < CALLQS\r\nhalf");
  HandleExecutionError(t_.run, 75);
  EXPECT_FALSE(t_.dir.Exists("CALLQS.OUT"));
  EXPECT_EQ(t_.dir.Read("CALLQS.BAD"), kOne);
}

// The log note is set to show that it stays out of this record, which holds only the reason and
// where the messages were kept.
TEST_F(MendTest, ALostServiceKeepsTheMessageAndSaysWhatHappened) {
  Answer();
  const std::string reply_after_one = t_.dir.Read("CALLQS.OUT");
  ASSERT_TRUE(TakeInMessage(t_.run));
  t_.run.msg.log_note = "N3CALL ";
  t_.fs.Append("CALLQS.OUT", "SP N2CALL < CALLQS\r\nhalf a re");
  HandleServiceLost(t_.run, "connection lost");
  EXPECT_EQ(t_.dir.Read("CALLQS.OUT"), reply_after_one);
  EXPECT_FALSE(t_.dir.Exists("CALLQS.BAD"));
  EXPECT_EQ(t_.dir.Read("CALLQS.IN"), std::string(kTwo) + kThree);
  const std::string why = "The database service did not answer a call: connection lost";
  const std::string kept =
      "Unanswered messages kept in CALLQS.IN; run Calldesk again when the service is back";
  EXPECT_EQ(t_.dir.Read("ERROR.LOG"),
            CrLf({"*** Calldesk *** SAMAPI stopped answering", why, kept, kDashes}));
  EXPECT_EQ(t_.console.Lines(),
            (std::vector<std::string>{"", "*** Calldesk ***  SAMAPI stopped answering", why, kept,
                                      "Recorded in ERROR.LOG  see ERROR.DOC for added help"}));
}

// Each control byte becomes one question mark, the high byte 0x9b as well as the escape, and the
// printable rest of the sequence stays.
TEST(HandleExecutionErrorTest, AUsersTextReachesConsoleAndLogWithoutControlBytes) {
  TestRun t;
  t.run.last_file_name = "ZI.\x1b[";  // a zip index named after a subject
  t.run.msg.log_note = "N0CALL \x1b[2J\x9b ";
  HandleExecutionError(t.run, 62);
  EXPECT_EQ(t.dir.Read("ERROR.LOG"),
            CrLf({"*** Calldesk *** Execution error # 62", "Input past end of file ZI.?[",
                  "N0CALL ?[2J? ", "Last file opened ZI.?[", kDashes}));
  EXPECT_EQ(t.console.Lines().back(), "Last file opened was ZI.?[");
}

// The content ends where the subject should come, so the error is thrown while the message is
// being taken in. The message must already count as taken in and open by then, or the handler
// would not quarantine it.
TEST_F(MendTest, FirstMessageEndingAfterItsHeader) {
  t_.OpenIncoming("SP CALLQS < N0CALL $1\r\n");
  try {
    TakeInMessage(t_.run);
    FAIL();
  } catch (const ExecutionError& e) {
    HandleExecutionError(t_.run, e.number());
  }
  EXPECT_EQ(t_.dir.Read("CALLQS.BAD"), "SP CALLQS < N0CALL $1\r\n");
  EXPECT_FALSE(t_.dir.Exists("CALLQS.IN"));
  EXPECT_EQ(t_.dir.Read("CALLQS.OUT"), "earlier\r\n");
}

}  // namespace
}  // namespace calldesk
