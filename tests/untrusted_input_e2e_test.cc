// What reaches a Calldesk run from outside it, end to end with the real `calldesk`:
// a process of another user that holds the service's socket name, and message text
// that would drive the sysop's terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e_support.h"
#include "tests/reply_checks.h"
#include "tests/squatter.h"
#include "tests/test_support.h"
#include "tests/uls_files.h"

namespace calldesk::testing {
namespace {

using ::testing::HasSubstr;

const std::string kConfig = CrLf({"N0BBSX", "CALLQS", " ", "NO", " ", "2000", "5000"});

// The lines of a console that is not a terminal: each ends in LF.
std::vector<std::string> ConsoleLines(const std::string& out) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t lf; (lf = out.find('\n', at)) != std::string::npos; at = lf + 1)
    lines.push_back(out.substr(at, lf - at));
  if (at < out.size()) lines.push_back(out.substr(at));
  return lines;
}

class UntrustedInputE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("bbs/CALLDESK.CFG", kConfig);
    dir_.Write("bbs/CALLQS.IN", kMessage);
  }

  ProcessResult Calldesk(int id, std::vector<std::string> env = {}) {
    env.push_back("SAMAPI=" + std::to_string(id));
    ProcessResult r = RunProcess({Binary("calldesk")}, dir_.File("bbs"), env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  static constexpr char kMessage[] = "SP CALLQS @ N0BBSX < N0CALL $1\r\nK1ABC\r\nhello\r\n/EX\r\n";
  ScopedTempDir dir_;
};

// Root's run finds another user's process on the service's name: it sends that
// process nothing, ends as when no service runs and keeps the batch for a later run.
// Once SAMAPI_USER names that user as the service's account, the same process is
// believed and gets the presence call.
TEST_F(UntrustedInputE2eTest, ProcessOfAnotherUserOnTheServiceNameGetsNoCall) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    std::vector<std::string> env;
    bool reached;
  } cases[] = {{{}, false}, {{"SAMAPI_USER=calldesk"}, false}, {{"SAMAPI_USER=nobody"}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.empty() ? "SAMAPI_USER unset" : c.env[0]);
    const int id = UniqueSamapiId();
    Squatter squatter(id, 65534);
    ASSERT_TRUE(squatter.listening());
    ProcessResult r = Calldesk(id, c.env);
    squatter.Stop();
    EXPECT_EQ(r.out, "\a*** Samapi not installed\n");
    EXPECT_EQ(squatter.bytes() > 0, c.reached) << squatter.bytes() << " bytes";
    EXPECT_EQ(dir_.Read("bbs/CALLQS.IN"), kMessage);
    EXPECT_FALSE(dir_.Exists("bbs/CALLQS.OUT"));
    EXPECT_FALSE(dir_.Exists("bbs/CALLDESK.LOG"));
    EXPECT_FALSE(dir_.Exists("bbs/ERROR.LOG"));
  }
}

// A subject and a sender holding ESC [ 2 J, DEL and the 8-bit controls 80h to 9Fh
// (9Bh is CSI) reach the console and CALLDESK.LOG with "?" in their place.
TEST_F(UntrustedInputE2eTest, ControlBytesOfAMessageShowAsQuestionMarks) {
  WriteUlsFiles(dir_, "uls",
                {{.usi = "3400001", .call = "K1ABC", .first = "MARY", .last = "JONES",
                  .street = "5 ELM ST", .city = "KEENE", .state = "NH", .zip = "03431",
                  .operator_class = "G"}});
  RunSamdb({"import", "--no-cty", "--no-grid",
            "--uls", dir_.File("uls"), "--db", dir_.File("sam.db"), "--zip-dir",
            dir_.File("bbs"), "--edition", "Dec 2026 "},
           dir_.path());
  const std::string message = "SP CALLQS @ N0BBSX < N0\x1b" "CALL\x9b $1\r\n"
                              "K1ABC \x1b[2J\x7f\x80\x9b" "1;31m\x9f\a\r\n"
                              "hello\r\n/EX\r\n";
  dir_.Write("bbs/CALLQS.IN", message);
  const int id = UniqueSamapiId();
  SamapidProcess samapid(dir_.File("sam.db"), id);
  ASSERT_TRUE(samapid.WaitReady()) << samapid.Stderr();
  ProcessResult r = Calldesk(id);

  // The subject is taken in upper case.
  const std::string from = "From > N0?CALL? ( K1ABC ?[2J???1;31M?? ) ( OK )";
  std::vector<std::string> console = ConsoleLines(r.out);
  EXPECT_THAT(console, ::testing::Contains(HasSubstr("SRV>:" + from))) << r.out;
  for (const std::string& line : console) EXPECT_FALSE(HoldsTerminalControls(line)) << line;
  std::string log = dir_.Read("bbs/CALLDESK.LOG");
  EXPECT_THAT(log, HasSubstr("\r\n" + from + "\r\n"));
  EXPECT_EQ(ReplyStructureProblem(log), "");
  EXPECT_THAT(dir_.Read("bbs/CALLQS.OUT"), HasSubstr("Name     = MARY JONES \r\n"));
}

}  // namespace
}  // namespace calldesk::testing
