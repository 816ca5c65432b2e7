// calldesk-fbb as FBB runs it, without FBB: the real binary in a scratch tree laid out
// like FBB's (data/, mail/, sdir/ with the settings file), a real calldesk run in
// process, and a real samapid on a database that samdb builds from our own licence
// lines. The run under a real xfbbd is scripts/run_fbb_e2e.sh (CTest fbb_e2e).
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>

#include "fbb/wp_sys.h"
#include "tests/e2e_support.h"
#include "tests/test_support.h"

namespace calldesk::fbb {
namespace {

using calldesk::testing::Binary;
using calldesk::testing::ProcessResult;
using calldesk::testing::RunProcess;
using calldesk::testing::RunSamdb;
using calldesk::testing::SamapidProcess;
using calldesk::testing::ScopedTempDir;
using calldesk::testing::UniqueSamapiId;
namespace fs = std::filesystem;

// What xfbbd hands its server for a message to CALLQS from N1ABC asking for N0CALL.
constexpr char kFbbServerFile[] =
    "SP CALLQS < N1ABC\n"
    "N0CALL\n"
    "R:261224/0200Z @:N1BBS.#TEST.USA.NOAM [Test]\r\n"
    "please\r\n"
    "\n"
    "/EX\n";

class CalldeskFbbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"uls", "work", "data", "mail", "sdir", "conf"})
      fs::create_directories(dir_.File(d));
    // One licence: N0CALL, General class, in Springfield IL.
    dir_.Write("uls/EN.dat",
               "EN|3300001|||N0CALL|L|L00300001|SAMPLE, JOHN Q|JOHN|Q|SAMPLE|||||12 OAK ST|"
               "SPRINGFIELD|IL|62701|||000|0003300001|I||||||\n");
    dir_.Write("uls/HD.dat", "HD|3300001|0006400001||N0CALL|A|HA|06/01/2019|06/01/2029" +
                                 std::string(34, '|') + "06/01/2019|06/01/2019" +
                                 std::string(15, '|') + "\n");
    dir_.Write("uls/AM.dat", "AM|3300001|||N0CALL|G|D|5||||||||||\n");
    RunSamdb({"import", "--uls", dir_.File("uls"), "--db", dir_.File("sam.db"), "--zip-dir",
              dir_.File("work") + "/"},
             dir_.path());

    // FBB's White Pages know N0CALL's home BBS.
    WpRecord wp;
    wp.callsign = "N0CALL";
    wp.name = "John";
    wp.active_home_bbs = wp.temp_home_bbs = "N0CBBS.#TEST.USA.NOAM";
    wp.active_date = wp.temp_date = 1796083200;
    dir_.Write("data/wp.sys", EncodeWpRecord(wp));
    RunSamdb({"wp-from-fbb", dir_.File("data/wp.sys"), "--to", dir_.File("work/WP")},
             dir_.path());

    dir_.Write("work/CALLDESK.CFG", "N0BBS\r\nCALLQS\r\nNONE\r\nWP\\\r\nN\r\n2000\r\n5000\r\n");
    dir_.Write("conf/fbb.conf", "callsign = N0BBS.#TEST.USA.NOAM\nimport = " +
                                    dir_.File("mail/mail.in") + "\nsdir = " +
                                    dir_.File("sdir") + "\n");
    id_ = UniqueSamapiId();
    dir_.Write("sdir/calldesk-fbb.conf",
               "work_dir = " + dir_.File("work") + "\nsamapi = " + std::to_string(id_) + "\n");
    StartSamapid();
  }

  void StartSamapid() {
    samapid_ = std::make_unique<SamapidProcess>(dir_.File("sam.db"), id_);
    ASSERT_TRUE(samapid_->WaitReady()) << samapid_->Stderr();
  }

  // Runs calldesk-fbb as FBB does: in sdir, with FBBCONF set and no SAMAPI.
  ProcessResult Serve(const std::string& file) {
    std::vector<std::string> argv = {Binary("calldesk-fbb")};
    if (!file.empty()) argv.push_back(file);
    unsetenv("SAMAPI");
    return RunProcess(argv, dir_.File("sdir"), {"FBBCONF=" + dir_.File("conf/fbb.conf")});
  }

  std::string Offer() {
    dir_.Write("data/l_serv01.in", kFbbServerFile);
    return dir_.File("data/l_serv01.in");
  }

  ScopedTempDir dir_;
  int id_ = 0;
  std::unique_ptr<SamapidProcess> samapid_;
};

