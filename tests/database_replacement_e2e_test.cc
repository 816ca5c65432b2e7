// The database changing under running batches, end to end: the real `samdb import`
// replaces the database and the zip index files in the BBS directory at random
// instants of `calldesk` runs, on both paths (the run reading the file itself, and
// samapid); and the database file is cut or written over in place under a run. No
// zipcode reply may mix two builds, every message is answered once or kept, and no
// process dies of a signal.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e_support.h"
#include "tests/test_support.h"
#include "tests/uls_files.h"

namespace calldesk::testing {
namespace {

using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

constexpr int kServiceLostExit = 69;

std::string Letters(int i, int n) {
  std::string s;
  for (int k = 0; k < n; ++k, i /= 26) s.insert(s.begin(), static_cast<char>('A' + i % 26));
  return s;
}

UlsLicence Licence(int usi, const std::string& call, const std::string& zip) {
  return {.usi = std::to_string(usi), .call = call, .first = "PAT", .last = "HOLDER",
          .street = "5 ELM ST", .city = "NASHUA", .state = "NH", .zip = zip,
          .operator_class = "G"};
}

// The licensees of 03060, the same in both builds.
std::vector<std::string> ZipCalls() {
  std::vector<std::string> calls;
  for (int i = 0; i < 8; ++i) calls.push_back("K1Z" + Letters(i, 2));
  return calls;
}

// Build A: the licensees of 03060 among others of 03061. Build B adds licences whose
// callsigns sort first, so every record number of A names another licence in B: a
// number looked up in the other build's database finds a record of another zipcode.
std::vector<UlsLicence> Licences(bool build_b, int others) {
  std::vector<UlsLicence> out;
  int usi = 4000000;
  if (build_b)
    for (int i = 0; i < 40; ++i) out.push_back(Licence(++usi, "AA1" + Letters(i, 2), "03062"));
  for (const std::string& c : ZipCalls()) out.push_back(Licence(++usi, c, "03060"));
  for (int i = 0; i < others; ++i) out.push_back(Licence(++usi, "N1" + Letters(i, 3), "03061"));
  return out;
}

std::string Message(const std::string& subject) {
  return CrLf({"SP CALLQS @ N0BBSX < N0CALL $261224S1", subject, "please", "/EX"});
}

// The messages of a reply file, each from its envelope line to its "/EX".
std::vector<std::string> Replies(const std::string& out) {
  std::vector<std::string> replies;
  size_t at = 0;
  for (size_t end; (end = out.find("\r\n/EX\r\n", at)) != std::string::npos; at = end + 7)
    replies.push_back(out.substr(at, end - at));
  return replies;
}

std::vector<std::string> Listed(const std::string& reply) {
  std::vector<std::string> calls;
  for (size_t p = 0; (p = reply.find("\r\nCall     = ", p)) != std::string::npos; p += 13)
    calls.push_back(reply.substr(p + 13, reply.find("\r\n", p + 13) - p - 13));
  return calls;
}

// Messages still in the incoming file (kept for the next run).
int Kept(const ScopedTempDir& dir, const std::string& name) {
  if (!dir.Exists(name)) return 0;
  const std::string in = dir.Read(name);
  int n = 0;
  for (size_t p = 0; (p = in.find("\r\n/EX\r\n", p)) != std::string::npos; p += 7) ++n;
  return n + (in.rfind("/EX\r\n", 0) == 0 ? 1 : 0);
}

double Ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

void SleepMs(double ms) {
  if (ms > 0)
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(ms * 1000)));
}

class ReplacementTest : public ::testing::TestWithParam<bool> {
 protected:
  bool through_samapid() const { return GetParam(); }

  void SetUp() override {
    WriteUlsFiles(dir_, "uls-a", Licences(false, 300));
    WriteUlsFiles(dir_, "uls-b", Licences(true, 300));
    // A split size that the full reply of 03060 never outgrows.
    dir_.Write("bbs/CALLDESK.CFG", CrLf({"N0BBSX", "CALLQS", " ", "NO", " ", "20000", "50000"}));
    Import("uls-a");
    if (through_samapid()) {
      id_ = UniqueSamapiId();
      samapid_ = std::make_unique<SamapidProcess>(dir_.File("bbs/sam.db"), id_);
      ASSERT_TRUE(samapid_->WaitReady()) << samapid_->Stderr();
    }
  }

