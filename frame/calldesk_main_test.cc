/*
 * Pins down how a command line is classified and turned into file names, and what a whole run
 * leaves behind. The first tests call the two parsing functions on tables of inputs. The rest
 * share a fixture that writes files into a scratch directory, adjusts its environment, starts a
 * run and then checks the exit status, the console entries and the files. Because a failed run
 * also returns 0, the status alone proves little, and the tests lean on which files survive and
 * what was shown.
 */
#include "frame/calldesk_main.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "platform/multiplex.h"
#include "tests/e2e_support.h"
#include "tests/fake_sam.h"
#include "tests/test_support.h"

namespace calldesk {
namespace {

using calldesk::testing::CrLf;
using calldesk::testing::FakeSam;
using calldesk::testing::TestRun;

// Only the first "/" counts: the text before it and the one character after it are dropped, and
// the rest is upper-cased. So "-x /Pnode1/Q" loses "-x /P" and gives NODE1/Q. The dropped
// character may be anything, even a second "/", and a lone "/P" leaves an empty base name.
TEST(NameExchangeFilesTest, FromTheCommandLine) {
  struct Case {
    std::string command_line;
    std::string reply;
    std::string incoming;
  } cases[] = {
      {"", "CALLQS.OUT", "CALLQS.IN"},
      {"anything else", "CALLQS.OUT", "CALLQS.IN"},
      {"/PNODE1", "NODE1.OUT", "NODE1.IN"},
      {"   /pnode1", "NODE1.OUT", "NODE1.IN"},
      {"/PNODE1  ", "NODE1  .OUT", "NODE1  .IN"},  // trailing blanks stay
      {"-x /Pnode1/Q", "NODE1/Q.OUT", "NODE1/Q.IN"},
      {"/Pc:\\bbs\\port2", "C:\\BBS\\PORT2.OUT", "C:\\BBS\\PORT2.IN"},
      {"/P", ".OUT", ".IN"},
      {"//N", "N.OUT", "N.IN"},
  };
  for (const Case& c : cases) {
    calldesk::Run run;
    NameExchangeFiles(run, c.command_line);
    EXPECT_EQ(run.reply_file, c.reply) << c.command_line;
    EXPECT_EQ(run.incoming_file, c.incoming) << c.command_line;
  }
}

// Blanks around an option are ignored, but case is not, and two options together are refused. A
// "/" anywhere outranks a leading "-", so "--help /XNODE1" is still a run.
TEST(ClassifyCommandLineTest, OptionsAreWholeCommandLinesAndTheBbsFormsRun) {
  struct Case {
    const char* line;
    CommandLineKind kind;
  };
  const Case cases[] = {
      {"--help", CommandLineKind::kHelp},
      {"-h", CommandLineKind::kHelp},
      {"  --help ", CommandLineKind::kHelp},
      {"--version", CommandLineKind::kVersion},
      {"--check", CommandLineKind::kCheck},
      {"--bogus", CommandLineKind::kRefused},
      {"-", CommandLineKind::kRefused},
      {"   -v", CommandLineKind::kRefused},
      {"--version --check", CommandLineKind::kRefused},
      {"-H", CommandLineKind::kRefused},
      {"--HELP", CommandLineKind::kRefused},
      {"", CommandLineKind::kRun},
      {"   ", CommandLineKind::kRun},
      {"/XNODE1", CommandLineKind::kRun},
      {"-/XNODE1", CommandLineKind::kRun},  // a "/": read as the BBS's names
      {"--help /XNODE1", CommandLineKind::kRun},
      {"NODE1", CommandLineKind::kRun},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ClassifyCommandLine(c.line), c.kind) << "'" << c.line << "'";
}

TEST(NameExchangeFilesTest, SlashAtTheEndIsError5) {
  for (std::string cmd : {"/", "NODE1/", "  /"}) {
    calldesk::Run run;
    try {
      NameExchangeFiles(run, cmd);
      // Without this, a call that raises nothing would let the test pass.
      ADD_FAILURE() << cmd;
    } catch (const ExecutionError& e) {
      EXPECT_EQ(e.number(), kErrInvalidArgument);
    }
  }
}

const char kConfig[] = "N0BBSX\r\nCALLQS\r\n \r\nNO\r\nS\r\n2000\r\n5000\r\n";
// One whole message: header line, subject line, body and end line.
const char kMessage[] = "SP CALLQS < N0CALL $1\r\nN1CALL\r\nhello\r\n/EX\r\n";

// RunCalldesk on a scratch directory with an in-process SAMAPI.
class RunCalldeskTest : public ::testing::Test {
 protected:
  RunCalldeskTest() {
    // A copy, so a test can change env_ before Start without altering t_.run.
    env_ = t_.run.env;
    // Keeps the id the run asked for and hands out the in-process service instead of a real one.
    env_.open_multiplex = [this](int id) {
      opened_id_ = id;
      return sam_.NewMultiplex();
    };
    t_.dir.Write("CALLDESK.CFG", kConfig);
  }
  int Start(const std::string& cmd = "") { return RunCalldesk(cmd, env_); }