TEST_F(CalldeskFbbTest, TheReplyReachesFbbsImportFile) {
  ProcessResult r = Serve(Offer());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(dir_.Exists("data/l_serv01.in"));
  ASSERT_TRUE(dir_.Exists("mail/mail.in")) << r.out;
  std::string import = dir_.Read("mail/mail.in");
  EXPECT_EQ(import.rfind("SP N1ABC@N1BBS.#TEST.USA.NOAM < CALLQS\r\nAccepted > QTH N0CALL\r\n", 0),
            0u)
      << import;
  EXPECT_NE(import.find("Name     = JOHN Q SAMPLE"), std::string::npos) << import;
  EXPECT_NE(import.find("Home BBS = N0CBBS.#TEST.USA.NOAM\r\n"), std::string::npos) << import;
  EXPECT_EQ(import.substr(import.size() - 5), "/EX\r\n");
  for (const char* left : {"work/CALLQS.IN", "work/CALLQS.OUT", "mail/mail.lck", "work/ERROR.LOG"})
    EXPECT_FALSE(dir_.Exists(left)) << left;
  EXPECT_TRUE(dir_.Exists("work/CALLDESK.LOG"));
}

// xfbbd gives its server a standard output whose reading end it has already closed:
// the console lines must not end the run.
TEST_F(CalldeskFbbTest, AClosedStandardOutputDoesNotStopTheRun) {
  std::string file = Offer();
  unsetenv("SAMAPI");
  // The child must get SIGPIPE's default action, as under FBB, whatever this process
  // set for itself.
  std::signal(SIGPIPE, SIG_DFL);
  ProcessResult r = RunProcess({"/bin/sh", "-c", "\"$0\" \"$1\" | true", Binary("calldesk-fbb"),
                                file},
                               dir_.File("sdir"), {"FBBCONF=" + dir_.File("conf/fbb.conf")});
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_TRUE(dir_.Exists("mail/mail.in")) << r.err;
  EXPECT_NE(dir_.Read("mail/mail.in").find("Accepted > QTH N0CALL"), std::string::npos);
  EXPECT_FALSE(dir_.Exists("work/CALLQS.IN"));
  EXPECT_FALSE(dir_.Exists("work/CALLQS.OUT"));
}

TEST_F(CalldeskFbbTest, AMessageTakenWhileTheServiceIsDownIsAnsweredLater) {
  samapid_->Stop();
  ProcessResult down = Serve(Offer());
  EXPECT_EQ(down.exit_code, 0);
  EXPECT_NE(down.out.find("*** Samapi not installed"), std::string::npos) << down.out;
  EXPECT_NE(down.err.find("CALLQS.IN was not consumed"), std::string::npos) << down.err;
  EXPECT_FALSE(dir_.Exists("data/l_serv01.in"));
  EXPECT_FALSE(dir_.Exists("mail/mail.in"));

  StartSamapid();
  ProcessResult later = Serve("");  // the sysop's call, without a file
  EXPECT_EQ(later.exit_code, 0);
  EXPECT_EQ(later.err, "");
  EXPECT_NE(dir_.Read("mail/mail.in").find("Accepted > QTH N0CALL"), std::string::npos);
  EXPECT_FALSE(dir_.Exists("work/CALLQS.IN"));
}

TEST_F(CalldeskFbbTest, RepliesWaitWhileTheImportFileCannotBeWritten) {
  dir_.Write("conf/fbb.conf", "import = " + dir_.File("nowhere/mail.in") + "\n");
  ProcessResult r = Serve(Offer());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("the replies wait in"), std::string::npos) << r.err;
  ASSERT_TRUE(dir_.Exists("work/CALLQS.OUT"));
  EXPECT_NE(dir_.Read("work/CALLQS.OUT").find("Accepted > QTH N0CALL"), std::string::npos);

  dir_.Write("conf/fbb.conf", "import = " + dir_.File("mail/mail.in") + "\n");
  ProcessResult again = Serve("");
  EXPECT_EQ(again.err, "");
  EXPECT_NE(dir_.Read("mail/mail.in").find("Accepted > QTH N0CALL"), std::string::npos);
  EXPECT_FALSE(dir_.Exists("work/CALLQS.OUT"));
}

}  // namespace
}  // namespace calldesk::fbb
