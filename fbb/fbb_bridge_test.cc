#include "fbb/fbb_bridge.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_support.h"

namespace calldesk::fbb {
namespace {

using calldesk::testing::ScopedTempDir;
namespace fs = std::filesystem;

// The file xfbbd 7.0.11 handed to its server for a message to CALLQS.
constexpr char kFbbServerFile[] =
    "SP CALLQS < N1ABC\n"
    "N0CALL\n"
    "R:261224/0200Z @:N1BBS.#TEST.USA.NOAM [Test]\r\n"
    "hello\r\n"
    "\n"
    "/EX\n";

struct ExchangeCase {
  std::string name;
  std::string fbb;
  std::string incoming;
};

class ToIncomingExchangeTest : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(ToIncomingExchangeTest, GivesBackTheHeaderAndCrLf) {
  EXPECT_EQ(ToIncomingExchange(GetParam().fbb, "$FBB"), GetParam().incoming);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ToIncomingExchangeTest,
    ::testing::Values(
        ExchangeCase{"AsXfbbdWritesIt", kFbbServerFile,
                     "SP CALLQS < N1ABC $FBB1\r\n"
                     "N0CALL\r\n"
                     "R:261224/0200Z @:N1BBS.#TEST.USA.NOAM [Test]\r\n"
                     "hello\r\n"
                     "\r\n"
                     "/EX\r\n"},
        // A header that still has something after the sender is left as it is.
        ExchangeCase{"HeaderWithBid", "SP CALLQS @ N0BBS < N1ABC $123_N1BBS\nQTH\n/EX\n",
                     "SP CALLQS @ N0BBS < N1ABC $123_N1BBS\r\nQTH\r\n/EX\r\n"},
        // Trailing blanks after the sender do not count as a field end.
        ExchangeCase{"TrailingBlanks", "SP CALLQS < N1ABC  \r\nQTH\r\n/EX\r\n",
                     "SP CALLQS < N1ABC $FBB1\r\nQTH\r\n/EX\r\n"},
        // Text that looks like a header is text; the next message counts its own id.
        ExchangeCase{"TwoMessages",
                     "SP CALLQS < N1ABC\nINFO\nSP CALLQS < N9ZZZ\r\n/ex\n\nSP CALLQS < N2XYZ\n"
                     "W1AW\n/EX",
                     "SP CALLQS < N1ABC $FBB1\r\nINFO\r\nSP CALLQS < N9ZZZ\r\n/ex\r\n\r\n"
                     "SP CALLQS < N2XYZ $FBB2\r\nW1AW\r\n/EX\r\n"},
        ExchangeCase{"Empty", "", ""}),
    [](const auto& info) { return info.param.name; });

TEST(ParseBridgeConfigTest, ReadsKeysAndRejectsUnknownOnes) {
  BridgeConfig config;
  std::string error;
  ASSERT_TRUE(ParseBridgeConfig("# calldesk-fbb\n work_dir = /srv/calldesk \n"
                                "import=/var/ax25/fbb/mail/mail.in # FBB's\n\n"
                                "samapi = 200\nlock_wait = 5\n",
                                config, error))
      << error;
  EXPECT_EQ(config.work_dir, "/srv/calldesk");
  EXPECT_EQ(config.import_file, "/var/ax25/fbb/mail/mail.in");
  EXPECT_EQ(config.samapi, "200");
  EXPECT_EQ(config.lock_wait_seconds, 5);
  EXPECT_FALSE(ParseBridgeConfig("work_dir = /a\nimprot = /b\n", config, error));
  EXPECT_EQ(error, "line 2: unknown key \"improt\"");
  EXPECT_FALSE(ParseBridgeConfig("lock_wait = soon\n", config, error));
  EXPECT_FALSE(ParseBridgeConfig("work_dir /a\n", config, error));
}

TEST(FbbImportPathTest, FindsTheImportLine) {
  EXPECT_EQ(FbbImportPath("# import = /not/this\ncallsign = N0BBS\n"
                          "Import   =  /var/ax25/fbb/mail/mail.in  \r\nsdir = /x\n"),
            "/var/ax25/fbb/mail/mail.in");
  EXPECT_EQ(FbbImportPath("callsign = N0BBS\n"), "");
}

constexpr char kReply[] = "SP N1ABC@N1BBS.#TEST.USA.NOAM < CALLQS\r\nAccepted\r\nfound\r\n/EX\r\n";

class DeliverRepliesTest : public ::testing::Test {
 protected:
  DeliverRepliesTest() { fs::create_directory(dir_.File("mail")); }
  std::string Out() const { return dir_.File("CALLQS.OUT"); }
  std::string Import() const { return dir_.File("mail/mail.in"); }
  std::string Lock() const { return dir_.File("mail/mail.lck"); }
  ScopedTempDir dir_;
  std::string error_;
};

TEST_F(DeliverRepliesTest, AppendsBehindFbbsOwnMessagesAndRemovesTheReplies) {
  dir_.Write("mail/mail.in", "SP CALLQS @ N0BBS < N1ABC\nN0CALL\nhello\n/EX\n");
  dir_.Write("CALLQS.OUT", kReply);
  ASSERT_TRUE(DeliverReplies(Out(), Import(), 1, error_)) << error_;
  EXPECT_EQ(dir_.Read("mail/mail.in"),
            std::string("SP CALLQS @ N0BBS < N1ABC\nN0CALL\nhello\n/EX\n") + kReply);
  EXPECT_FALSE(dir_.Exists("CALLQS.OUT"));
  EXPECT_FALSE(dir_.Exists("mail/mail.lck"));
}

TEST_F(DeliverRepliesTest, StartsOnANewLineAndCreatesAMissingImportFile) {
  dir_.Write("mail/mail.in", "/EX");
  dir_.Write("CALLQS.OUT", kReply);
  ASSERT_TRUE(DeliverReplies(Out(), Import(), 1, error_)) << error_;
  EXPECT_EQ(dir_.Read("mail/mail.in"), std::string("/EX\r\n") + kReply);
  fs::remove(Import());
  dir_.Write("CALLQS.OUT", kReply);
  ASSERT_TRUE(DeliverReplies(Out(), Import(), 1, error_)) << error_;
  EXPECT_EQ(dir_.Read("mail/mail.in"), kReply);
}

TEST_F(DeliverRepliesTest, NothingToDeliverIsSuccess) {
  EXPECT_TRUE(DeliverReplies(Out(), Import(), 0, error_));
  dir_.Write("CALLQS.OUT", "");
  EXPECT_TRUE(DeliverReplies(Out(), Import(), 0, error_));
  EXPECT_FALSE(dir_.Exists("mail/mail.in"));
  EXPECT_FALSE(dir_.Exists("CALLQS.OUT"));
}

TEST_F(DeliverRepliesTest, WaitsForMailLckAndKeepsTheRepliesWhenItStays) {
  dir_.Write("CALLQS.OUT", kReply);
  dir_.Write("mail/mail.lck", "");
  EXPECT_FALSE(DeliverReplies(Out(), Import(), 0, error_));
  EXPECT_NE(error_.find("mail.lck"), std::string::npos) << error_;
  EXPECT_EQ(dir_.Read("CALLQS.OUT"), kReply);
  EXPECT_FALSE(dir_.Exists("mail/mail.in"));
  EXPECT_TRUE(dir_.Exists("mail/mail.lck"));  // not ours: left alone

  std::thread releaser([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    fs::remove(Lock());
  });
  bool ok = DeliverReplies(Out(), Import(), 10, error_);
  releaser.join();
  EXPECT_TRUE(ok) << error_;
  EXPECT_EQ(dir_.Read("mail/mail.in"), kReply);
}

TEST_F(DeliverRepliesTest, KeepsTheRepliesWhenTheImportFileCannotBeWritten) {
  dir_.Write("CALLQS.OUT", kReply);
  std::string missing_dir = dir_.File("nowhere/mail.in");
  EXPECT_FALSE(DeliverReplies(Out(), missing_dir, 0, error_));
  EXPECT_NE(error_.find("the replies wait in"), std::string::npos) << error_;
  EXPECT_EQ(dir_.Read("CALLQS.OUT"), kReply);
  // The import path is a directory: mail.lck is taken, the open fails, the lock goes.
  fs::create_directory(Import());
  EXPECT_FALSE(DeliverReplies(Out(), Import(), 0, error_));
  EXPECT_EQ(dir_.Read("CALLQS.OUT"), kReply);
  EXPECT_FALSE(dir_.Exists("mail/mail.lck"));
}

// A Calldesk run stand-in: answers every header line of CALLQS.IN with one reply.
class RunBridgeTest : public ::testing::Test {
 protected:
  RunBridgeTest() {
    fs::create_directories(dir_.File("work"));
    fs::create_directories(dir_.File("fbb/mail"));
    config_.work_dir = dir_.File("work");
    config_.import_file = dir_.File("fbb/mail/mail.in");
    config_.samapi = "321";
    config_.lock_wait_seconds = 0;
  }
  CalldeskRunner Answering() {
    return [this](const std::string& samapi) {
      samapi_seen_ = samapi;
      std::string in = dir_.Read("work/CALLQS.IN");
      seen_.push_back(in);
      std::string out;
      for (size_t pos = in.find("< "); pos != std::string::npos; pos = in.find("< ", pos + 1))
        out += "SP " + in.substr(pos + 2, in.find(' ', pos + 2) - pos - 2) + " < CALLQS\r\nRe\r\n/EX\r\n";
      std::string prev = dir_.Exists("work/CALLQS.OUT") ? dir_.Read("work/CALLQS.OUT") : "";
      dir_.Write("work/CALLQS.OUT", prev + out);
      fs::remove(dir_.File("work/CALLQS.IN"));
    };
  }
  std::string Offer(const std::string& text) {
    dir_.Write("fbb/l_serv01.in", text);
    return dir_.File("fbb/l_serv01.in");
  }
  std::vector<std::string> WorkFiles() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.File("work")))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  ScopedTempDir dir_;
  BridgeConfig config_;
  std::vector<std::string> seen_;
  std::string samapi_seen_;
  std::string err_;
};