  TestRun t_;
  FakeSam sam_;
  Env env_;
  int opened_id_ = 0;
};

TEST_F(RunCalldeskTest, QuietEndWithoutIncomingFile) {
  EXPECT_EQ(Start(), 0);
  EXPECT_TRUE(t_.console.entries.empty());
  EXPECT_TRUE(sam_.calls.empty());
  EXPECT_FALSE(t_.dir.Exists("CALLDESK.LOG"));
}

TEST_F(RunCalldeskTest, IncomingFileWithoutExtension) {
  t_.dir.Write("CALLQS", kMessage);
  EXPECT_EQ(Start(), 0);
  EXPECT_FALSE(t_.dir.Exists("CALLQS"));
  EXPECT_TRUE(t_.dir.Exists("CALLDESK.LOG"));
}

TEST_F(RunCalldeskTest, SamapiNotInstalled) {
  t_.dir.Write("CALLQS.IN", kMessage);
  sam_.answering = false;
  EXPECT_EQ(Start(), 0);
  ASSERT_EQ(t_.console.entries.size(), 2u);
  EXPECT_EQ(t_.console.entries[0].kind, testing::FakeConsole::Entry::kBeep);
  EXPECT_EQ(t_.console.entries[1].text, "*** Samapi not installed");
  EXPECT_EQ(t_.dir.Read("CALLQS.IN"), kMessage);
  EXPECT_FALSE(t_.dir.Exists("CALLDESK.LOG"));
  EXPECT_FALSE(t_.dir.Exists("ERROR.LOG"));
}

// The cause comes after the run's own line, which stays as it is.
TEST_F(RunCalldeskTest, SamapiNotInstalledIsFollowedByItsCause) {
  t_.dir.Write("CALLQS.IN", kMessage);
  // Replaces the fixture's fake with a real socket client, so that the cause comes from an actual
  // failed connection.
  env_.open_multiplex = [](int) {
    return NewSocketMultiplex(testing::UniqueSamapiId());  // nobody serves it
  };
  std::vector<std::string> causes;
  size_t console_lines_then = 0;
  env_.report_cause = [&](const std::string& cause) {
    causes.push_back(cause);
    // Counts the console entries at the moment of the report; 2 means that the beep and the run's
    // own line were already out.
    console_lines_then = t_.console.entries.size();
  };
  EXPECT_EQ(Start(), 0);
  ASSERT_EQ(t_.console.entries.size(), 2u);
  EXPECT_EQ(t_.console.entries[1].text, "*** Samapi not installed");
  ASSERT_EQ(causes.size(), 1u);
  EXPECT_EQ(console_lines_then, 2u);
  EXPECT_EQ(causes[0].rfind("no service listens on @samapi.", 0), 0u) << causes[0];
  EXPECT_EQ(t_.dir.Read("CALLQS.IN"), kMessage);
}

TEST_F(RunCalldeskTest, MultiplexIdFromTheEnvironment) {
  t_.dir.Write("CALLQS.IN", "");
  env_.samapi_env = "1000";
  // The opener receives the full 1000, while the fake is given only the low byte: 1000 - 3 * 256 =
  // 232.
  sam_.id = 1000 & 0xFF;
  EXPECT_EQ(Start(), 0);
  EXPECT_EQ(opened_id_, 1000);
  EXPECT_FALSE(t_.dir.Exists("CALLQS.IN"));  // SAMAPI found, run completed
}

TEST_F(RunCalldeskTest, SetupFileMessage) {
  t_.dir.Write("CALLQS.IN", kMessage);
  // Cuts the setup file down to its first two lines, which makes it unusable.
  t_.dir.Write("CALLDESK.CFG", "N0BBSX\r\nCALLQS\r\n");
  t_.console.cursor = {4, 10};
  EXPECT_EQ(Start(), 0);
  ASSERT_EQ(t_.console.entries.size(), 2u);
  EXPECT_EQ(t_.console.entries[1].text,
            "*** Calldesk ERROR *** Bad or missing setup file, have you edited CALLDESK.CFG ? ");
  EXPECT_TRUE(t_.console.placed.empty());  // the cursor is not put back
  EXPECT_EQ(t_.dir.Read("CALLQS.IN"), kMessage);
}

TEST_F(RunCalldeskTest, MemoryAbortKeepsTheIncomingFile) {
  t_.dir.Write("CALLQS.IN", kMessage);
  env_.free_memory = [] { return uint64_t{5000}; };
  t_.console.cursor = {1, 24};
  EXPECT_EQ(Start(), 0);
  EXPECT_EQ(t_.dir.Read("CALLQS.IN"), kMessage);
  std::string log = t_.dir.Read("CALLDESK.LOG");
  EXPECT_NE(
      log.find("\r\n*** Calldesk aborted, not enough memory available try re-booting system\r\n"),
      std::string::npos);
  // No entry for the message may appear, since it was not answered and stays in the incoming file.
  EXPECT_EQ(log.find("From >"), std::string::npos);
  EXPECT_FALSE(t_.dir.Exists("CALLQS.OUT"));
  ASSERT_FALSE(t_.console.placed.empty());
  EXPECT_EQ(t_.console.placed.back().row, 25);
}

TEST_F(RunCalldeskTest, EmptyIncomingFile) {
  t_.dir.Write("CALLQS.IN", "");
  t_.console.cursor = {9, 24};
  EXPECT_EQ(Start(), 0);
  auto s = t_.console.Statuses();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_NE(s[0].find(" processing begun, Mem = 1073741824"), std::string::npos);
  EXPECT_NE(s[1].find(" processing ended, Mem ="), std::string::npos);
  EXPECT_FALSE(t_.dir.Exists("CALLQS.IN"));
  EXPECT_FALSE(t_.dir.Exists("CALLDESK.LOG"));  // header only, under 60 bytes
  ASSERT_EQ(t_.console.placed.size(), 2u);
  EXPECT_EQ(t_.console.placed[0].row, 25);  // row 24 at start comes back as 25
  EXPECT_EQ(t_.console.placed[0].column, 9);
}

TEST_F(RunCalldeskTest, MessagesAreLoggedInOrder) {
  // Three header forms: a lower-case subject is logged in capitals, an empty subject is logged as
  // "Batch", and the "@:" address on an R: line is appended to the sender.
  t_.dir.Write("CALLQS.IN",
               CrLf({"SP CALLQS < N0CALL $1", "n1call", "/EX", "", "SP CALLQS < N2CALL $2", "",
                     "/EX", "SP CALLQS < N3CALL $3", "I", "R:1 @:N3BBS.#NH", "", "/EX"}));
  EXPECT_EQ(Start("/PCALLQS"), 0);
  std::string log = t_.dir.Read("CALLDESK.LOG");
  size_t a = log.find("From > N0CALL ( N1CALL ) (");
  size_t b = log.find("From > N2CALL ( Batch ) (");
  // These checks must precede the comparisons: npos is the largest size_t, so a missing last entry
  // would otherwise pass as coming after the others.
  size_t c = log.find("From > N3CALL@N3BBS.#NH ( I ) (");
  ASSERT_NE(a, std::string::npos) << log;
  ASSERT_NE(b, std::string::npos) << log;
  ASSERT_NE(c, std::string::npos) << log;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_FALSE(t_.dir.Exists("CALLQS.IN"));
}

TEST_F(RunCalldeskTest, CommandLineEndingInSlash) {
  t_.dir.Write("CALLQS.IN", kMessage);
  EXPECT_EQ(Start("/"), 0);
  // The blank third line is the empty log note. No "Last file opened" line follows because no file
  // name had been recorded when the error was raised.
  EXPECT_EQ(t_.dir.Read("ERROR.LOG"),
            CrLf({"*** Calldesk *** Execution error # 5", "See ERROR.DOC for this number  5", "",
                  std::string(66, '-')}));
  // The error comes before any message is taken in, so the handler leaves the incoming file alone
  // and quarantines nothing.
  EXPECT_EQ(t_.dir.Read("CALLQS.IN"), kMessage);
}

}  // namespace
}  // namespace calldesk
