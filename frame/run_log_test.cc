/*
 * Runs the run log functions on a TestRun, which supplies a scratch directory, a recording console
 * and a settable clock, and compares the resulting file text and console entries exactly. The
 * functions find the log through run_log_name in the run, so tests that do not start with
 * CreateRunLog set that name themselves. Expected dates come from the clock's starting time,
 * 12-24-2026 15:31:07. Several tests also check last_file_name, which the log functions set as
 * they turn to the log.
 */
#include "frame/run_log.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "tests/test_support.h"

namespace calldesk {
namespace {

using calldesk::testing::CrLf;
using calldesk::testing::FakeConsole;
using calldesk::testing::TestRun;

// Spelled out again because the separator in run_log.cc is local to that file; a change of its
// length must be made in both places.
const std::string kDashes(66, '-');

// Month, hour, minute and second have one digit here, so a lost leading zero would show.
TEST(LogDateTest, Formats) {
  DateTime t{1994, 5, 12, 9, 3, 7};
  EXPECT_EQ(LogDate(t), "05-12-1994");
  EXPECT_EQ(LogTime(t), "09:03:07");
}

TEST(CreateRunLogTest, WritesTheHeaderOnce) {
  TestRun t;
  t.run.settings.host_bbs = "N0BBS";
  CreateRunLog(t.run);
  EXPECT_EQ(t.run.run_log_name, "CALLDESK.LOG");
  EXPECT_EQ(t.run.last_file_name, "CALLDESK.LOG");
  const std::string header = CrLf({"SP N0BBS < CALLQS", "CALLDESK log >12-24-2026 15:31:07", ""});
  EXPECT_EQ(t.dir.Read("CALLDESK.LOG"), header);
  EXPECT_EQ(header.size(), 56u);  // 5-character host and CALLQS: under 60 bytes
  // The clock moves on before the second call, so a header written anew would differ from the
  // first, and an appended one would lengthen the file.
  t.clock.now.second = 9;
  CreateRunLog(t.run);
  EXPECT_EQ(t.dir.Read("CALLDESK.LOG"), header);
}

TEST(CreateRunLogTest, ExistingLogIsNotTouched) {
  TestRun t;
  // The file is stored in lower case while CreateRunLog asks for CALLDESK.LOG; a header appended
  // to it would change the text.
  t.dir.Write("calldesk.log", "whatever");
  CreateRunLog(t.run);
  EXPECT_EQ(t.dir.Read("calldesk.log"), "whatever");
}

TEST(CreateRunLogTest, LiesInTheDataPath) {
  TestRun t;
  // This file is written only so that the directory bbs/data exists; the data path below then
  // names it in capitals.
  t.dir.Write("bbs/data/keep", "");
  t.run.settings.data_path = t.dir.path() + "/BBS/DATA/";
  CreateRunLog(t.run);
  EXPECT_EQ(t.run.run_log_name, t.dir.path() + "/BBS/DATA/CALLDESK.LOG");
  EXPECT_TRUE(t.dir.Exists("bbs/data/CALLDESK.LOG"));
}

TEST(CreateRunLogTest, MissingDirectoryIsError76) {
  TestRun t;
  t.run.settings.data_path = t.dir.path() + "/NOSUCH/";
  try {
    CreateRunLog(t.run);
    FAIL();
  } catch (const ExecutionError& e) {
    EXPECT_EQ(e.number(), kErrPathNotFound);
    // The name is set before the file is touched, so it already points at the log when the append
    // raises.
    EXPECT_EQ(t.run.last_file_name, t.dir.path() + "/NOSUCH/CALLDESK.LOG");
  }
}

// One message and the entry expected for it. The first element of lines must be the From line,
// because the test also builds the expected console line from it.
struct EntryCase {
  std::string name;
  std::string sender;
  std::string subject;
  std::string status;
  std::string log_note;
  std::vector<std::string> lines;  // after the date line
};

class WriteRunLogEntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(WriteRunLogEntryTest, AppendsTheEntry) {
  const EntryCase& c = GetParam();
  TestRun t;
  t.run.run_log_name = "CALLDESK.LOG";
  // The earlier line shows that the entry is appended and does not replace the log.
  t.dir.Write("CALLDESK.LOG", "head\r\n");
  t.run.msg.sender = c.sender;
  t.run.msg.subject = c.subject;
  t.run.msg.status = c.status;
  t.run.msg.log_note = c.log_note;
  // The trailer text and the last file name start with other values than those expected
  // afterwards, so the checks below fail if the call leaves them alone.
  t.run.trailer_text = "rotating\r\n" + t.run.banner_line;
  t.run.last_file_name = "CALLQS.OUT";
  WriteRunLogEntry(t.run);
  std::vector<std::string> want = {"head", "12-24-2026 15:31:07"};
  want.insert(want.end(), c.lines.begin(), c.lines.end());
  want.push_back(kDashes);
  EXPECT_EQ(t.dir.Read("CALLDESK.LOG"), CrLf(want));
  EXPECT_EQ(t.run.msg.log_note, "");
  EXPECT_EQ(t.run.trailer_text, t.run.banner_line);
  EXPECT_EQ(t.run.last_file_name, "CALLDESK.LOG");
  ASSERT_EQ(t.console.Statuses().size(), 1u);
  std::string from = c.lines[0];
  // The From line gets 40 blanks and is then cut to 74 characters. "From > N0CALL ( Batch ) ( OK
  // )" has 30, so it is shown with all its padding, 70 in total.
  EXPECT_EQ(t.console.Statuses()[0], "SRV>:" + (from + std::string(40, ' ')).substr(0, 74));
}

// The log note going in is the search list: empty or one blank gives no Search line, while two
// blanks do. The long From line has 87 characters; the file keeps them all, but the console stops
// at 74, just after "N3". In the control byte case the literals are split after escapes such as
// \x1b, because a hex escape would otherwise swallow the following C and A as further digits.
INSTANTIATE_TEST_SUITE_P(
    Entries, WriteRunLogEntryTest,
    ::testing::Values(
        EntryCase{"Plain",
                  "N0CALL@N0BBSX.#NH.USA.NA",
                  "N1CALL",
                  "OK",
                  "",
                  {"From > N0CALL@N0BBSX.#NH.USA.NA ( N1CALL ) ( OK )"}},
        EntryCase{
            "EmptySubjectIsBatch", "N0CALL", "", "OK", "", {"From > N0CALL ( Batch ) ( OK )"}},
        EntryCase{"SearchList",
                  "N0CALL",
                  "",
                  "B",
                  "N0CALL N1CALL ",
                  {"From > N0CALL ( Batch ) ( B )", "Search N0CALL N1CALL "}},
        EntryCase{
            "OneBlankNoteNoSearch", "N0CALL", "", "OK", " ", {"From > N0CALL ( Batch ) ( OK )"}},
        EntryCase{"BlanksNoteSearchOfBlanks",
                  "N0CALL",
                  "",
                  "OK",
                  "  ",
                  {"From > N0CALL ( Batch ) ( OK )", "Search   "}},
        EntryCase{"NotRecognized",
                  "N0CALL",
                  "HELLO",
                  "Not recognized ",
                  "",
                  {"From > N0CALL ( HELLO ) ( Not recognized  )"}},
        EntryCase{"LongFromLineCutOnConsoleOnly",
                  "N0CALL@N0BBSX.#SOUTHERN-NEW-HAMPSHIRE.USA.NA",
                  "QTH N1CALL N2CALL N3CALL",
                  "OK",
                  "",
                  {"From > N0CALL@N0BBSX.#SOUTHERN-NEW-HAMPSHIRE.USA.NA ( QTH N1CALL N2CALL N3CALL "
                   ") ( OK )"}},
        // A message's text cannot drive the sysop's terminal: control bytes, DEL and
        // the 8-bit controls 80h to 9Fh (CSI is 9Bh) show as "?"; A0h and up stay.
        EntryCase{"ControlBytesAsQuestionMarks",
                  "N0\x1b" "CALL@\x9b" "2J",
                  "\x1b[2J\x80\x9f\x7f\r\x07\t\xa0\xe9\xff" "END",
                  "OK",
                  "N0\x1b" "CALL \x9b" "1A ",
                  {"From > N0?CALL@?2J ( ?[2J??????\xa0\xe9\xff" "END ) ( OK )",
                   "Search N0?CALL ?1A "}}),
    [](const auto& info) { return info.param.name; });

// The append itself creates the file, and only CreateRunLog writes a header. The sender and status
// are those TestRun starts with.
TEST(WriteRunLogEntryOtherTest, LogThatDisappearedIsCreatedWithoutHeader) {
  TestRun t;
  t.run.run_log_name = "CALLDESK.LOG";
  t.run.msg.subject = "X";
  WriteRunLogEntry(t.run);
  EXPECT_EQ(t.dir.Read("CALLDESK.LOG"),
            CrLf({"12-24-2026 15:31:07", "From > N0CALL ( X ) ( OK )", kDashes}));
}

// With six digits of free memory the lines come to 77 and 79 characters, padding included, so
// nothing is lost. Twelve digits make 83, and the last three blanks are cut.
TEST(StatusLinesTest, BegunAndEndedAreCutTo80) {
  TestRun t;
  t.run.env.free_memory = [] { return uint64_t{214528}; };
  ShowBegunLine(t.run);
  ShowEndedLine(t.run);
  t.run.env.free_memory = [] { return uint64_t{123456789012}; };
  ShowBegunLine(t.run);
  auto s = t.console.Statuses();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], "SRV>:Calldesk v1.0.0  processing begun, Mem = 214528" + std::string(25, ' '));
  EXPECT_EQ(s[1], "SRV>:Calldesk v1.0.0  processing ended, Mem = 214528" + std::string(27, ' '));
  EXPECT_EQ(s[2], std::string("SRV>:Calldesk v1.0.0  processing begun, Mem = 123456789012" +
                              std::string(25, ' '))
                      .substr(0, 80));
  EXPECT_EQ(s[2].size(), 80u);
}