  std::vector<std::string> ImportArgs(const std::string& uls) {
    return {Binary("samdb"), "import", "--no-cty", "--no-grid", "--force", "--uls",
            dir_.File(uls), "--db", dir_.File("bbs/sam.db"), "--zip-dir", dir_.File("bbs"),
            "--edition", "Dec 2026 "};
  }
  void Import(const std::string& uls) {
    std::vector<std::string> args = ImportArgs(uls);
    RunSamdb(std::vector<std::string>(args.begin() + 1, args.end()), dir_.path());
  }
  std::vector<std::string> RunEnv() const {
    if (through_samapid()) return {"SAMAPI=" + std::to_string(id_)};
    return {"SAMDB=" + dir_.File("bbs/sam.db")};
  }

  ScopedTempDir dir_;
  int id_ = 0;
  std::unique_ptr<SamapidProcess> samapid_;
};

TEST_P(ReplacementTest, NoZipcodeReplyMixesTwoBuildsAndEveryMessageIsAnsweredOnceOrKept) {
  constexpr int kMessages = 600;
  const int rounds = calldesk::testing::EnvInt("CALLDESK_REPLACEMENT_ROUNDS", 16);
  std::string batch;
  for (int i = 0; i < kMessages; ++i) batch += Message("Z 03060");

  // How long a run and an import take here, to place the replacements within runs.
  auto t0 = Clock::now();
  Import("uls-b");
  const double import_ms = Ms(t0);
  dir_.Write("bbs/CALLQS.IN", batch);
  t0 = Clock::now();
  ProcessResult calm = RunProcess({Binary("calldesk")}, dir_.File("bbs"), RunEnv());
  const double run_ms = Ms(t0);
  ASSERT_EQ(calm.exit_code, 0) << calm.err;
  ASSERT_EQ(Replies(dir_.Read("bbs/CALLQS.OUT")).size(), static_cast<size_t>(kMessages));

  const unsigned seed = static_cast<unsigned>(
      calldesk::testing::EnvInt("CALLDESK_CRASH_SEED", static_cast<int>(std::random_device{}())));
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  int wrong = 0, lost_runs = 0;
  std::string first_wrong;
  for (int round = 0; round < rounds; ++round) {
    dir_.Write("bbs/CALLQS.IN", batch);
    dir_.Write("bbs/CALLQS.OUT", "");
    std::remove(dir_.File("bbs/ERROR.LOG").c_str());
    // The import's renames come at its end: begin it so that they fall anywhere from
    // just before the run to its end.
    std::uniform_real_distribution<double> offset(-import_ms, std::max(0.0, run_ms - import_ms));
    const double o = offset(random);
    const std::string uls = round % 2 == 0 ? "uls-a" : "uls-b";
    pid_t samdb = -1, calldesk = -1;
    if (o < 0) {
      samdb = StartProcess(ImportArgs(uls), dir_.path());
      SleepMs(-o);
      calldesk = StartProcess({Binary("calldesk")}, dir_.File("bbs"), RunEnv());
    } else {
      calldesk = StartProcess({Binary("calldesk")}, dir_.File("bbs"), RunEnv());
      SleepMs(o);
      samdb = StartProcess(ImportArgs(uls), dir_.path());
    }
    const int run_exit = WaitProcess(calldesk, 120);
    ASSERT_EQ(WaitProcess(samdb, 120), 0) << "round " << round;
    ASSERT_TRUE(run_exit == 0 || run_exit == kServiceLostExit)
        << "round " << round << ": exit " << run_exit;
    if (run_exit == kServiceLostExit) ++lost_runs;

    const std::vector<std::string> replies = Replies(dir_.Read("bbs/CALLQS.OUT"));
    for (const std::string& r : replies) {
      if (r.find("\r\nAccepted > Z 03060\r\n") == std::string::npos || Listed(r) != ZipCalls()) {
        if (wrong++ == 0) first_wrong = r;
      }
    }
    EXPECT_EQ(static_cast<int>(replies.size()) + Kept(dir_, "bbs/CALLQS.IN"), kMessages)
        << "round " << round;
    EXPECT_EQ(run_exit == 0, !dir_.Exists("bbs/CALLQS.IN"))
        << "round " << round << ", " << replies.size() << " replies, error log: "
        << (dir_.Exists("bbs/ERROR.LOG") ? dir_.Read("bbs/ERROR.LOG") : "none");
  }
  if (samapid_) {
    int status = 0;
    EXPECT_EQ(::waitpid(samapid_->pid(), &status, WNOHANG), 0) << "samapid ended";
  }
  EXPECT_EQ(wrong, 0) << "the first wrong reply:\n" << first_wrong;
  std::printf("%s: %d rounds of %d zipcode requests, import %.0f ms, run %.0f ms: %d wrong "
              "replies, %d runs ended as a lost service\n",
              through_samapid() ? "samapid" : "embedded", rounds, kMessages, import_ms, run_ms,
              wrong, lost_runs);
}

