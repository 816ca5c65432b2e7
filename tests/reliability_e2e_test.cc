// Every message answered exactly once when something around the run fails: the run
// killed at any instant, the service killed under it, a full disk, two runs at once.
// The real `calldesk` against a real `samapid` on a database built by `samdb`.
//
// The crash harness takes its size from CALLDESK_CRASH_KILLS and
// CALLDESK_CRASH_MESSAGES (scripts/crash_harness.sh runs a longer one) and its seed
// from CALLDESK_CRASH_SEED; a failure prints the seed.
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/journal.h"
#include "tests/e2e_support.h"
#include "tests/test_support.h"
#include "tests/uls_files.h"

namespace calldesk::testing {
namespace {

namespace fs = std::filesystem;

// The tests lay out a BBS directory with a batch of requests, start the real program on it,
// disturb it, and then judge the files it leaves. MakeBatch gives each message its own sender,
// MakeBbs writes the directory, and ExpectFinished compares replies and run log with the list of
// senders once a batch is done. Other tests check that a run which cannot start work leaves the
// batch unchanged. The database is built once for the suite, while each test gets its own
// directory.
constexpr int kLicences = 40;
constexpr char kNotInDatabase[] = "Not in the SAM CallSign database";

// Callsigns of the database: K1AA, K1AB, ...
std::string Call(int i) {
  return std::string("K1") + static_cast<char>('A' + (i / 26) % 26) +
         static_cast<char>('A' + i % 26);
}

// A sender of its own for every message, so that replies can be counted per message.
std::string Sender(int i) {
  // The digit takes i % 10 and four letters take the rest in base 26, lowest place first: 275
  // gives W5BBAA. Senders stay distinct below 4,569,760 messages, and the counting per sender
  // depends on that.
  std::string s = "W" + std::to_string(i % 10);
  for (int n = i / 10, k = 0; k < 4; ++k, n /= 26) s.push_back(static_cast<char>('A' + n % 26));
  return s;
}

// The remainders mix the fields so that searches find several records but not all of them. JOHN
// SMITH needs an odd multiple of 3, which gives 7 licences (3, 9, ... 39), and 30 of the 40 have
// the zipcode 03060.
std::vector<UlsLicence> Licences() {
  std::vector<UlsLicence> out;
  for (int i = 0; i < kLicences; ++i) {
    out.push_back({.usi = std::to_string(3300000 + i), .call = Call(i),
                   .first = i % 3 == 0 ? "JOHN" : "MARY", .last = i % 2 ? "SMITH" : "JONES",
                   .street = std::to_string(i + 1) + " MAIN ST", .city = "NASHUA", .state = "NH",
                   .zip = i % 4 ? "03060" : "03431", .operator_class = "E"});
  }
  return out;
}

// `text` is ready to be used as CALLQS.IN; `senders` lists the expected addressees in message
// order, one per message.
struct Batch {
  std::string text;
  std::vector<std::string> senders;
};

// `n` messages from `first` on, every kind of request: callsigns in the subject (in
// the database and not), a list in the text, FIND, a zipcode, the information text.
// With `only_known`, every message asks for a callsign that is in the database.
Batch MakeBatch(int n, int first, bool only_known = false) {
  Batch b;
  for (int i = first; i < first + n; ++i) {
    std::string sender = Sender(i);
    std::string subject, body = "73\r\n";
    switch (only_known ? 0 : i % 10) {
      case 6:
        subject = "N9ZZZ";
        break;
      case 7:
        body = Call(i % kLicences) + "\r\n" + Call((i + 7) % kLicences) + "\r\n";
        break;
      case 8:
        subject = "FIND JOHN SMITH";
        break;
      case 9:
        subject = i % 20 < 10 ? "Z 03060" : "INFO";
        break;
      default:
        subject = Call(i % kLicences);
    }
    b.text += "SP CALLQS < " + sender + " $" + std::to_string(i) + "\r\n" + subject + "\r\n" +
              body + "/EX\r\n";
    b.senders.push_back(sender);
  }
  return b;
}

// `replies` and `log_entries` are keyed by sender. Once `torn` is set, `replies` covers only the
// part before the damage and `trouble` describes the spot.
struct Counts {
  std::map<std::string, int> replies;
  std::map<std::string, int> log_entries;
  bool torn = false;
  std::string trouble;
};

// A last line without CR LF gets a marker appended, so a truncated "/EX" line cannot pass for an
// end line and CountReplies reports the reply as torn.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) {
      out.push_back(text.substr(pos) + "<no line end>");
      break;
    }
    out.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

// Counts whole replies per addressee in `replies`; anything else marks it torn.
void CountReplies(const std::string& replies, Counts* c) {
  // Two states are enough: outside a reply only a send line may come, and inside one everything up
  // to "/EX" belongs to it.
  bool inside = false;
  for (const std::string& line : Lines(replies)) {
    if (!inside) {
      if (line.rfind("SP ", 0) != 0) {
        c->torn = true;
        c->trouble = "outside a reply: " + line;
        return;
      }
      // The addressee runs from column 3 to the next space: "SP W0AAAA < ..." gives W0AAAA.
      std::string to = line.substr(3, line.find(' ', 3) - 3);
      ++c->replies[to];
      inside = true;
    } else if (line == "/EX") {
      inside = false;
    } else if (line.rfind("SP ", 0) == 0) {
      // A second send line before "/EX" means the previous reply lost its end. A reply text line
      // that starts with "SP " would count as this too.
      c->torn = true;
      c->trouble = "reply cut short before: " + line;
      return;
    }
  }
  if (inside) {
    c->torn = true;
    c->trouble = "the last reply has no end line";
  }
}

// Only lines starting with "From > " count; the sender is the word after those 7 characters. Other
// log lines are skipped, so torn log text is not detected here.
void CountLog(const std::string& log, Counts* c) {
  for (const std::string& line : Lines(log)) {
    if (line.rfind("From > ", 0) != 0) continue;
    ++c->log_entries[line.substr(7, line.find(' ', 7) - 7)];
  }
}

// Exactly one whole reply and one run-log entry for every sender, and nothing else;
// `may_have_two` may have a second whole reply (see PendingSender).
void ExpectExactlyOnce(const std::vector<std::string>& senders, const std::string& replies,
                       const std::string& log, const std::string& context,
                       const std::string& may_have_two = {}) {
  Counts c;
  CountReplies(replies, &c);
  CountLog(log, &c);
  ASSERT_FALSE(c.torn) << context << ": " << c.trouble;
  int lost = 0, twice = 0;
  for (const std::string& s : senders) {
    int r = c.replies.count(s) ? c.replies[s] : 0;
    int l = c.log_entries.count(s) ? c.log_entries[s] : 0;
    if (r == 0 || l == 0) ++lost;
    if ((r > 1 && !(r == 2 && s == may_have_two)) || l > 1) ++twice;
  }
  EXPECT_EQ(lost, 0) << context;
  EXPECT_EQ(twice, 0) << context;
  EXPECT_EQ(c.replies.size(), senders.size()) << context;
  EXPECT_EQ(c.log_entries.size(), senders.size()) << context;
}

// A missing file reads as empty, so a run that never created its output counts as having sent no
// replies.
std::string ReadIfExists(const std::string& path) {
  if (!fs::exists(path)) return {};
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the BBS takes away may end in a reply that a kill tore; that message is
// answered again whole. Returns the whole replies and counts the torn tail.
std::string WithoutTornTail(const std::string& taken, int* torn) {
  size_t end = taken.rfind("\r\n/EX\r\n");
  size_t whole = end == std::string::npos ? 0 : end + 7;
  if (whole < taken.size()) ++*torn;
  return taken.substr(0, whole);
}

// The sender of the message whose reply a killed run left pending, when the BBS is
// about to empty the reply file in place: nothing then tells whether the write
// happened, and that one message is answered again rather than perhaps never.
std::string PendingSender(const std::string& dir) {
  std::string journal = ReadIfExists(dir + "/CALLQS.JNL");
  std::optional<JournalRecord> r = DecodeJournal(journal);
  if (!r || r->reply_after <= r->reply_before) return {};
  std::string incoming = ReadIfExists(dir + "/CALLQS.IN");
  if (r->offset_before >= incoming.size()) return {};
  std::string message = incoming.substr(r->offset_before);
  size_t at = message.find("SP CALLQS < ");
  if (at == std::string::npos) return {};
  return message.substr(at + 12, message.find(' ', at + 12) - at - 12);
}

// A sanitizer build refuses a preloaded library ahead of its runtime unless told.
std::string SanitizerOptionsWithPreload() {
  const char* given = std::getenv("ASAN_OPTIONS");
  return (given && *given ? std::string(given) + ":" : std::string()) +
         "verify_asan_link_order=0";
}

// Whether the child `pid` is still running, leaving it to be waited for.
bool StillRunning(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

// Append mode creates the file when it is missing, which happens when the killed run had already
// finished and deleted its batch.
void AppendTo(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

class ReliabilityE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_dir_ = new ScopedTempDir;
    WriteUlsFiles(*db_dir_, "uls", Licences());
    // One row for each of the two zipcodes that Licences() uses.
    db_dir_->Write("counties.txt",
                   "US\t03060\tNashua\tNew Hampshire\tNH\tHillsborough\t011\t\t\t42.7\t-71.4\t4\n"
                   "US\t03431\tKeene\tNew Hampshire\tNH\tCheshire\t005\t\t\t42.9\t-72.3\t4\n");
    RunSamdb({"import", "--no-cty", "--no-grid",
              "--uls", db_dir_->File("uls"), "--db", db_dir_->File("sam.db"),
              "--zip-dir", db_dir_->File("zip"), "--counties", db_dir_->File("counties.txt")},
             db_dir_->path());
  }
  static void TearDownTestSuite() {
    delete db_dir_;
    db_dir_ = nullptr;
  }

  static std::string Db() { return db_dir_->File("sam.db"); }

  // A BBS directory `name` under the test's directory with the settings, trailers,
  // information text and zip index, and `incoming` as CALLQS.IN.
  std::string MakeBbs(const std::string& name, const std::string& incoming,
                      const std::string& root = {}) {
    // `root` lets a test place the directory on another file system, as the full disk test does.
    std::string dir = (root.empty() ? dir_.path() : root) + "/" + name;
    fs::create_directories(dir);
    auto write = [&](const std::string& f, const std::string& text) {
      // The temporary stream closes at the end of the statement, so the file is complete before
      // any process is started on it.
      std::ofstream(dir + "/" + f, std::ios::binary) << text;
    };
    // A split size no reply reaches: one request, one reply message.
    write("CALLDESK.CFG", CrLf({"N0BBSX", "CALLQS", " ", "NO", " ", "2000", "100000"}));
    write("MSGCUT.CFG", "");
    write("CALLDESK.TRL", CrLf({"Send I for help"}));
    write("ROTATE.TRL", CrLf({"2   ", "73 de N0BBSX", "Good DX"}));
    write("CALLDESK.REP", CrLf({"Calldesk answers callsign, FIND, Z and INFO requests."}));
    for (const auto& e : fs::directory_iterator(db_dir_->File("zip")))
      fs::copy_file(e.path(), dir + "/" + e.path().filename().string(),
                    fs::copy_options::overwrite_existing);
    write("CALLQS.IN", incoming);
    return dir;
  }

  // The lock wait lets a second run on the same directory wait for the first; the test of a busy
  // file passes 0 in its place.
  static std::vector<std::string> Env(int id) {
    return {"SAMAPI=" + std::to_string(id), "CALLDESK_LOCK_WAIT=30"};
  }

  // A timeout is recorded as a failure but the result is still returned, so callers can go on to
  // check the exit code and output.
  ProcessResult RunToEnd(const std::string& dir, int id) {
    ProcessResult r = RunProcess({Binary("calldesk")}, dir, Env(id), {}, 120);
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  // What the BBS got from a directory: replies it took away before, and CALLQS.OUT.
  static void ExpectFinished(const std::string& dir, const std::vector<std::string>& senders,
                             const std::string& taken, const std::string& context,
                             const std::string& may_have_two = {}) {
    ExpectExactlyOnce(senders, taken + ReadIfExists(dir + "/CALLQS.OUT"),
                      ReadIfExists(dir + "/CALLDESK.LOG"), context, may_have_two);
    for (const char* left : {"CALLQS.IN", "CALLQS.JNL", "CALLQS.RPL", "CALLQS.BAD"})
      EXPECT_FALSE(fs::exists(dir + "/" + left)) << context << ": " << left;
  }

  static ScopedTempDir* db_dir_;
  ScopedTempDir dir_;
};

ScopedTempDir* ReliabilityE2eTest::db_dir_ = nullptr;

using Clock = std::chrono::steady_clock;

TEST_F(ReliabilityE2eTest, KilledAtAnyInstantEveryMessageIsAnsweredOnce) {
  const int kills = EnvInt("CALLDESK_CRASH_KILLS", 60);
  const int messages = EnvInt("CALLDESK_CRASH_MESSAGES", 300);
  const unsigned seed =
      static_cast<unsigned>(EnvInt("CALLDESK_CRASH_SEED", static_cast<int>(time(nullptr))));
  SCOPED_TRACE("CALLDESK_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  const Batch batch = MakeBatch(messages, 0);
  const Batch later = MakeBatch(20, messages);  // what the BBS adds between two runs

  const int id = UniqueSamapiId();
  SamapidProcess samapid(Db(), id);
  ASSERT_TRUE(samapid.WaitReady()) << samapid.Stderr();

  // The length of a whole run, to spread the kills over all of it, its end included.
  std::string calibrate = MakeBbs("calibrate", batch.text);
  auto start = Clock::now();
  ASSERT_EQ(RunToEnd(calibrate, id).exit_code, 0);
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  ExpectFinished(calibrate, batch.senders, "", "uninterrupted run");
  std::uniform_int_distribution<long> delay(0, whole.count() * 11 / 10);

  int killed = 0, torn_taken = 0, emptied_pending = 0;
  for (int k = 0; k < kills; ++k) {
    std::string dir = MakeBbs("kill" + std::to_string(k), batch.text);
    long us = delay(rng);
    std::string context = "kill " + std::to_string(k) + " after " + std::to_string(us) + " us";
    pid_t pid = StartProcess({Binary("calldesk")}, dir, Env(id));
    ASSERT_GT(pid, 0);
    usleep(static_cast<useconds_t>(us));
    if (kill(pid, SIGKILL) == 0) ++killed;
    WaitProcess(pid);

    // Between the two runs the BBS may add messages and may take the replies away:
    // deleting the file, renaming it first, or copying it and emptying it in place.
    std::vector<std::string> senders = batch.senders;
    if (k % 3 == 1) {
      AppendTo(dir + "/CALLQS.IN", later.text);
      senders.insert(senders.end(), later.senders.begin(), later.senders.end());
    }
    std::string taken, may_have_two;
    const int bbs = k % 4;
    if (bbs != 0 && fs::exists(dir + "/CALLQS.OUT")) {
      taken = WithoutTornTail(ReadIfExists(dir + "/CALLQS.OUT"), &torn_taken);
      if (bbs == 1) fs::remove(dir + "/CALLQS.OUT");
      if (bbs == 2) fs::rename(dir + "/CALLQS.OUT", dir + "/CALLQS.FWD");
      if (bbs == 3) {
        may_have_two = PendingSender(dir);
        if (!may_have_two.empty()) ++emptied_pending;
        fs::resize_file(dir + "/CALLQS.OUT", 0);
      }
    }
    ProcessResult r = RunToEnd(dir, id);
    EXPECT_EQ(r.exit_code, 0) << context << "\n" << r.out;
    ExpectFinished(dir, senders, taken, context, may_have_two);
    if (::testing::Test::HasFailure()) break;
    fs::remove_all(dir);
  }
  EXPECT_GT(killed, kills / 2);  // most kills hit a running process
  RecordProperty("kills", killed);
  RecordProperty("torn_replies_taken", torn_taken);
  RecordProperty("emptied_while_pending", emptied_pending);
}

// The instants a timed kill rarely hits, hit exactly: just before a reply's write,
// inside it, just after it, and between two messages; then the BBS leaves the reply
// file, deletes it, renames it away or empties it in place before the next run.
TEST_F(ReliabilityE2eTest, KilledAtAnExactWriteEveryMessageIsAnsweredOnce) {
  struct Kill {
    const char* file;
    int count;
    const char* how;
  } kills[] = {{"CALLQS.OUT", 5, "before"},
               {"CALLQS.OUT", 5, "torn"},
               {"CALLQS.OUT", 5, "after"},
               {"CALLQS.OUT", 1, "before"},
               {"CALLDESK.LOG", 6, "before"}};
  enum Bbs { kLeft, kDeleted, kRenamed, kEmptied };
  const Batch batch = MakeBatch(12, 0);
  const int id = UniqueSamapiId();
  SamapidProcess samapid(Db(), id);
  ASSERT_TRUE(samapid.WaitReady()) << samapid.Stderr();
  int n = 0;
  for (const Kill& kill : kills) {
    for (Bbs bbs : {kLeft, kDeleted, kRenamed, kEmptied}) {
      std::string context = std::string("killed ") + kill.how + " write " +
                            std::to_string(kill.count) + " to " + kill.file + ", bbs " +
                            std::to_string(bbs);
      std::string dir = MakeBbs("exact" + std::to_string(n++), batch.text);
      std::vector<std::string> env = Env(id);
      env.insert(env.end(), {"LD_PRELOAD=" + Binary("libkill_at_write.so"),
                             "ASAN_OPTIONS=" + SanitizerOptionsWithPreload(),
                             std::string("KILL_AT_WRITE_FILE=") + kill.file,
                             "KILL_AT_WRITE_COUNT=" + std::to_string(kill.count),
                             std::string("KILL_AT_WRITE_HOW=") + kill.how});
      ProcessResult first = RunProcess({Binary("calldesk")}, dir, env, {}, 120);
      ASSERT_EQ(first.exit_code, 128 + SIGKILL) << context << "\n" << first.out << first.err;

      std::string taken, may_have_two;
      int torn = 0;
      if (bbs != kLeft && fs::exists(dir + "/CALLQS.OUT")) {
        taken = WithoutTornTail(ReadIfExists(dir + "/CALLQS.OUT"), &torn);
        if (bbs == kDeleted) fs::remove(dir + "/CALLQS.OUT");
        if (bbs == kRenamed) fs::rename(dir + "/CALLQS.OUT", dir + "/CALLQS.FWD");
        if (bbs == kEmptied) {
          // A reply between its two records: nothing tells any more whether its
          // write happened. Between two messages nothing is pending.
          may_have_two = PendingSender(dir);
          EXPECT_EQ(!may_have_two.empty(), std::string(kill.file) == "CALLQS.OUT") << context;
          fs::resize_file(dir + "/CALLQS.OUT", 0);
        }
      }
      EXPECT_EQ(torn, std::string(kill.how) == "torn" && bbs != kLeft ? 1 : 0) << context;
      ProcessResult second = RunToEnd(dir, id);
      EXPECT_EQ(second.exit_code, 0) << context << "\n" << second.out;
      ExpectFinished(dir, batch.senders, taken, context, may_have_two);
    }
  }
}

TEST_F(ReliabilityE2eTest, ALostServiceAnswersNothingWronglyAndTheNextRunFinishes) {
  const Batch batch = MakeBatch(200, 0, /*only_known=*/true);
  std::mt19937 rng(static_cast<unsigned>(time(nullptr)));
  const int id = UniqueSamapiId();
  // How long the replies of the whole batch are: the service is killed when the
  // run has written part of them, however fast or slow the machine is.
  uint64_t whole = 0;
  {
    SamapidProcess samapid(Db(), id);
    ASSERT_TRUE(samapid.WaitReady()) << samapid.Stderr();
    std::string dir = MakeBbs("lost-calibrate", batch.text);
    ASSERT_EQ(RunToEnd(dir, id).exit_code, 0);
    whole = ReadIfExists(dir + "/CALLQS.OUT").size();
  }
  int lost = 0;
  for (int k = 0; k < 6; ++k) {
    std::string dir = MakeBbs("lost" + std::to_string(k), batch.text);
    std::string context = "service kill " + std::to_string(k);
    int first_exit;
    {
      SamapidProcess samapid(Db(), id);
      ASSERT_TRUE(samapid.WaitReady()) << samapid.Stderr();
      pid_t pid = StartProcess({Binary("calldesk")}, dir, Env(id));
      // Once a random part of the batch, between a tenth and seven tenths, is answered.
      const uint64_t part =
          std::uniform_int_distribution<uint64_t>(whole / 10, whole * 7 / 10)(rng);
      for (auto until = Clock::now() + std::chrono::seconds(60);
           Clock::now() < until && StillRunning(pid) &&
           ReadIfExists(dir + "/CALLQS.OUT").size() < part;)
        usleep(200);
      kill(samapid.pid(), SIGKILL);
      first_exit = WaitProcess(pid);
    }
    const std::string first_replies = ReadIfExists(dir + "/CALLQS.OUT");
    EXPECT_EQ(first_replies.find(kNotInDatabase), std::string::npos) << context;
    EXPECT_FALSE(fs::exists(dir + "/CALLQS.BAD")) << context;
    if (first_exit == 69) {
      ++lost;
      std::string error_log = ReadIfExists(dir + "/ERROR.LOG");
      EXPECT_NE(error_log.find("*** Calldesk *** SAMAPI stopped answering\r\n"), std::string::npos)
          << context << "\n" << error_log;
      EXPECT_TRUE(fs::exists(dir + "/CALLQS.IN")) << context;
    } else {
      EXPECT_EQ(first_exit, 0) << context;  // the run was done before the service died
    }
    SamapidProcess again(Db(), id);
    ASSERT_TRUE(again.WaitReady()) << again.Stderr();
    EXPECT_EQ(RunToEnd(dir, id).exit_code, 0) << context;
    ExpectFinished(dir, batch.senders, "", context);
    EXPECT_EQ(ReadIfExists(dir + "/CALLQS.OUT").find(kNotInDatabase), std::string::npos) << context;
  }
  EXPECT_GT(lost, 0);
}

TEST_F(ReliabilityE2eTest, NoServiceAtTheStartLeavesTheBatchAsItIs) {
  const Batch batch = MakeBatch(5, 0);
  std::string dir = MakeBbs("none", batch.text);
  // No service is started for this id. The run says so, still exits with 0, and must leave the
  // batch byte for byte as it was.
  ProcessResult r = RunToEnd(dir, UniqueSamapiId());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("*** Samapi not installed"), std::string::npos) << r.out;
  EXPECT_EQ(ReadIfExists(dir + "/CALLQS.IN"), batch.text);
  EXPECT_FALSE(fs::exists(dir + "/CALLQS.OUT"));
  EXPECT_FALSE(fs::exists(dir + "/CALLQS.JNL"));
}

TEST_F(ReliabilityE2eTest, AJournalWithoutItsIncomingFileIsRemoved) {
  // Left by a run killed after it deleted its answered batch.
  std::string dir = MakeBbs("stale", "");
  fs::remove(dir + "/CALLQS.IN");
  std::ofstream(dir + "/CALLQS.JNL") << std::string(512, ' ');
  // No service runs here either, yet the output must be empty: with no incoming file the run
  // removes the journal without complaining about the service.
  ProcessResult r = RunToEnd(dir, UniqueSamapiId());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(dir + "/CALLQS.JNL"));
  EXPECT_FALSE(fs::exists(dir + "/CALLQS.OUT"));
}

// A tmpfs of its own, unmounted at the end.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& path) : path_(path) {
    fs::create_directories(path_);
    mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=4m") == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Fills the disk up to `free_bytes` left, with a file that Free() removes.
  void FillLeaving(uint64_t free_bytes) {
    int fd = open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::string block(4096, 'x');
    while (fs::space(path_).available >= free_bytes + block.size() &&
           write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size())) {
    }
    close(fd);
  }
  void Free() { fs::remove(path_ + "/filler"); }