TEST(MemoryCheckTest, EnoughMemoryGoesOn) {
  TestRun t;
  t.run.run_log_name = "CALLDESK.LOG";
  // Exactly the minimum is enough, and the check then returns before it touches the console or the
  // log.
  t.run.env.free_memory = [] { return uint64_t{10000}; };
  EXPECT_TRUE(MemoryCheck(t.run));
  EXPECT_TRUE(t.console.entries.empty());
  EXPECT_FALSE(t.dir.Exists("CALLDESK.LOG"));
}

TEST(MemoryCheckTest, LowMemoryWritesTheAbortEntry) {
  TestRun t;
  t.run.run_log_name = "CALLDESK.LOG";
  // The column comes first here, then the row, as the checks on the placed cursor show.
  t.run.saved_cursor = {7, 25};
  // One byte below the minimum.
  t.run.env.free_memory = [] { return uint64_t{9999}; };
  EXPECT_FALSE(MemoryCheck(t.run));
  const std::string abort =
      "*** Calldesk aborted, not enough memory available try re-booting system";
  EXPECT_EQ(t.dir.Read("CALLDESK.LOG"), CrLf({"12-24-2026 15:31:07", abort, kDashes}));
  // The order matters: beep, abort line, then the status line that comes with the log entry.
  // Cursor placements are recorded apart from these entries.
  ASSERT_EQ(t.console.entries.size(), 3u);
  EXPECT_EQ(t.console.entries[0].kind, FakeConsole::Entry::kBeep);
  EXPECT_EQ(t.console.entries[1].text, " Insufficient memory available, aborting ");
  EXPECT_EQ(t.console.entries[1].kind, FakeConsole::Entry::kLine);
  EXPECT_EQ(t.console.entries[2].text, "SRV>:" + abort + "   ");  // 74 characters
  ASSERT_EQ(t.console.placed.size(), 1u);
  EXPECT_EQ(t.console.placed[0].row, 25);
  EXPECT_EQ(t.console.placed[0].column, 7);
}

TEST(RemoveEmptyRunLogTest, DeletesBelowSixtyBytes) {
  // The limit itself is kept: 59 bytes go, 60 stay. The 56 is the length of a log holding just the
  // header in the test above, so such a log is removed.
  for (auto [size, kept] :
       {std::pair{0, false}, {56, false}, {59, false}, {60, true}, {200, true}}) {
    TestRun t;
    t.run.run_log_name = "CALLDESK.LOG";
    t.dir.Write("CALLDESK.LOG", std::string(static_cast<size_t>(size), 'x'));
    RemoveEmptyRunLog(t.run);
    EXPECT_EQ(t.dir.Exists("CALLDESK.LOG"), kept) << size;
    EXPECT_EQ(t.run.last_file_name, "CALLDESK.LOG");
  }
  // Without a log the function returns before it sets the last file name, which therefore stays
  // empty.
  TestRun none;
  none.run.run_log_name = "CALLDESK.LOG";
  RemoveEmptyRunLog(none.run);  // nothing there: nothing to do
  EXPECT_EQ(none.run.last_file_name, "");
}

}  // namespace
}  // namespace calldesk