INSTANTIATE_TEST_SUITE_P(Paths, ReplacementTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Samapid" : "Embedded"; });

// A sysop's `cp` over the live database, or a file cut short in place, under a running
// batch: the run ends as a lost service (batch kept) or had finished, and no process
// dies of a signal; samapid logs it and answers again once the file is whole.
TEST_P(ReplacementTest, ADatabaseChangedInPlaceNeverKillsAReader) {
  constexpr int kMessages = 1500;
  const std::string whole = dir_.Read("bbs/sam.db");
  Import("uls-b");
  const std::string other = dir_.Read("bbs/sam.db");
  Import("uls-a");
  std::vector<std::string> calls;
  for (const UlsLicence& l : Licences(false, 300)) calls.push_back(l.call);
  std::mt19937 random(std::random_device{}());
  std::string batch;
  for (int i = 0; i < kMessages; ++i) batch += Message(calls[random() % calls.size()]);

  dir_.Write("bbs/CALLQS.IN", batch);
  auto t0 = Clock::now();
  ASSERT_EQ(RunProcess({Binary("calldesk")}, dir_.File("bbs"), RunEnv()).exit_code, 0);
  const double run_ms = Ms(t0);

  // In place, as cp and truncate do it: the same file (inode) with other bytes.
  auto rewrite = [&](const std::string& bytes, off_t length) {
    int fd = ::open(dir_.File("bbs/sam.db").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), static_cast<size_t>(length)), length);
    ::close(fd);
  };
  struct Case {
    const char* what;
    const std::string* bytes;
    off_t length;
  } cases[] = {
      {"cut to half its length", &whole, static_cast<off_t>(whole.size() / 2)},
      {"another database copied over it", &other, static_cast<off_t>(other.size())},
  };
  int lost_runs = 0;
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
      rewrite(whole, static_cast<off_t>(whole.size()));
      if (samapid_) {
        // Answers again from the whole file (opened anew after the last change).
        dir_.Write("bbs/CALLQS.IN", Message("K1ZAA"));
        ASSERT_EQ(RunProcess({Binary("calldesk")}, dir_.File("bbs"), RunEnv()).exit_code, 0);
      }
      dir_.Write("bbs/CALLQS.IN", batch);
      dir_.Write("bbs/CALLQS.OUT", "");
      pid_t run = StartProcess({Binary("calldesk")}, dir_.File("bbs"), RunEnv());
      SleepMs(std::uniform_real_distribution<double>(0, run_ms * 0.6)(random));
      rewrite(*c.bytes, c.length);
      const int exit = WaitProcess(run, 120);
      EXPECT_TRUE(exit == 0 || exit == kServiceLostExit) << "exit " << exit;
      if (exit == kServiceLostExit) ++lost_runs;
      const size_t replies = Replies(dir_.Read("bbs/CALLQS.OUT")).size();
      EXPECT_EQ(static_cast<int>(replies) + Kept(dir_, "bbs/CALLQS.IN"), kMessages);
      if (samapid_) {
        int status = 0;
        ASSERT_EQ(::waitpid(samapid_->pid(), &status, WNOHANG), 0) << "samapid ended";
      }
    }
  }
  EXPECT_GT(lost_runs, 0);  // the change came within most runs
  if (samapid_) {
    EXPECT_THAT(samapid_->Stderr(), HasSubstr("changed in place"));
  }
}

}  // namespace
}  // namespace calldesk::testing