TEST_F(RunBridgeTest, AnswersFbbsMessageThroughTheImportFile) {
  EXPECT_TRUE(RunBridge(Offer(kFbbServerFile), config_, Answering(), err_)) << err_;
  EXPECT_EQ(err_, "");
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0], ToIncomingExchange(kFbbServerFile, "$FBB"));
  EXPECT_EQ(samapi_seen_, "321");
  EXPECT_FALSE(dir_.Exists("fbb/l_serv01.in"));
  EXPECT_EQ(dir_.Read("fbb/mail/mail.in"), "SP N1ABC < CALLQS\r\nRe\r\n/EX\r\n");
  EXPECT_FALSE(dir_.Exists("fbb/mail/mail.lck"));
  EXPECT_EQ(WorkFiles(), std::vector<std::string>{"calldesk-fbb.lock"});
}

TEST_F(RunBridgeTest, RepliesThatCannotBeImportedGoOutWithTheNextRun) {
  std::string import = config_.import_file;
  config_.import_file = dir_.File("fbb/missing/mail.in");
  EXPECT_FALSE(RunBridge(Offer(kFbbServerFile), config_, Answering(), err_));
  EXPECT_NE(err_.find("calldesk-fbb: "), std::string::npos);
  EXPECT_NE(err_.find("the replies wait in"), std::string::npos) << err_;
  EXPECT_FALSE(dir_.Exists("fbb/l_serv01.in"));
  EXPECT_TRUE(dir_.Exists("work/CALLQS.OUT"));

  config_.import_file = import;
  err_.clear();
  EXPECT_TRUE(RunBridge(Offer("SP CALLQS < N2XYZ\nW1AW\n/EX\n"), config_, Answering(), err_))
      << err_;
  EXPECT_EQ(dir_.Read("fbb/mail/mail.in"),
            "SP N1ABC < CALLQS\r\nRe\r\n/EX\r\nSP N2XYZ < CALLQS\r\nRe\r\n/EX\r\n");
  EXPECT_FALSE(dir_.Exists("work/CALLQS.OUT"));
}

