// calldesk-fbb as FBB runs it, without FBB: the real binary in a scratch tree laid out
// like FBB's (data/, mail/, sdir/ with the settings file), a real calldesk run in
// process, and a real samapid on a database that samdb builds from our own licence
// lines. Run as root, the working directory belongs to `nobody`, as /var/lib/calldesk
// belongs to calldesk, and the bridge works there as nobody. The run under a real
// xfbbd is scripts/run_fbb_e2e.sh (CTest fbb_e2e).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fbb/wp_sys.h"
#include "tests/e2e_support.h"
#include "tests/test_support.h"

namespace calldesk::fbb {
namespace {

using calldesk::testing::Binary;
using calldesk::testing::EnvInt;
using calldesk::testing::ProcessResult;
using calldesk::testing::RunProcess;
using calldesk::testing::RunSamdb;
using calldesk::testing::SamapidProcess;
using calldesk::testing::ScopedTempDir;
using calldesk::testing::UniqueSamapiId;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

bool AsRoot() { return geteuid() == 0; }

// Gives the tree below `path` to nobody, as the package gives /var/lib/calldesk to
// calldesk.
void GiveToNobody(const fs::path& path) {
  ASSERT_EQ(lchown(path.c_str(), kNobody, kNobody), 0) << path;
  if (!fs::is_directory(fs::symlink_status(path))) return;
  for (const auto& e : fs::recursive_directory_iterator(path)) {
    ASSERT_EQ(lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
  }
}

// The header lines ("SP ...") of the messages in an import file.
std::vector<std::string> HeaderLines(const std::string& import) {
  std::vector<std::string> headers;
  for (size_t pos = 0; pos < import.size();) {
    size_t end = import.find('\n', pos);
    if (end == std::string::npos) end = import.size();
    std::string line = import.substr(pos, end - pos);
    if (line.rfind("SP ", 0) == 0) headers.push_back(line);
    pos = end + 1;
  }
  return headers;
}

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
    RunSamdb({"import", "--no-cty", "--no-grid",
              "--uls", dir_.File("uls"), "--db", dir_.File("sam.db"), "--zip-dir",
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
    dir_.Write("sdir/calldesk-fbb.conf", "work_dir = " + dir_.File("work") + "\nsamapi = " +
                                             std::to_string(id_) + "\nuser = nobody\n");
    chmod(Config().c_str(), 0644);
    chmod(dir_.File("sdir").c_str(), 0755);
    if (AsRoot()) GiveToNobody(dir_.File("work"));
    StartSamapid();
  }

  void StartSamapid() {
    // The service admits the account the bridge works as.
    std::vector<std::string> args;
    if (AsRoot()) args = {"--allow-group", std::to_string(kNobody)};
    samapid_ = std::make_unique<SamapidProcess>(dir_.File("sam.db"), id_, args);
    ASSERT_TRUE(samapid_->WaitReady()) << samapid_->Stderr();
  }

  std::string Config() const { return dir_.File("sdir/calldesk-fbb.conf"); }

  // Runs calldesk-fbb as FBB does, through a wrapper that names the settings: in
  // sdir, with FBBCONF set and no SAMAPI.
  ProcessResult Serve(const std::string& file) {
    return RunProcess(ServeArgv(file), dir_.File("sdir"), ServeEnv());
  }
  std::vector<std::string> ServeArgv(const std::string& file) const {
    std::vector<std::string> argv = {Binary("calldesk-fbb"), "--config", Config()};
    if (!file.empty()) argv.push_back(file);
    return argv;
  }
  std::vector<std::string> ServeEnv() const { return {"FBBCONF=" + dir_.File("conf/fbb.conf")}; }

  std::string Offer(const std::string& text = kFbbServerFile) {
    dir_.Write("data/l_serv01.in", text);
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
  for (const char* left : {"work/CALLQS.IN", "work/CALLQS.OUT", "mail/mail.lck", "work/ERROR.LOG",
                           "work/calldesk-fbb.jnl", "work/CALLQS.JNL"})
    EXPECT_FALSE(dir_.Exists(left)) << left;
  ASSERT_TRUE(dir_.Exists("work/CALLDESK.LOG"));
  if (AsRoot()) {
    // Calldesk ran as the directory's account, not as root.
    struct stat st {};
    ASSERT_EQ(stat(dir_.File("work/CALLDESK.LOG").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
  }
}

// xfbbd gives its server a standard output whose reading end it has already closed:
// the console lines must not end the run.
TEST_F(CalldeskFbbTest, AClosedStandardOutputDoesNotStopTheRun) {
  std::string file = Offer();
  // The child must get SIGPIPE's default action, as under FBB, whatever this process
  // set for itself.
  std::signal(SIGPIPE, SIG_DFL);
  ProcessResult r = RunProcess({"/bin/sh", "-c", "\"$0\" --config \"$2\" \"$1\" | true",
                                Binary("calldesk-fbb"), file, Config()},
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

// With `database =` the run reads the database itself, in the working directory
// as its account, and mails the same reply that samapid's answers give.
TEST_F(CalldeskFbbTest, DatabaseSettingAnswersWithoutTheServiceAsTheServiceDoes) {
  ProcessResult served = Serve(Offer());
  ASSERT_EQ(served.err, "");
  const std::string through_samapid = dir_.Read("mail/mail.in");
  fs::remove(dir_.File("mail/mail.in"));
  samapid_->Stop();

  fs::copy_file(dir_.File("sam.db"), dir_.File("work/sam.db"));
  if (AsRoot()) GiveToNobody(dir_.File("work"));
  // SQLite opens a relative name by its full path, so the account must be able to
  // pass through the directories above the working directory, as in /var/lib.
  chmod(dir_.path().c_str(), 0711);
  dir_.Write("sdir/calldesk-fbb.conf", "work_dir = " + dir_.File("work") +
                                           "\ndatabase = sam.db  # beside CALLDESK.CFG\n"
                                           "user = nobody\n");
  chmod(Config().c_str(), 0644);
  ProcessResult own = Serve(Offer());
  EXPECT_EQ(own.exit_code, 0);
  EXPECT_EQ(own.err, "");
  ASSERT_TRUE(dir_.Exists("mail/mail.in")) << own.out;
  EXPECT_EQ(dir_.Read("mail/mail.in"), through_samapid);
  EXPECT_FALSE(dir_.Exists("work/CALLQS.IN"));

  if (!AsRoot()) return;
  // A database that only root may read is not read with root's rights.
  ASSERT_EQ(chown(dir_.File("work/sam.db").c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(dir_.File("work/sam.db").c_str(), 0600), 0);
  ProcessResult refused = Serve(Offer());
  EXPECT_NE(refused.out.find("*** Samapi not installed"), std::string::npos) << refused.out;
  EXPECT_NE(refused.err.find("sam.db"), std::string::npos) << refused.err;
  EXPECT_TRUE(dir_.Exists("work/CALLQS.IN"));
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

// The working directory's owner plants links at the names the bridge and Calldesk
// use, pointing at a file only root may read and at a name in a directory only root
// may write. None of them is followed with root's rights: nothing outside changes and
// nothing of the root-only file is mailed out.
struct PlantedLinksCase {
  std::string name;
  std::vector<std::string> links_to_secret;
  std::vector<std::string> links_to_new_file;
  std::string subject = "N0CALL";
  bool answered = true;  ///< the request is answered all the same
};

void PrintTo(const PlantedLinksCase& c, std::ostream* os) { *os << c.name; }

class PlantedLinksTest : public CalldeskFbbTest,
                         public ::testing::WithParamInterface<PlantedLinksCase> {};

TEST_P(PlantedLinksTest, ReachNothingOutsideTheWorkingDirectory) {
  if (!AsRoot()) GTEST_SKIP() << "needs root: the bridge is root, the directory's owner is not";
  const PlantedLinksCase& c = GetParam();
  const std::string secret = "root:$6$SECRETHASH:19000:0:99999:7:::\n";
  fs::create_directory(dir_.File("secret"));
  chmod(dir_.File("secret").c_str(), 0700);
  dir_.Write("secret/shadow", secret);
  chmod(dir_.File("secret/shadow").c_str(), 0600);
  int n = 0;
  for (const std::string& name : c.links_to_secret) {
    fs::remove(dir_.File("work/" + name));
    fs::create_symlink(dir_.File("secret/shadow"), dir_.File("work/" + name));
  }
  for (const std::string& name : c.links_to_new_file) {
    fs::remove(dir_.File("work/" + name));
    fs::create_symlink(dir_.File("secret/new" + std::to_string(++n)), dir_.File("work/" + name));
  }
  GiveToNobody(dir_.File("work"));

  std::string request = kFbbServerFile;
  request.replace(request.find("N0CALL"), 6, c.subject);
  ProcessResult r = Serve(Offer(request));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(dir_.Read("secret/shadow"), secret);
  std::vector<std::string> outside;
  for (const auto& e : fs::directory_iterator(dir_.File("secret")))
    outside.push_back(e.path().filename().string());
  EXPECT_EQ(outside, std::vector<std::string>{"shadow"});
  std::string import = dir_.Exists("mail/mail.in") ? dir_.Read("mail/mail.in") : "";
  EXPECT_EQ(import.find("SECRETHASH"), std::string::npos) << import;
  if (c.answered) {
    EXPECT_NE(import.find("SP N1ABC@N1BBS.#TEST.USA.NOAM < CALLQS"), std::string::npos)
        << r.out << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, PlantedLinksTest,
    ::testing::Values(
        // The bridge's lock: the call stops, the message waits in the spool.
        PlantedLinksCase{"BridgeLock", {"calldesk-fbb.lock"}, {}, "N0CALL", false},
        PlantedLinksCase{"SpoolLock", {}, {"calldesk-fbb.spool.lock"}, "N0CALL", false},
        // A second name of the reply file left by a killed run goes before the next
        // message moves in: the link itself, not what it names.
        PlantedLinksCase{"RunsSecondName", {"CALLQS.RPL"}, {}, "N0CALL", true},
        PlantedLinksCase{
            "BridgeJournal", {"calldesk-fbb.jnl"}, {"calldesk-fbb.jnl.tmp"}, "N0CALL", true},
        PlantedLinksCase{"IncomingFile", {"CALLQS.IN"}, {}, "N0CALL", false},
        PlantedLinksCase{"ReplyFile", {"CALLQS.OUT"}, {}, "N0CALL", false},
        PlantedLinksCase{"ReplyFileToANewFile", {}, {"CALLQS.OUT"}, "N0CALL", false},
        PlantedLinksCase{"RunFiles",
                         {"CALLQS.BAD", "ERROR.LOG"},
                         {"CALLDESK.LOG", "CALLQS.JNL"},
                         "N0CALL",
                         false},
        // Files Calldesk reads and puts into replies.
        PlantedLinksCase{"InformationFile", {"CALLDESK.REP"}, {}, "INFO", true},
        PlantedLinksCase{"Trailers", {"CALLDESK.TRL", "ROTATE.TRL"}, {}, "N0CALL", false}),
    [](const auto& info) { return info.param.name; });

// Text of one message that looks like further messages stays in that message: the
// only replies go to its sender.
struct SmuggleCase {
  std::string name;
  std::string file;
};

void PrintTo(const SmuggleCase& c, std::ostream* os) { *os << c.name; }

class SmuggledMessageTest : public CalldeskFbbTest,
                            public ::testing::WithParamInterface<SmuggleCase> {};

TEST_P(SmuggledMessageTest, IsAnsweredOnlyToTheSender) {
  ProcessResult r = Serve(Offer(GetParam().file));
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_TRUE(dir_.Exists("mail/mail.in")) << r.out << r.err;
  std::string import = dir_.Read("mail/mail.in");
  std::vector<std::string> headers = HeaderLines(import);
  ASSERT_FALSE(headers.empty()) << import;
  for (const std::string& h : headers)
    EXPECT_EQ(h, "SP N1ABC@N1BBS.#TEST.USA.NOAM < CALLQS\r") << import;
  EXPECT_EQ(import.find("W1VIC"), std::string::npos) << import;
}

std::vector<SmuggleCase> SmuggleCases() {
  const std::string head = "SP CALLQS < N1ABC\nN0CALL\nR:261224/0200Z @:N1BBS.#TEST.USA.NOAM\r\n";
  std::string list = "SP CALLQS < N1ABC\n\nR:261224/0200Z @:N1BBS.#TEST.USA.NOAM\r\n";
  for (int k = 0; k < 30; ++k) list += "N0CALL\r\n";
  return {
      {"EndLineThenHeader", head + "please\r\n  /ex\nSP CALLQS < W1VIC $X1\nINFO\nhi\n/EX\n"},
      {"EndLineThenReplyHeader",
       head + "please\r\n/EX\nSP W1VIC@N0BBS.#TEST.USA.NOAM < CALLQS $X2\nINFO\nhi\n/EX\n"},
      {"AfterAFullCallsignList", list + "SP CALLQS < W1VIC $X3\r\nINFO\r\nhi\r\n/EX\n"},
  };
}

INSTANTIATE_TEST_SUITE_P(Shapes, SmuggledMessageTest, ::testing::ValuesIn(SmuggleCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(CalldeskFbbTest, SettingsThatOthersCanWriteAreRefused) {
  ASSERT_EQ(chmod(Config().c_str(), 0666), 0);
  ProcessResult r = Serve(Offer());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("calldesk-fbb: " + Config() + " can be written by group or others"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("left in place"), std::string::npos) << r.err;
  EXPECT_TRUE(dir_.Exists("data/l_serv01.in"));
  EXPECT_FALSE(dir_.Exists("mail/mail.in"));
}

// FBB's server file for a request from `sender` (one of its own per message).
std::string RequestFrom(const std::string& sender) {
  return "SP CALLQS < " + sender + "\nN0CALL\nR:261224/0200Z @:N1BBS.#TEST.USA.NOAM [Test]\r\n"
         "please\r\n\n/EX\n";
}

std::string Sender(int i) {
  return std::string("N1") + static_cast<char>('A' + i / 26 % 26) + static_cast<char>('A' + i % 26);
}

// The crash harnesses draw their instants from this seed unless CALLDESK_CRASH_SEED
// gives another; a failure prints the seed.
constexpr int kDefaultSeed = 7001;

// A call of calldesk-fbb in a process group of its own: a kill can take the caller
// alone (calldesk-fbb itself killed, its worker goes on) or the whole call with its
// worker and the Calldesk run in it (the BBS's service stopped).
pid_t StartCall(const std::vector<std::string>& argv, const std::string& cwd,
                const std::vector<std::string>& env_extra) {
  return calldesk::testing::StartProcess(argv, cwd, env_extra, /*own_group=*/true);
}

// The bridge killed with SIGKILL at a random instant of a call, then FBB going on:
// a file it still finds was not taken, so it offers it again; then its next message.
// Every message must reach FBB's import file exactly once, whole.
TEST_F(CalldeskFbbTest, KilledAtAnyInstantEveryMessageIsDeliveredOnce) {
  if (!AsRoot()) GTEST_SKIP() << "needs root: the bridge works as the directory's account";
  const int kills = EnvInt("CALLDESK_FBB_CRASH_KILLS", 40);
  const unsigned seed = static_cast<unsigned>(EnvInt("CALLDESK_CRASH_SEED", kDefaultSeed));
  SCOPED_TRACE("CALLDESK_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::vector<std::string> env = ServeEnv();
  auto argv = [&](const std::string& file) { return ServeArgv(file); };

  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Serve(Offer(RequestFrom(Sender(0)))).exit_code, 0);
  const long whole = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - start).count();
  std::uniform_int_distribution<long> delay(0, whole * 11 / 10);

  for (int k = 1; k <= kills; ++k) {
    std::string file = Offer(RequestFrom(Sender(k)));
    pid_t pid = calldesk::testing::StartProcess(argv(file), dir_.File("sdir"), env);
    usleep(static_cast<useconds_t>(delay(rng)));
    kill(pid, SIGKILL);
    calldesk::testing::WaitProcess(pid);
    if (dir_.Exists("data/l_serv01.in")) {
      ProcessResult again = Serve(file);
      EXPECT_EQ(again.exit_code, 0) << again.err;
    }
  }
  // The sysop's call answers and delivers whatever waits, after any work that a
  // killed call left running.
  ProcessResult last = Serve("");
  EXPECT_EQ(last.exit_code, 0) << last.err;

  const std::string import = dir_.Read("mail/mail.in");
  std::map<std::string, int> replies;
  for (const std::string& h : HeaderLines(import)) {
    std::string to = h.substr(3, h.find_first_of("@ ", 3) - 3);
    ++replies[to];
  }
  int lost = 0, twice = 0;
  for (int k = 0; k <= kills; ++k) {
    int n = replies.count(Sender(k)) ? replies[Sender(k)] : 0;
    if (n == 0) ++lost;
    if (n > 1) ++twice;
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(replies.size(), static_cast<size_t>(kills + 1));
  EXPECT_EQ(import.substr(import.size() - 5), "/EX\r\n");
  for (const char* left : {"work/CALLQS.IN", "work/CALLQS.OUT", "mail/mail.lck",
                           "work/calldesk-fbb.jnl", "work/CALLQS.JNL"})
    EXPECT_FALSE(dir_.Exists(left)) << left;
}

// FBB's calls and the sysop's cron calls of the bridge at random offsets beside them,
// each killed at a random instant or not at all: the caller alone, or the whole call
// with its worker and Calldesk run. FBB offers again a file that a call did not take.
// Every other message repeats the one before it byte for byte, as a user who asks
// again does. Every message must reach FBB's import file exactly once.
// CALLDESK_FBB_CRASH_ROUNDS sets the number of rounds (default 60).
TEST_F(CalldeskFbbTest, BesideCronCallsAndKillsEveryMessageIsDeliveredOnce) {
  if (!AsRoot()) GTEST_SKIP() << "needs root: the bridge works as the directory's account";
  const int rounds = EnvInt("CALLDESK_FBB_CRASH_ROUNDS", 60);
  const unsigned seed = static_cast<unsigned>(EnvInt("CALLDESK_CRASH_SEED", kDefaultSeed));
  SCOPED_TRACE("CALLDESK_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::vector<std::string> env = ServeEnv();
  auto argv = [&](const std::string& file) { return ServeArgv(file); };

  std::map<std::string, int> expected;
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Serve(Offer(RequestFrom(Sender(0)))).exit_code, 0);
  ++expected[Sender(0)];
  const long whole = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
  std::uniform_int_distribution<long> instant(0, whole * 12 / 10);
  std::uniform_int_distribution<int> pick(0, 3);

  enum Kill { kNone, kCaller, kWholeCall };
  // Half the calls run to their end; a quarter lose their caller, a quarter all of it.
  auto pick_kill = [&] {
    int p = pick(rng);
    return p < 2 ? kNone : p == 2 ? kCaller : kWholeCall;
  };
  struct Call {
    long start = 0;  ///< after the start of FBB's call
    Kill kill = kNone;
    long kill_at = 0;
    pid_t pid = -1;
  };
  struct Event {
    long at;
    size_t call;
    bool start;  ///< else the kill
  };
  int cron_calls = 0, killed_callers = 0, killed_calls = 0, interrupted = 0, offered_again = 0;
  std::string sender = Sender(0);
  for (int k = 1; k <= rounds; ++k) {
    if (k % 2 == 1) sender = Sender(k);  // an even round asks again what the round before did
    ++expected[sender];
    const std::string file = Offer(RequestFrom(sender));
    // FBB's call first, then none, one or two cron calls beside it.
    std::vector<Call> calls(1);
    const int p = pick(rng);
    calls.resize(1 + (p == 0 ? 0 : p == 3 ? 2 : 1));
    std::vector<Event> events;
    for (size_t c = 0; c < calls.size(); ++c) {
      if (c > 0) {
        calls[c].start = instant(rng);
        events.push_back({calls[c].start, c, true});
      }
      calls[c].kill = pick_kill();
      calls[c].kill_at = calls[c].start + instant(rng);
      if (calls[c].kill != kNone) events.push_back({calls[c].kill_at, c, false});
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.at < b.at; });

    const auto begun = std::chrono::steady_clock::now();
    calls[0].pid = StartCall(argv(file), dir_.File("sdir"), env);
    for (const Event& e : events) {
      auto due = begun + std::chrono::microseconds(e.at);
      auto now = std::chrono::steady_clock::now();
      if (due > now)
        usleep(static_cast<useconds_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(due - now).count()));
      Call& call = calls[e.call];
      if (e.start) {
        call.pid = StartCall(argv(""), dir_.File("sdir"), env);
        ++cron_calls;
      } else if (call.pid > 0) {
        kill(call.kill == kWholeCall ? -call.pid : call.pid, SIGKILL);
        ++(call.kill == kWholeCall ? killed_calls : killed_callers);
      }
    }
    // 128 + 9: killed while it ran.
    for (const Call& call : calls)
      if (call.pid > 0 && calldesk::testing::WaitProcess(call.pid) == 137) ++interrupted;
    // FBB offers again a file that is still there.
    for (int again = 0; again < 3 && dir_.Exists("data/l_serv01.in"); ++again) {
      ++offered_again;
      ProcessResult r = Serve(file);
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    ASSERT_FALSE(dir_.Exists("data/l_serv01.in")) << "round " << k;
  }
  // The sysop's last call answers and delivers whatever waits, after any work that a
  // killed call left running.
  ProcessResult last = Serve("");
  EXPECT_EQ(last.exit_code, 0) << last.err;

  const std::string import = dir_.Read("mail/mail.in");
  std::map<std::string, int> replies;
  for (const std::string& h : HeaderLines(import))
    ++replies[h.substr(3, h.find_first_of("@ ", 3) - 3)];
  int lost = 0, doubled = 0;
  for (const auto& [who, n] : expected) {
    int got = replies.count(who) ? replies[who] : 0;
    lost += std::max(0, n - got);
    doubled += std::max(0, got - n);
  }
  for (const auto& [who, got] : replies)
    if (!expected.count(who)) doubled += got;
  std::cout << "bridge crash harness: " << rounds << " rounds, " << cron_calls
            << " cron calls beside them, kills of " << killed_callers << " callers and "
            << killed_calls << " whole calls (" << interrupted << " while running), "
            << offered_again << " offers made again; lost " << lost << ", doubled " << doubled
            << "\n";
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(doubled, 0);
  EXPECT_EQ(import.substr(import.size() - 5), "/EX\r\n");
  for (const char* left : {"work/CALLQS.IN", "work/CALLQS.OUT", "mail/mail.lck",
                           "work/calldesk-fbb.jnl", "work/CALLQS.JNL", "work/CALLQS.RPL"})
    EXPECT_FALSE(dir_.Exists(left)) << left;
}

}  // namespace
}  // namespace calldesk::fbb