 private:
  std::string path_;
  bool mounted_ = false;
};

TEST_F(ReliabilityE2eTest, AFullDiskLosesNothing) {
  SmallDisk disk(dir_.File("disk"));
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const Batch batch = MakeBatch(300, 0);
  const int id = UniqueSamapiId();
  SamapidProcess samapid(Db(), id);
  ASSERT_TRUE(samapid.WaitReady()) << samapid.Stderr();
  const unsigned seed =
      static_cast<unsigned>(EnvInt("CALLDESK_CRASH_SEED", static_cast<int>(time(nullptr))));
  SCOPED_TRACE("CALLDESK_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  int failed_runs = 0;
  // Full before the start (nothing left, one page, a few), then at random sizes.
  const uint64_t fixed[] = {0, 4096, 4591, 12 * 1024};
  const int rounds = EnvInt("CALLDESK_FULL_DISK_ROUNDS", 10);
  for (int k = 0; k < rounds; ++k) {
    std::string dir = MakeBbs("full" + std::to_string(k), batch.text, dir_.File("disk"));
    uint64_t room = k < 4 ? fixed[k]
                          : std::uniform_int_distribution<uint64_t>(0, 200 * 1024)(rng);
    std::string context = "disk full with " + std::to_string(room) + " bytes left";
    disk.FillLeaving(room);
    ProcessResult first = RunToEnd(dir, id);
    EXPECT_EQ(first.exit_code, 0) << context;  // an execution error, never a signal
    EXPECT_FALSE(fs::exists(dir + "/CALLQS.BAD")) << context << "\n" << first.out;
    if (fs::exists(dir + "/CALLQS.IN")) ++failed_runs;
    Counts c;
    CountReplies(ReadIfExists(dir + "/CALLQS.OUT"), &c);
    EXPECT_FALSE(c.torn) << context << ": " << c.trouble;
    disk.Free();
    if (fs::exists(dir + "/CALLQS.IN")) {
      EXPECT_EQ(RunToEnd(dir, id).exit_code, 0) << context;
    }
    ExpectFinished(dir, batch.senders, "", context);
    fs::remove_all(dir);
  }
  EXPECT_GT(failed_runs, 0);
}

TEST_F(ReliabilityE2eTest, TwoRunsOnOneIncomingFileTakeTurns) {
  const Batch batch = MakeBatch(300, 0);
  const int id = UniqueSamapiId();
  SamapidProcess samapid(Db(), id);
  ASSERT_TRUE(samapid.WaitReady()) << samapid.Stderr();
  for (int k = 0; k < 3; ++k) {
    std::string dir = MakeBbs("two" + std::to_string(k), batch.text);
    pid_t a = StartProcess({Binary("calldesk")}, dir, Env(id));
    // The second start trails the first by 0, 20 and 40 ms, to meet it at different stages.
    // Whichever run comes second must exit with 0 and answer nothing again.
    usleep(static_cast<useconds_t>(k * 20000));
    pid_t b = StartProcess({Binary("calldesk")}, dir, Env(id));
    EXPECT_EQ(WaitProcess(a), 0);
    EXPECT_EQ(WaitProcess(b), 0);
    ExpectFinished(dir, batch.senders, "", "two runs, " + std::to_string(k));
  }
}

TEST_F(ReliabilityE2eTest, ARunThatCannotWaitLongerTouchesNothing) {
  const Batch batch = MakeBatch(5, 0);
  std::string dir = MakeBbs("busy", batch.text);
  // flock() belongs to the open file description, so the lock taken through this descriptor blocks
  // a run that opens the file itself. A read-only descriptor is enough for an exclusive lock.
  int held = open((dir + "/CALLQS.IN").c_str(), O_RDONLY);
  ASSERT_EQ(flock(held, LOCK_EX), 0);  // another run at work
  const int id = UniqueSamapiId();
  SamapidProcess samapid(Db(), id);
  ASSERT_TRUE(samapid.WaitReady()) << samapid.Stderr();
  ProcessResult r = RunProcess({Binary("calldesk")}, dir,
                               {"SAMAPI=" + std::to_string(id), "CALLDESK_LOCK_WAIT=0"});
  close(held);
  // Exit code 75 tells a busy file apart from the lost service's 69. The service is up in this
  // test, so the lock is the only obstacle.
  EXPECT_EQ(r.exit_code, 75);
  EXPECT_NE(r.out.find("another run is still answering CALLQS.IN"), std::string::npos) << r.out;
  EXPECT_EQ(ReadIfExists(dir + "/CALLQS.IN"), batch.text);
  for (const char* f : {"CALLQS.OUT", "CALLDESK.LOG", "CALLQS.JNL", "ERROR.LOG"})
    EXPECT_FALSE(fs::exists(dir + "/" + f)) << f;
}

}  // namespace
}  // namespace calldesk::testing