TEST_F(RunBridgeTest, AMessageNotAnsweredStaysForTheNextRun) {
  // A run that stops before its message loop (no CALLDESK.CFG) leaves CALLQS.IN.
  CalldeskRunner refusing = [](const std::string&) {};
  EXPECT_FALSE(RunBridge(Offer(kFbbServerFile), config_, refusing, err_));
  EXPECT_NE(err_.find("was not consumed"), std::string::npos) << err_;
  EXPECT_FALSE(dir_.Exists("fbb/l_serv01.in"));
  err_.clear();
  EXPECT_TRUE(RunBridge(Offer("SP CALLQS < N2XYZ\nW1AW\n/EX\n"), config_, Answering(), err_));
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0], ToIncomingExchange(kFbbServerFile, "$FBB") +
                          "SP CALLQS < N2XYZ $FBB1\r\nW1AW\r\n/EX\r\n");
}

TEST_F(RunBridgeTest, WaitsItsTurnAndSpoolsWhenTheWorkDirectoryIsBusy) {
  int fd = open(dir_.File("work/calldesk-fbb.lock").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  EXPECT_FALSE(RunBridge(Offer(kFbbServerFile), config_, Answering(), err_));
  EXPECT_NE(err_.find("another calldesk-fbb run"), std::string::npos) << err_;
  EXPECT_TRUE(seen_.empty());
  EXPECT_FALSE(dir_.Exists("fbb/l_serv01.in"));  // taken into the spool
  close(fd);

  // The next call, even one whose own file is gone, answers the spooled message.
  err_.clear();
  EXPECT_FALSE(RunBridge(dir_.File("fbb/l_serv02.in"), config_, Answering(), err_));
  EXPECT_NE(err_.find("cannot read"), std::string::npos) << err_;
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(dir_.Read("fbb/mail/mail.in"), "SP N1ABC < CALLQS\r\nRe\r\n/EX\r\n");
  EXPECT_EQ(WorkFiles(), std::vector<std::string>{"calldesk-fbb.lock"});

  // A call without a file, once everything is done, does nothing and reports nothing.
  err_.clear();
  EXPECT_TRUE(RunBridge("", config_, Answering(), err_)) << err_;
  EXPECT_EQ(seen_.size(), 1u);
}

TEST_F(RunBridgeTest, ACallWithoutAFileAnswersWhatWaits) {
  CalldeskRunner refusing = [](const std::string&) {};
  EXPECT_FALSE(RunBridge(Offer(kFbbServerFile), config_, refusing, err_));
  err_.clear();
  EXPECT_TRUE(RunBridge("", config_, Answering(), err_)) << err_;
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(dir_.Read("fbb/mail/mail.in"), "SP N1ABC < CALLQS\r\nRe\r\n/EX\r\n");
}

TEST_F(RunBridgeTest, LeavesFbbsFileWhenTheWorkDirectoryIsMissing) {
  config_.work_dir = dir_.File("absent");
  EXPECT_FALSE(RunBridge(Offer(kFbbServerFile), config_, Answering(), err_));
  EXPECT_NE(err_.find("is left in place"), std::string::npos) << err_;
  EXPECT_EQ(dir_.Read("fbb/l_serv01.in"), kFbbServerFile);
  EXPECT_TRUE(seen_.empty());
}

TEST_F(RunBridgeTest, AFailedRunStillDeliversWhatItWrote) {
  CalldeskRunner failing = [this](const std::string&) {
    dir_.Write("work/CALLQS.OUT", "SP N1ABC < CALLQS\r\nRe\r\n/EX\r\n");
    fs::remove(dir_.File("work/CALLQS.IN"));
    throw std::runtime_error("boom");
  };
  EXPECT_FALSE(RunBridge(Offer(kFbbServerFile), config_, failing, err_));
  EXPECT_NE(err_.find("boom"), std::string::npos) << err_;
  EXPECT_EQ(dir_.Read("fbb/mail/mail.in"), "SP N1ABC < CALLQS\r\nRe\r\n/EX\r\n");
}

}  // namespace
}  // namespace calldesk::fbb
