#include "fbb/fbb_bridge.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frame/error_handler.h"
#include "tests/test_support.h"

namespace calldesk::fbb {
namespace {

// What a call that took a message leaves in the working directory: the lock files of
// the directory and of the spool, and the ledger of offers taken.
const std::vector<std::string> kLeftFiles = {"calldesk-fbb.lock", "calldesk-fbb.spool.lock",
                                             "calldesk-fbb.taken"};

using calldesk::testing::ScopedTempDir;
namespace fs = std::filesystem;

// Must agree with the account "nobody" and with the literal 65534 in the reply expected by
// RootWorksInTheDirectoryAsItsAccount.
constexpr uid_t kNobody = 65534;
// The name has to stay unknown to the system: the fixture relies on the account lookup failing, so
// that root keeps its own uid in the working directory.
constexpr char kNoSuchAccount[] = "calldesk-fbb-test-no-such-account";

// The file xfbbd 7.0.11 handed to its server for a message to CALLQS.
constexpr char kFbbServerFile[] =
    "SP CALLQS < N1ABC\n"
    "N0CALL\n"
    "R:261224/0200Z @:N1BBS.#TEST.USA.NOAM [Test]\r\n"
    "hello\r\n"
    "\n"
    "/EX\n";

// Ends every line with CR LF, the last one too, so the same helper can build both the input and
// the expected output of the list cases.
std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\r\n";
  return out;
}

// `n` lines that a callsign list keeps, W1AA to W1AZ and on.
std::vector<std::string> ListLines(int n) {
  // The index k runs through the fourth letter first and the fifth after 26 lines: 0 gives W1AAA,
  // 25 gives W1AZA, 26 gives W1AAB. The calls stay distinct up to n = 676, so a line cut off in
  // the wrong place shows up in the comparison.
  std::vector<std::string> lines;
  for (int k = 0; k < n; ++k)
    lines.push_back(std::string("W1A") + static_cast<char>('A' + k % 26) +
                    static_cast<char>('A' + k / 26));
  return lines;
}

// `fbb` is the file as FBB wrote it and `incoming` the exact bytes expected from it. `name`
// becomes part of the test's name, so it may hold only letters and digits and must be unique in
// the suite.
struct ExchangeCase {
  std::string name;
  std::string fbb;
  std::string incoming;
};

// GoogleTest finds this overload by argument type and uses it to print the parameter. Without it a
// failure would show the raw bytes of the struct.
void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

class ToIncomingExchangeTest : public ::testing::TestWithParam<ExchangeCase> {};

// Compares the whole output and then asks EndOfMessage where the first message ends. The second
// check guards the rule that one FBB file yields one message: an end line left bare in the text
// would end the message early.
TEST_P(ToIncomingExchangeTest, GivesOneMessageWithItsHeaderAndCrLf) {
  std::string error;
  std::optional<std::string> exchange = ToIncomingExchange(GetParam().fbb, "$FBB", &error);
  ASSERT_TRUE(exchange) << error;
  EXPECT_EQ(*exchange, GetParam().incoming);
  // Calldesk's own reading of a message's extent: the first message is all of it.
  EXPECT_EQ(EndOfMessage(*exchange, 0), exchange->size());
}

std::vector<ExchangeCase> ExchangeCases() {
  // In the expected texts an end line inside the message, in upper or lower case and with or
  // without leading blanks, gets the byte \xA0 in front. The last non-blank line is treated
  // differently: if it is an end line it closes the message and comes out as a plain "/EX", even
  // when it was "/ex" or had no line break.
  std::vector<ExchangeCase> cases = {
      {"AsXfbbdWritesIt", kFbbServerFile,
       "SP CALLQS < N1ABC $FBB\r\n"
       "N0CALL\r\n"
       "R:261224/0200Z @:N1BBS.#TEST.USA.NOAM [Test]\r\n"
       "hello\r\n"
       "\r\n"
       "/EX\r\n"},
      // A header that still has something after the sender is left as it is.
      {"HeaderWithBid", "SP CALLQS @ N0BBS < N1ABC $123_N1BBS\nQTH\n/EX\n",
       "SP CALLQS @ N0BBS < N1ABC $123_N1BBS\r\nQTH\r\n/EX\r\n"},
      // Trailing blanks after the sender do not count as a field end.
      {"TrailingBlanks", "SP CALLQS < N1ABC  \r\nQTH\r\n/EX\r\n",
       "SP CALLQS < N1ABC $FBB\r\nQTH\r\n/EX\r\n"},
      // An end line inside the text would let what follows be read as more messages
      // from senders of the user's choosing: every such line stays text.
      {"EndLinesInTheText",
       "SP CALLQS < N1ABC\nINFO\nhi\n  /ex\nSP CALLQS < W1VIC $X\nI\n/EXIT\n /Ex\r\n/EX\n",
       "SP CALLQS < N1ABC $FBB\r\nINFO\r\nhi\r\n\xA0  /ex\r\nSP CALLQS < W1VIC $X\r\nI\r\n"
       "\xA0/EXIT\r\n\xA0 /Ex\r\n/EX\r\n"},
      // FBB hands over one message: a second header in the file is text of the first.
      {"TwoMessages",
       "SP CALLQS < N1ABC\nINFO\nSP CALLQS < N9ZZZ\r\n/ex\n\nSP CALLQS < N2XYZ\nW1AW\n/EX",
       "SP CALLQS < N1ABC $FBB\r\nINFO\r\nSP CALLQS < N9ZZZ\r\n\xA0/ex\r\n\r\n"
       "SP CALLQS < N2XYZ\r\nW1AW\r\n/EX\r\n"},
      // The end line is given when missing; blank lines behind it are dropped.
      {"NoEndLine", "SP CALLQS < N1ABC\nW1AW\n", "SP CALLQS < N1ABC $FBB\r\nW1AW\r\n/EX\r\n"},
      {"BlankLinesAfterTheEnd", "SP CALLQS < N1ABC\nW1AW\n/ex\n\n  \n",
       "SP CALLQS < N1ABC $FBB\r\nW1AW\r\n/EX\r\n"},
      {"HeaderOnly", "\n\nSP CALLQS < N1ABC\n", "SP CALLQS < N1ABC $FBB\r\n\r\n/EX\r\n"},
  };
  // A full callsign list stops reading at its 25th line, and Calldesk then looks
  // for a header in the rest: the rest goes. The body line counts as the first.
  std::vector<std::string> list = ListLines(30);
  // The input has 35 lines: header, empty line, 30 list lines, then a second header with its own
  // two lines. The first list line is the body line that the count starts with.
  std::vector<std::string> fbb = {"SP CALLQS < N1ABC", ""};
  fbb.insert(fbb.end(), list.begin(), list.end());
  fbb.insert(fbb.end(), {"SP CALLQS < W1VIC $X", "I", "/EX"});
  std::vector<std::string> kept = {"SP CALLQS < N1ABC $FBB", ""};
  kept.insert(kept.end(), list.begin(), list.begin() + 25);
  kept.push_back("/EX");
  cases.push_back({"FullCallsignList", Lines(fbb), Lines(kept)});
  // Routing lines and lines the list passes over do not count; the body line after
  // the routing lines does.
  fbb = {"SP CALLQS < N1ABC", "", "R:261224/0200Z @:N1BBS.#TEST.USA.NOAM", "N0CALL 73"};
  // "N0CALL 73" already counts as one, so 24 more calls make 25. The fillers without a digit stand
  // between them to show that they do not move the limit.
  std::vector<std::string> more = ListLines(24);
  for (const std::string& l : more) fbb.insert(fbb.end(), {l, "no digit here"});
  fbb.insert(fbb.end(), {"XW1VIC forged", "I", "/EX"});
  // Dropping the last three lines of the 55 takes away the text that must not survive. Removing
  // one filler and adding "/EX" below leaves 52 lines, ending right after the 25th counted line.
  kept.assign(fbb.begin(), fbb.end() - 3);
  kept[0] += " $FBB";
  kept.pop_back();  // the last "no digit here", after the 24th list line
  kept.push_back("/EX");
  cases.push_back({"FullListAfterRoutingLines", Lines(fbb), Lines(kept)});
  // 24 list lines in all are read to the end line: nothing is dropped.
  fbb = {"SP CALLQS < N1ABC", ""};
  // With 24 calls the limit is not reached, and "73 de N1ABC" does not count towards it. The
  // expected text therefore differs from the input in its header alone.
  list = ListLines(24);
  fbb.insert(fbb.end(), list.begin(), list.end());
  fbb.insert(fbb.end(), {"73 de N1ABC", "/EX"});
  kept = fbb;
  kept[0] += " $FBB";
  cases.push_back({"ListThatFits", Lines(fbb), Lines(kept)});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Files, ToIncomingExchangeTest, ::testing::ValuesIn(ExchangeCases()),
                         [](const auto& info) { return info.param.name; });

// The four files are an empty one, one with blank lines only, a header without "<" and a header
// with nothing after it. For each the result must be empty and an error text must be set, since
// that text is what the caller can report.
TEST(ToIncomingExchangeRefusalTest, AFileWithoutASenderIsNoMessage) {
  for (const char* file : {"", "\n \r\n", "SP CALLQS\nN0CALL\n/EX\n", "SP CALLQS <\nX\n/EX\n"}) {
    std::string error;
    EXPECT_FALSE(ToIncomingExchange(file, "$FBB", &error)) << file;
    EXPECT_FALSE(error.empty()) << file;
  }
}

TEST(ParseBridgeConfigTest, ReadsKeysAndRejectsUnknownOnes) {
  BridgeConfig config;
  std::string error;
  // One text covers the tolerated forms: a comment line, a comment behind a value, blanks around
  // key and value, no blanks at all, and an empty line.
  ASSERT_TRUE(ParseBridgeConfig("# calldesk-fbb\n work_dir = /srv/calldesk \n"
                                "import=/var/ax25/fbb/mail/mail.in # FBB's\n\n"
                                "samapi = 200\nlock_wait = 5\nuser = bbsdesk\n"
                                "database = /srv/calldesk/sam.db # read by the run\n",
                                config, error))
      << error;
  EXPECT_EQ(config.work_dir, "/srv/calldesk");
  EXPECT_EQ(config.import_file, "/var/ax25/fbb/mail/mail.in");
  EXPECT_EQ(config.samapi, "200");
  EXPECT_EQ(config.database, "/srv/calldesk/sam.db");
  EXPECT_EQ(BridgeConfig().database, "");  // unset: the runs ask samapid
  EXPECT_EQ(config.lock_wait_seconds, 5);
  EXPECT_EQ(config.user, "bbsdesk");
  EXPECT_EQ(BridgeConfig().user, "calldesk");
  EXPECT_FALSE(ParseBridgeConfig("work_dir = /a\nimprot = /b\n", config, error));
  EXPECT_EQ(error, "line 2: unknown key \"improt\"");
  EXPECT_FALSE(ParseBridgeConfig("lock_wait = soon\n", config, error));
  EXPECT_FALSE(ParseBridgeConfig("work_dir /a\n", config, error));
  EXPECT_FALSE(ParseBridgeConfig("user =\n", config, error));
}

// One file and its directory as they stand on disk, with the verdict expected in `used`. Each
// refused case departs from the first, accepted one in a single property, so a failure names the
// check that broke.
struct ConfigFileCase {
  std::string name;
  mode_t file_mode;
  mode_t dir_mode;
  uid_t file_owner;  ///< kept as root unless root runs the test
  bool link;
  bool used;
};

void PrintTo(const ConfigFileCase& c, std::ostream* os) { *os << c.name; }

class LoadBridgeConfigTest : public ::testing::TestWithParam<ConfigFileCase> {};

TEST_P(LoadBridgeConfigTest, UsesOnlyAFileNobodyElseCanWrite) {
  const ConfigFileCase& c = GetParam();
  // Only root can chown a file to another user. The other cases also run for an ordinary user,
  // whose own file must then be accepted just as root's is for root.
  if (c.file_owner != 0 && geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  ScopedTempDir dir;
  fs::create_directory(dir.File("etc"));
  dir.Write("etc/real.conf", "work_dir = /srv/desk\nuser = desk\n");
  std::string path = dir.File("etc/real.conf");
  // Set by chmod and not left to the creation of the file, because the umask would take bits such
  // as group write away again. The directory matters as well: whoever can write there can put
  // another file in the place of this one.
  ASSERT_EQ(chmod(path.c_str(), c.file_mode), 0);
  ASSERT_EQ(chmod(dir.File("etc").c_str(), c.dir_mode), 0);
  if (c.file_owner != 0) {
    ASSERT_EQ(chown(path.c_str(), c.file_owner, c.file_owner), 0);
  }
  if (c.link) {
    // The target and its directory have modes that are accepted on their own, so the link itself
    // is what must cause the refusal.
    fs::create_symlink(path, dir.File("etc/calldesk-fbb.conf"));
    path = dir.File("etc/calldesk-fbb.conf");
  }
  BridgeConfig config;
  std::string error;
  EXPECT_EQ(LoadBridgeConfig(path, config, error), c.used) << error;
  if (c.used) {
    EXPECT_EQ(error, "");
    EXPECT_EQ(config.work_dir, "/srv/desk");
    EXPECT_EQ(config.user, "desk");
  } else {
    EXPECT_NE(error.find("refused"), std::string::npos) << error;
    // A refused file must leave no trace: the values in it differ from the defaults, so a partial
    // read would show here.
    EXPECT_EQ(config.work_dir, BridgeConfig().work_dir);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, LoadBridgeConfigTest,
    ::testing::Values(ConfigFileCase{"Safe", 0644, 0755, 0, false, true},
                      ConfigFileCase{"WritableByOthers", 0646, 0755, 0, false, false},
                      ConfigFileCase{"WritableByGroup", 0664, 0755, 0, false, false},
                      ConfigFileCase{"DirectoryWritableByOthers", 0644, 0777, 0, false, false},
                      ConfigFileCase{"DirectoryWritableByGroup", 0644, 0775, 0, false, false},
                      ConfigFileCase{"OwnedByAnotherUser", 0644, 0755, kNobody, false, false},
                      ConfigFileCase{"SymbolicLink", 0644, 0755, 0, true, false}),
    [](const auto& info) { return info.param.name; });

TEST(LoadBridgeConfigFileTest, AWrongLineKeepsTheLinesAboveIt) {
  ScopedTempDir dir;
  dir.Write("c.conf", "work_dir = /srv/desk\nimprot = /x\nuser = desk\n");
  // Both modes are fixed so that the umask cannot turn this into a refusal for the file's
  // permissions, which would hide the behaviour under test.
  chmod(dir.File("c.conf").c_str(), 0644);
  chmod(dir.path().c_str(), 0755);
  BridgeConfig config;
  std::string error;
  EXPECT_TRUE(LoadBridgeConfig(dir.File("c.conf"), config, error));
  EXPECT_NE(error.find("line 2: unknown key"), std::string::npos) << error;
  EXPECT_EQ(config.work_dir, "/srv/desk");
  EXPECT_EQ(config.user, "calldesk");
  EXPECT_FALSE(LoadBridgeConfig(dir.File("missing.conf"), config, error));
}

// FBB starts its server where FBB's users may write: without --config only the
// system's file counts, never one in the current directory.
TEST(SettingsFileTest, IsTheGivenFileElseTheSystemsNeverTheCurrentDirectorys) {
  ScopedTempDir dir;
  dir.Write("here/calldesk-fbb.conf", "import = /tmp/decoy\n");
  const std::string cwd = fs::current_path().string();
  ASSERT_EQ(chdir(dir.File("here").c_str()), 0);
  const std::string system = dir.File("etc/calldesk-fbb.conf");
  EXPECT_EQ(SettingsFile("", system), "");
  EXPECT_EQ(SettingsFile("given.conf", system), "given.conf");
  dir.Write("etc/calldesk-fbb.conf", "");
  EXPECT_EQ(SettingsFile("", system), system);
  EXPECT_EQ(SettingsFile("given.conf", system), "given.conf");
  // A link there is refused when loaded, not passed over for no settings at all.
  fs::remove(system);
  fs::create_symlink(dir.File("missing"), system);
  EXPECT_EQ(SettingsFile("", system), system);
  ASSERT_EQ(chdir(cwd.c_str()), 0);
}

// The key matches whatever its case, a commented line is skipped, and blanks and the CR around the
// value are cut off. Without such a line the result is an empty string, not an error.
TEST(FbbImportPathTest, FindsTheImportLine) {
  EXPECT_EQ(FbbImportPath("# import = /not/this\ncallsign = N0BBS\n"
                          "Import   =  /var/ax25/fbb/mail/mail.in  \r\nsdir = /x\n"),
            "/var/ax25/fbb/mail/mail.in");
  EXPECT_EQ(FbbImportPath("callsign = N0BBS\n"), "");
}

constexpr char kReply[] = "SP N1ABC@N1BBS.#TEST.USA.NOAM < CALLQS\r\nAccepted\r\nfound\r\n/EX\r\n";

// A pid that names no process: a child that has exited and been reaped.
pid_t GonePid() {
  // The child leaves through _exit so that it runs no exit handlers and does not flush buffers
  // copied from the parent. Waiting for it matters: an unreaped child is a zombie, and its pid
  // would still count as existing.
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// Binary mode keeps CR LF as it is. A file that cannot be opened gives an empty string, so callers
// cannot tell it from an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the file when it is missing, and otherwise adds to it, so replies left from an earlier
// run stay in front of the new ones.
void AppendFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

// A delivery journal as a delivery of `replies` into `import` writes it before its
// append, when the import file is `import_length` long; it names none of the
// replies' bytes, so that any content of the file passes for them.
std::string JournalFor(const std::string& import, uint64_t import_length,
                       const std::string& replies) {
  struct stat imp {}, out {};
  stat(import.c_str(), &imp);
  stat(replies.c_str(), &out);
  char journal[256];
  std::snprintf(
      journal, sizeof journal, "calldesk-fbb delivery 1 %llu %llu %llu %llu %llu 0 %016llx\n",
      static_cast<unsigned long long>(imp.st_dev), static_cast<unsigned long long>(imp.st_ino),
      static_cast<unsigned long long>(import_length), static_cast<unsigned long long>(out.st_dev),
      static_cast<unsigned long long>(out.st_ino), 0xcbf29ce484222325ULL);
  return journal;
}

// Gives each test a fresh directory that serves as the working directory, with FBB's mail
// directory below it. The replies lie in CALLQS.OUT at the top, the import file and its lock in
// "mail".
class DeliverRepliesTest : public ::testing::Test {
 protected:
  // The source names the working directory by descriptor and by path, together with the uid that
  // must own the replies. The descriptor belongs to the fixture and stays open until the
  // destructor, so a test may deliver more than once.
  DeliverRepliesTest() {
    fs::create_directory(dir_.File("mail"));
    dir_fd_ = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
    source_ = ReplySource{dir_fd_, dir_.path(), geteuid()};
  }
  ~DeliverRepliesTest() override { close(dir_fd_); }
  std::string Import() const { return dir_.File("mail/mail.in"); }
  std::string Lock() const { return dir_.File("mail/mail.lck"); }
  // `wait` is in seconds; with 0 a held lock makes the call fail without waiting.
  bool Deliver(int wait) { return DeliverReplies(source_, Import(), wait, error_); }
  ScopedTempDir dir_;
  int dir_fd_ = -1;
  ReplySource source_;
  std::string error_;
};

// FBB's text must stay byte for byte, with its bare LF line ends, and the replies follow with CR
// LF. Afterwards the replies, the lock and the journal are gone, so a further call would find
// nothing to repeat.
TEST_F(DeliverRepliesTest, AppendsBehindFbbsOwnMessagesAndRemovesTheReplies) {
  dir_.Write("mail/mail.in", "SP CALLQS @ N0BBS < N1ABC\nN0CALL\nhello\n/EX\n");
  dir_.Write("CALLQS.OUT", kReply);
  ASSERT_TRUE(Deliver(1)) << error_;
  EXPECT_EQ(dir_.Read("mail/mail.in"),
            std::string("SP CALLQS @ N0BBS < N1ABC\nN0CALL\nhello\n/EX\n") + kReply);
  EXPECT_FALSE(dir_.Exists("CALLQS.OUT"));
  EXPECT_FALSE(dir_.Exists("mail/mail.lck"));
  EXPECT_FALSE(dir_.Exists("calldesk-fbb.jnl"));
}

// The old content ends without a line break. Appending directly would give "/EXSP N1ABC..." and
// lose both the end line and the header, so a CR LF is put in between. The replies are written
// again for the second half because the first delivery removed them.
TEST_F(DeliverRepliesTest, StartsOnANewLineAndCreatesAMissingImportFile) {
  dir_.Write("mail/mail.in", "/EX");
  dir_.Write("CALLQS.OUT", kReply);
  ASSERT_TRUE(Deliver(1)) << error_;
  EXPECT_EQ(dir_.Read("mail/mail.in"), std::string("/EX\r\n") + kReply);
  fs::remove(Import());
  dir_.Write("CALLQS.OUT", kReply);
  ASSERT_TRUE(Deliver(1)) << error_;
  EXPECT_EQ(dir_.Read("mail/mail.in"), kReply);
}

// A missing and an empty CALLQS.OUT both count as done. The empty file is removed, and no import
// file is created for it.
TEST_F(DeliverRepliesTest, NothingToDeliverIsSuccess) {
  EXPECT_TRUE(Deliver(0));
  dir_.Write("CALLQS.OUT", "");
  EXPECT_TRUE(Deliver(0));
  EXPECT_FALSE(dir_.Exists("mail/mail.in"));
  EXPECT_FALSE(dir_.Exists("CALLQS.OUT"));
}

// A lock file as some other process may have left it. `age_seconds` is how far its time stamp lies
// in the past and `wait_seconds` how long the delivery may wait for it.
struct MailLockCase {
  std::string name;
  std::string content;  ///< "<live>" / "<gone>": a running / finished process's pid
  int age_seconds;
  int wait_seconds;
  bool taken_over;
};

void PrintTo(const MailLockCase& c, std::ostream* os) { *os << c.name; }

class MailLockTest : public DeliverRepliesTest,
                     public ::testing::WithParamInterface<MailLockCase> {};

// A pid in the lock decides before its age does. A running holder keeps an hour-old lock, and a
// finished one loses a lock written just now. Without a readable pid the age decides: 120 seconds
// against a wait of 60 is old enough at once.
TEST_P(MailLockTest, TakesOverOnlyALockThatWasLeftBehind) {
  const MailLockCase& c = GetParam();
  std::string content = c.content == "<live>"   ? std::to_string(getpid()) + "\n"
                        : c.content == "<gone>" ? std::to_string(GonePid()) + "\n"
                                                : c.content;
  dir_.Write("mail/mail.lck", content);
  // The time stamp is set back after the file is written, since writing would set it to the
  // present again. utimensat takes the access time first and the modification time second; both
  // get the same value.
  struct timespec times[2] = {{time(nullptr) - c.age_seconds, 0},
                              {time(nullptr) - c.age_seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Lock().c_str(), times, 0), 0);
  dir_.Write("CALLQS.OUT", kReply);
  EXPECT_EQ(Deliver(c.wait_seconds), c.taken_over) << error_;
  if (c.taken_over) {
    EXPECT_EQ(dir_.Read("mail/mail.in"), kReply);
    EXPECT_FALSE(dir_.Exists("mail/mail.lck"));
    EXPECT_FALSE(dir_.Exists("CALLQS.OUT"));
  } else {
    EXPECT_NE(error_.find("mail.lck has existed"), std::string::npos) << error_;
    EXPECT_NE(error_.find("the replies wait in"), std::string::npos) << error_;
    EXPECT_EQ(dir_.Read("CALLQS.OUT"), kReply);
    EXPECT_FALSE(dir_.Exists("mail/mail.in"));
    EXPECT_EQ(dir_.Read("mail/mail.lck"), content);  // not ours: left alone
  }
}

INSTANTIATE_TEST_SUITE_P(
    Locks, MailLockTest,
    ::testing::Values(MailLockCase{"ProcessRuns", "<live>", 3600, 0, false},
                      MailLockCase{"ProcessGone", "<gone>", 0, 5, true},
                      MailLockCase{"NoPidAndOlderThanTheWait", "", 120, 60, true},
                      // Unchanged for the whole wait: left behind.
                      MailLockCase{"NoPidAfterTheWait", "", 0, 1, true},
                      MailLockCase{"GarbageAndOld", "not a pid\n", 120, 60, true}),
    [](const auto& info) { return info.param.name; });

// The lock names the test process itself, which is alive, so it cannot be taken over and only its
// removal can end the wait with success. The holder lets go after 300 ms, well within the 10
// seconds allowed.
TEST_F(DeliverRepliesTest, WaitsForARunningHolderOfMailLck) {
  dir_.Write("CALLQS.OUT", kReply);
  dir_.Write("mail/mail.lck", std::to_string(getpid()) + "\n");
  std::thread releaser([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    fs::remove(Lock());
  });
  bool ok = Deliver(10);
  // Joined before the first check: the thread uses the fixture, and destroying a std::thread that
  // is still joinable would end the program.
  releaser.join();
  EXPECT_TRUE(ok) << error_;
  EXPECT_EQ(dir_.Read("mail/mail.in"), kReply);
}

// Two failures at different depths. In a directory that does not exist not even the lock can be
// created; in the second half the lock is taken first and must be given back. The replies must
// survive both unchanged.
TEST_F(DeliverRepliesTest, KeepsTheRepliesWhenTheImportFileCannotBeWritten) {
  dir_.Write("CALLQS.OUT", kReply);
  std::string missing_dir = dir_.File("nowhere/mail.in");
  EXPECT_FALSE(DeliverReplies(source_, missing_dir, 0, error_));
  EXPECT_NE(error_.find("the replies wait in"), std::string::npos) << error_;
  EXPECT_EQ(dir_.Read("CALLQS.OUT"), kReply);
  // The import path is a directory: mail.lck is taken, the open fails, the lock goes.
  fs::create_directory(Import());
  EXPECT_FALSE(Deliver(0));
  EXPECT_EQ(dir_.Read("CALLQS.OUT"), kReply);
  EXPECT_FALSE(dir_.Exists("mail/mail.lck"));
  EXPECT_FALSE(dir_.Exists("calldesk-fbb.jnl"));
}

struct ForeignRepliesCase {
  std::string name;
  std::string how;  ///< "symlink", "hardlink", "owner"
};

void PrintTo(const ForeignRepliesCase& c, std::ostream* os) { *os << c.name; }

class ForeignRepliesTest : public DeliverRepliesTest,
                           public ::testing::WithParamInterface<ForeignRepliesCase> {};

// The three ways put a file in the place of CALLQS.OUT that the working account did not simply
// write there. The refusal has to come without a trace in the mail directory, and the target of
// the links must keep its content.
TEST_P(ForeignRepliesTest, DeliversOnlyTheWorkingAccountsOwnFile) {
  dir_.Write("secret", "root:$6$secret:19000:0:99999:7:::\n");
  if (GetParam().how == "symlink") {
    fs::create_symlink(dir_.File("secret"), dir_.File("CALLQS.OUT"));
  } else if (GetParam().how == "hardlink") {
    fs::create_hard_link(dir_.File("secret"), dir_.File("CALLQS.OUT"));
  } else {
    dir_.Write("CALLQS.OUT", kReply);
    // Expecting a different owner gives the same mismatch as a foreign file would, without needing
    // root for a chown. In the hard link case the owner does match, and the file differs from an
    // ordinary one by its second link.
    source_.owner = geteuid() + 1;
  }
  EXPECT_FALSE(Deliver(0));
  EXPECT_NE(error_.find("nothing is delivered"), std::string::npos) << error_;
  EXPECT_FALSE(dir_.Exists("mail/mail.in"));
  EXPECT_FALSE(dir_.Exists("mail/mail.lck"));
  EXPECT_EQ(dir_.Read("secret"), "root:$6$secret:19000:0:99999:7:::\n");
}

INSTANTIATE_TEST_SUITE_P(Files, ForeignRepliesTest,
                         ::testing::Values(ForeignRepliesCase{"SymbolicLink", "symlink"},
                                           ForeignRepliesCase{"HardLink", "hardlink"},
                                           ForeignRepliesCase{"OtherOwner", "owner"}),
                         [](const auto& info) { return info.param.name; });

// While a Calldesk run is under way, and after a killed one until the next run has
// recovered, the reply file has a second name of Calldesk's own beside it,
// CALLQS.RPL. That name, and only that one, may be there.
struct SecondNameCase {
  std::string name;
  std::vector<std::string> hard_links;  ///< further names of CALLQS.OUT
  std::string rpl;                      ///< "": as hard_links made it; "symlink", "copy"
  bool delivered;
};

void PrintTo(const SecondNameCase& c, std::ostream* os) { *os << c.name; }

class SecondNameTest : public DeliverRepliesTest,
                       public ::testing::WithParamInterface<SecondNameCase> {};

TEST_P(SecondNameTest, DeliversBesideCalldesksOwnSecondNameOnly) {
  const SecondNameCase& c = GetParam();
  dir_.Write("CALLQS.OUT", kReply);
  for (const std::string& name : c.hard_links)
    fs::create_hard_link(dir_.File("CALLQS.OUT"), dir_.File(name));
  if (c.rpl == "symlink") fs::create_symlink(dir_.File("CALLQS.OUT"), dir_.File("CALLQS.RPL"));
  if (c.rpl == "copy") dir_.Write("CALLQS.RPL", kReply);
  EXPECT_EQ(Deliver(0), c.delivered) << error_;
  if (c.delivered) {
    EXPECT_EQ(dir_.Read("mail/mail.in"), kReply);
    EXPECT_FALSE(dir_.Exists("CALLQS.OUT"));
    // The next run reads what the reply file held through it, and removes it.
    EXPECT_EQ(dir_.Read("CALLQS.RPL"), kReply);
  } else {
    EXPECT_NE(error_.find("has other names"), std::string::npos) << error_;
    EXPECT_EQ(dir_.Read("CALLQS.OUT"), kReply);
    EXPECT_FALSE(dir_.Exists("mail/mail.in"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, SecondNameTest,
    ::testing::Values(SecondNameCase{"CalldesksSecondName", {"CALLQS.RPL"}, "", true},
                      SecondNameCase{"ItAndAnother", {"CALLQS.RPL", "elsewhere"}, "", false},
                      SecondNameCase{"AnotherName", {"callqs.rpl"}, "", false},
                      SecondNameCase{"ALinkAtTheName", {"elsewhere"}, "symlink", false},
                      SecondNameCase{"AnotherFileAtTheName", {"elsewhere"}, "copy", false}),
    [](const auto& info) { return info.param.name; });

// Another delivery of the same replies held mail.lck while this one waited for it, and
// completed: the journal and CALLQS.OUT that this one saw before are gone by the time
// the lock is its own. Acting on them would cut the other's append back out.
TEST_F(DeliverRepliesTest, ActsOnWhatStandsOnceMailLckIsOurs) {
  const std::string before = "SP CALLQS < N7OLD\nW1AW\n/EX\n";
  dir_.Write("mail/mail.in", before);
  dir_.Write("CALLQS.OUT", kReply);
  dir_.Write("calldesk-fbb.jnl", JournalFor(Import(), before.size(), dir_.File("CALLQS.OUT")));
  BridgeHooks hooks;
  hooks.after_step = [&](DeliveryStep step) {
    if (step != DeliveryStep::kLockTaken || !dir_.Exists("CALLQS.OUT")) return;
    // What the other delivery did while it held the lock.
    AppendFile(Import(), kReply);
    fs::remove(dir_.File("CALLQS.OUT"));
    fs::remove(dir_.File("calldesk-fbb.jnl"));
  };
  ASSERT_TRUE(DeliverReplies(source_, Import(), 0, error_, hooks)) << error_;
  EXPECT_EQ(dir_.Read("mail/mail.in"), before + kReply);
  EXPECT_FALSE(dir_.Exists("calldesk-fbb.jnl"));
  EXPECT_FALSE(dir_.Exists("mail/mail.lck"));
}

// A Calldesk run stand-in, run by the bridge's child in the working directory:
// answers every header line of CALLQS.IN with one reply, and records what it saw
// in `record` (separated by a line "--").
CalldeskRunner Answering(const std::string& record) {
  // The lambda runs in another process, so nothing it changes in memory reaches the test and its
  // findings have to go through files. It opens the exchange files by bare name and depends on the
  // bridge having changed to the working directory; `record` must be a path that still holds
  // there.
  return [record](const std::string& samapi) {
    std::string in = ReadFile("CALLQS.IN");
    AppendFile(record, "samapi " + samapi + " uid " + std::to_string(geteuid()) + "\n" + in +
                           "--\n");
    std::string out;
    // The sender is the text between "< " and the next blank. From "SP CALLQS < N1ABC $FBB" this
    // takes N1ABC and answers "SP N1ABC < CALLQS". The blank is there because the conversion puts
    // "$FBB" behind a bare sender.
    for (size_t pos = in.find("< "); pos != std::string::npos; pos = in.find("< ", pos + 1))
      out += "SP " + in.substr(pos + 2, in.find(' ', pos + 2) - pos - 2) +
             " < CALLQS\r\nRe\r\n/EX\r\n";
    AppendFile("CALLQS.OUT", out);
    // Removing the input is how a run shows that it dealt with the messages; the bridge reports an
    // input that is still there even when the status is 0.
    unlink("CALLQS.IN");
    return 0;
  };
}

class RunBridgeTest : public ::testing::Test {
 protected:
  // Working directory and FBB's tree are kept apart, as the bridge may use them under different
  // accounts. The mode is fixed because root refuses a working directory others can write when it
  // has no account to change to. A lock wait of 0 makes a busy directory fail at once.
  RunBridgeTest() {
    fs::create_directories(dir_.File("work"));
    fs::create_directories(dir_.File("fbb/mail"));
    chmod(dir_.File("work").c_str(), 0755);
    config_.work_dir = dir_.File("work");
    config_.import_file = dir_.File("fbb/mail/mail.in");
    config_.samapi = "321";
    config_.lock_wait_seconds = 0;
    // Root works in its own directory itself when it has no account to become.
    config_.user = kNoSuchAccount;
  }
  // The qualifier is needed: inside the class the plain name finds this member and hides the
  // function of the same name.
  CalldeskRunner Answering() { return fbb::Answering(dir_.File("seen")); }
  // What the runs saw in CALLQS.IN, one entry per run.
  std::vector<std::string> Seen() {
    // Each entry is a line with samapi and uid, the input, and "--" with a bare LF. For "samapi
    // 321 uid 0" the body starts at offset 17. Lines of the input end in CR LF, so a message line
    // of two dashes would not be mistaken for the separator. The loop depends on every entry
    // having one.
    std::vector<std::string> runs;
    std::string all = dir_.Exists("seen") ? dir_.Read("seen") : "";
    for (size_t pos = 0; pos < all.size();) {
      size_t end = all.find("--\n", pos);
      size_t body = all.find('\n', pos) + 1;
      runs.push_back(all.substr(body, end - body));
      pos = end + 3;
    }
    return runs;
  }
  // Writes the same file name each time, so a second offer stands for the server's next message.
  // The bridge is expected to delete the file once it has taken the message.
  std::string Offer(const std::string& text) {
    dir_.Write("fbb/l_serv01.in", text);
    return dir_.File("fbb/l_serv01.in");
  }
  // Sorted because a directory is listed in no particular order; kLeftFiles is in the same sorted
  // order.
  std::vector<std::string> WorkFiles() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.File("work")))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  ScopedTempDir dir_;
  BridgeConfig config_;
  std::string err_;
};

// Follows one message all the way: converted input to the runner, the configured samapi passed on,
// the reply in the import file, and FBB's file deleted. The uid seen by the runner equals the
// test's own, as there is no account to change to.
TEST_F(RunBridgeTest, AnswersFbbsMessageThroughTheImportFile) {
  EXPECT_TRUE(RunBridge(Offer(kFbbServerFile), config_, Answering(), err_)) << err_;
  EXPECT_EQ(err_, "");
  EXPECT_EQ(Seen(), std::vector<std::string>{*ToIncomingExchange(kFbbServerFile, "$FBB")});
  EXPECT_NE(dir_.Read("seen").find("samapi 321 uid " + std::to_string(geteuid())),
            std::string::npos);
  EXPECT_FALSE(dir_.Exists("fbb/l_serv01.in"));
  EXPECT_EQ(dir_.Read("fbb/mail/mail.in"), "SP N1ABC < CALLQS\r\nRe\r\n/EX\r\n");
  EXPECT_FALSE(dir_.Exists("fbb/mail/mail.lck"));
  EXPECT_EQ(WorkFiles(), kLeftFiles);
}

// Failing to import must cost neither side its data: the message counts as taken, so it is not
// answered again, and its reply waits in the working directory. The next call delivers the old
// reply ahead of the new one.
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

// The runner returns 0 yet leaves CALLQS.IN, so success cannot be read from the status alone. It
// also leaves no record, and for that reason Seen lists just the two runs of the second call.
TEST_F(RunBridgeTest, AMessageNotAnsweredStaysForTheNextRun) {
  // A run that stops before its message loop (no CALLDESK.CFG) leaves CALLQS.IN.
  CalldeskRunner refusing = [](const std::string&) { return 0; };
  EXPECT_FALSE(RunBridge(Offer(kFbbServerFile), config_, refusing, err_));
  EXPECT_NE(err_.find("was not consumed"), std::string::npos) << err_;
  EXPECT_FALSE(dir_.Exists("fbb/l_serv01.in"));
  err_.clear();
  EXPECT_TRUE(RunBridge(Offer("SP CALLQS < N2XYZ\nW1AW\n/EX\n"), config_, Answering(), err_))
      << err_;
  // The waiting message first, then the new one, each in a run of its own.
  EXPECT_EQ(Seen(), (std::vector<std::string>{*ToIncomingExchange(kFbbServerFile, "$FBB"),
                                              "SP CALLQS < N2XYZ $FBB\r\nW1AW\r\n/EX\r\n"}));
  EXPECT_EQ(dir_.Read("fbb/mail/mail.in"),
            "SP N1ABC < CALLQS\r\nRe\r\n/EX\r\nSP N2XYZ < CALLQS\r\nRe\r\n/EX\r\n");
}

TEST_F(RunBridgeTest, WaitsItsTurnAndSpoolsWhenTheWorkDirectoryIsBusy) {
  // An flock belongs to the open file description, so this one blocks the bridge's own open of the
  // same file even though the test process holds it. Closing the descriptor gives it up.
  int fd = open(dir_.File("work/calldesk-fbb.lock").c_str(), O_RDWR | O_CREAT, 0640);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  EXPECT_FALSE(RunBridge(Offer(kFbbServerFile), config_, Answering(), err_));
  EXPECT_NE(err_.find("another calldesk-fbb run"), std::string::npos) << err_;
  EXPECT_TRUE(Seen().empty());
  EXPECT_FALSE(dir_.Exists("fbb/l_serv01.in"));  // taken into the spool
  close(fd);

  // The next call, even one whose own file is gone, answers the spooled message.
  err_.clear();
  // The result is false because the file named in this call cannot be read. The spooled message is
  // answered all the same, and its spool file is gone afterwards.
  EXPECT_FALSE(RunBridge(dir_.File("fbb/l_serv02.in"), config_, Answering(), err_));
  EXPECT_NE(err_.find("cannot read"), std::string::npos) << err_;
  EXPECT_EQ(Seen().size(), 1u);
  EXPECT_EQ(dir_.Read("fbb/mail/mail.in"), "SP N1ABC < CALLQS\r\nRe\r\n/EX\r\n");
  EXPECT_EQ(WorkFiles(), kLeftFiles);

  // A call without a file, once everything is done, does nothing and reports nothing.
  err_.clear();
  EXPECT_TRUE(RunBridge("", config_, Answering(), err_)) << err_;
  EXPECT_EQ(Seen().size(), 1u);
}

// A file without a header is refused before it is taken, so FBB's file stays with its content and
// no run is started.
TEST_F(RunBridgeTest, LeavesAFileThatIsNoMessage) {
  EXPECT_FALSE(RunBridge(Offer("hello\n"), config_, Answering(), err_));
  EXPECT_NE(err_.find("does not begin with a message header"), std::string::npos) << err_;
  EXPECT_EQ(dir_.Read("fbb/l_serv01.in"), "hello\n");
  EXPECT_TRUE(Seen().empty());
}

// With nowhere to put the message, deleting FBB's file would lose it. It has to stay where it is
// until a later call can take it.
TEST_F(RunBridgeTest, LeavesFbbsFileWhenTheWorkDirectoryIsMissing) {
  config_.work_dir = dir_.File("absent");
  EXPECT_FALSE(RunBridge(Offer(kFbbServerFile), config_, Answering(), err_));
  EXPECT_NE(err_.find("is left in place"), std::string::npos) << err_;
  EXPECT_EQ(dir_.Read("fbb/l_serv01.in"), kFbbServerFile);
  EXPECT_TRUE(Seen().empty());
}

// The exception is thrown in the child, and its text must still reach the caller's error. Replies
// written before it are delivered, since the input is already gone and no later run would write
// them again.
TEST_F(RunBridgeTest, AFailedRunStillDeliversWhatItWrote) {
  CalldeskRunner failing = [](const std::string&) -> int {
    AppendFile("CALLQS.OUT", "SP N1ABC < CALLQS\r\nRe\r\n/EX\r\n");
    unlink("CALLQS.IN");
    throw std::runtime_error("boom");
  };
  EXPECT_FALSE(RunBridge(Offer(kFbbServerFile), config_, failing, err_));
  EXPECT_NE(err_.find("boom"), std::string::npos) << err_;
  EXPECT_EQ(dir_.Read("fbb/mail/mail.in"), "SP N1ABC < CALLQS\r\nRe\r\n/EX\r\n");
}

// The call reports failure although a reply was delivered, because messages remain. CALLQS.IN has
// to stay for the next run, while CALLQS.OUT is used up.
TEST_F(RunBridgeTest, ALostServiceDeliversTheWholeRepliesAndKeepsTheRest) {
  // Calldesk's status when the database service stopped answering mid-run: the
  // replies written are whole, the unanswered messages stay in CALLQS.IN.
  CalldeskRunner lost = [](const std::string&) {
    AppendFile("CALLQS.OUT", "SP N1ABC < CALLQS\r\nRe\r\n/EX\r\n");
    return 69;
  };
  EXPECT_FALSE(RunBridge(Offer(kFbbServerFile), config_, lost, err_));
  EXPECT_NE(err_.find("calldesk-fbb: the database service stopped answering"),
            std::string::npos)
      << err_;
  // One line break means one report: the input left behind is expected with this status and must
  // not bring a second message about not being consumed.
  EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
  EXPECT_EQ(dir_.Read("fbb/mail/mail.in"), "SP N1ABC < CALLQS\r\nRe\r\n/EX\r\n");
  EXPECT_TRUE(dir_.Exists("work/CALLQS.IN"));
  EXPECT_FALSE(dir_.Exists("work/CALLQS.OUT"));
}

// The refusal names both the directory and the account that was not found. It comes before
// anything is touched: FBB's file is intact and not even the lock file has been created.
TEST_F(RunBridgeTest, RefusesADirectoryOthersCanWriteWhenItCannotDropRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "a user in its own directory works there itself";
  chmod(dir_.File("work").c_str(), 0777);
  EXPECT_FALSE(RunBridge(Offer(kFbbServerFile), config_, Answering(), err_));
  EXPECT_NE(err_.find("refusing to work in " + dir_.File("work")), std::string::npos) << err_;
  EXPECT_NE(err_.find("no account \"" + std::string(kNoSuchAccount) + "\""), std::string::npos)
      << err_;
  EXPECT_EQ(dir_.Read("fbb/l_serv01.in"), kFbbServerFile);
  EXPECT_TRUE(WorkFiles().empty());
}

// Root in a directory of an unprivileged account works there only as that account.
TEST_F(RunBridgeTest, RootWorksInTheDirectoryAsItsAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // The lock's mode below is what the usual umask leaves, whatever the caller's is.
  const mode_t caller_umask = umask(022);
  ASSERT_EQ(chown(dir_.File("work").c_str(), kNobody, kNobody), 0);
  config_.user = "nobody";
  dir_.Write("root-only", "secret\n");
  chmod(dir_.File("root-only").c_str(), 0600);
  const std::string root_only = dir_.File("root-only");
  CalldeskRunner probing = [root_only](const std::string&) {
    uid_t r, e, s;
    getresuid(&r, &e, &s);
    bool regained = setuid(0) == 0;
    bool read_root_file = open(root_only.c_str(), O_RDONLY) >= 0;
    AppendFile("CALLQS.OUT", "SP N1ABC < CALLQS\r\nuid " + std::to_string(r) + " " +
                                 std::to_string(e) + " " + std::to_string(s) + " regained " +
                                 std::to_string(regained) + " read " +
                                 std::to_string(read_root_file) + "\r\n/EX\r\n");
    unlink("CALLQS.IN");
    return 0;
  };
  std::string fbb_file = Offer(kFbbServerFile);
  chmod(fbb_file.c_str(), 0600);
  EXPECT_TRUE(RunBridge(fbb_file, config_, probing, err_)) << err_;
  EXPECT_EQ(dir_.Read("fbb/mail/mail.in"),
            "SP N1ABC < CALLQS\r\nuid 65534 65534 65534 regained 0 read 0\r\n/EX\r\n");
  EXPECT_FALSE(dir_.Exists("fbb/l_serv01.in"));  // deleted with root's rights
  struct stat st {};
  ASSERT_EQ(lstat(dir_.File("work/calldesk-fbb.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  umask(caller_umask);
}

// The worker keeps none of its caller's descriptors but its own, a fixed environment
// and its own umask, whatever the caller left.
TEST_F(RunBridgeTest, WorkerStartsFromNothingOfItsCallers) {
  dir_.Write("caller-secret", "secret\n");
  const int leaked = open(dir_.File("caller-secret").c_str(), O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(leaked, 0);
  ASSERT_GE(dup2(leaked, 900), 0);  // a high one too
  // The caller's own values come back after the test.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : {"TZ", "SAMAPI", "SAMAPI_USER"}) {
    const char* v = getenv(name);
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  setenv("CALLDESK_FBB_TEST_SECRET", "x", 1);
  setenv("TZ", "UTC0", 1);
  setenv("SAMAPI", "4242", 1);  // the guide lets FBB's environment give these
  unsetenv("SAMAPI_USER");
  const mode_t caller_umask = umask(0);
  CalldeskRunner probing = [](const std::string&) {
    std::string report = "SP N1ABC < CALLQS\r\n";
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      report += "fd " + fs::read_symlink(entry.path(), ec).string() + "\r\n";
    }
    for (char** e = environ; *e != nullptr; ++e) report += std::string("env ") + *e + "\r\n";
    const mode_t mask = umask(0);
    umask(mask);
    report += "umask " + std::to_string(mask) + "\r\n/EX\r\n";
    AppendFile("CALLQS.OUT", report);
    unlink("CALLQS.IN");
    return 0;
  };
  const bool ok = RunBridge(Offer(kFbbServerFile), config_, probing, err_);
  umask(caller_umask);
  unsetenv("CALLDESK_FBB_TEST_SECRET");
  for (const auto& [name, value] : saved) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  close(900);
  close(leaked);
  ASSERT_TRUE(ok) << err_;
  const std::string report = dir_.Read("fbb/mail/mail.in");
  EXPECT_EQ(report.find("caller-secret"), std::string::npos) << report;
  std::vector<std::string> env;
  for (size_t p = report.find("env "); p != std::string::npos; p = report.find("env ", p + 1))
    env.push_back(report.substr(p + 4, report.find("\r\n", p) - p - 4));
  std::sort(env.begin(), env.end());
  EXPECT_EQ(env, (std::vector<std::string>{"LANG=C", "LC_ALL=C", "PATH=/usr/bin:/bin",
                                            "SAMAPI=4242", "TZ=UTC0"}))
      << report;
  EXPECT_NE(report.find("umask " + std::to_string(027)), std::string::npos) << report;
}

// A delivery killed after each of its steps, then a second call: each reply stands
// exactly once in the import file and nothing is left behind.
struct KillCase {
  std::string name;
  DeliveryStep step;
  bool torn;  ///< the killed append had written half the replies
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class KilledDeliveryTest : public RunBridgeTest, public ::testing::WithParamInterface<KillCase> {};

// A child process makes the first call and dies at the chosen step; the parent then makes a second
// call without a new message. The import file must end as the old text plus one reply, whether the
// first append was missing, half done or complete.
TEST_P(KilledDeliveryTest, TheNextCallDeliversEachReplyOnce) {
  const KillCase& c = GetParam();
  const std::string before = "SP CALLQS @ N0BBS < N7OLD\nW1AW\n/EX\n";
  dir_.Write("fbb/mail/mail.in", before);
  const std::string reply = "SP N1ABC < CALLQS\r\nRe\r\n/EX\r\n";
  std::string fbb_file = Offer(kFbbServerFile);
  const std::string import = config_.import_file;
  pid_t pid = fork();
  if (pid == 0) {
    BridgeHooks hooks;
    // The hook acts at its own step and lets the others pass. _exit stops the process without
    // running destructors, which leaves the lock, the journal and the replies as a killed process
    // would.
    hooks.after_step = [&](DeliveryStep step) {
      if (step != c.step) return;
      // The reply has 28 bytes, so 14 are written: "SP N1ABC < CAL". The second call has to take
      // these away before it appends the whole reply.
      if (c.torn) AppendFile(import, reply.substr(0, reply.size() / 2));
      _exit(0);
    };
    std::string err;
    RunBridge(fbb_file, config_, Answering(), err, hooks);
    // Reached when the hook did not fire. The different status lets the parent tell this from a
    // stop at the step, and the child must not return into the test program.
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the hook did not stop it";
  // FBB takes nothing in meanwhile: its lock stays until the delivery is complete.
  EXPECT_TRUE(dir_.Exists("fbb/mail/mail.lck"));

  // The killed call's child lets go of the working directory once it notices.
  config_.lock_wait_seconds = 20;
  EXPECT_TRUE(RunBridge("", config_, Answering(), err_)) << err_;
  EXPECT_EQ(dir_.Read("fbb/mail/mail.in"), before + reply);
  // Only the delivery is repeated, not the run: the reply already existed, and a second run would
  // answer the sender twice.
  EXPECT_EQ(Seen().size(), 1u);
  EXPECT_FALSE(dir_.Exists("fbb/mail/mail.lck"));
  EXPECT_EQ(WorkFiles(), kLeftFiles);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, KilledDeliveryTest,
    ::testing::Values(KillCase{"AfterTakingMailLck", DeliveryStep::kLockTaken, false},
                      KillCase{"AfterTheJournal", DeliveryStep::kJournalWritten, false},
                      KillCase{"InTheMiddleOfTheAppend", DeliveryStep::kJournalWritten, true},
                      KillCase{"AfterTheAppend", DeliveryStep::kAppended, false},
                      KillCase{"AfterRemovingTheReplies", DeliveryStep::kRepliesRemoved, false},
                      KillCase{"AfterRemovingTheJournal", DeliveryStep::kJournalRemoved, false}),
    [](const auto& info) { return info.param.name; });

// A journal another account wrote is not acted on: it could cut FBB's import file.
TEST_F(DeliverRepliesTest, IgnoresAJournalItDidNotWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  dir_.Write("mail/mail.in", "SP CALLQS < N7OLD\nW1AW\n/EX\n");
  dir_.Write("CALLQS.OUT", kReply);
  dir_.Write("calldesk-fbb.jnl", JournalFor(Import(), 0, dir_.File("CALLQS.OUT")));
  ASSERT_EQ(chown(dir_.File("calldesk-fbb.jnl").c_str(), kNobody, kNobody), 0);
  ASSERT_TRUE(Deliver(0)) << error_;
  EXPECT_EQ(dir_.Read("mail/mail.in"), std::string("SP CALLQS < N7OLD\nW1AW\n/EX\n") + kReply);
  EXPECT_FALSE(dir_.Exists("calldesk-fbb.jnl"));
}

// The working directory stays locked until the caller has delivered its runs'
// replies: a call that took the lock meanwhile would find them half delivered, act on
// the journal and CALLQS.OUT of a delivery under way, and cut it back out.
TEST_F(RunBridgeTest, TheWorkingDirectoryStaysLockedUntilTheRepliesAreDelivered) {
  std::vector<std::string> free_at;
  BridgeHooks hooks;
  hooks.after_step = [&](DeliveryStep step) {
    int fd = open(dir_.File("work/calldesk-fbb.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) == 0)
      free_at.push_back("step " + std::to_string(static_cast<int>(step)));
    if (fd >= 0) close(fd);
  };
  ASSERT_TRUE(RunBridge(Offer(kFbbServerFile), config_, Answering(), err_, hooks)) << err_;
  EXPECT_EQ(free_at, std::vector<std::string>{});
  EXPECT_EQ(dir_.Read("fbb/mail/mail.in"), "SP N1ABC < CALLQS\r\nRe\r\n/EX\r\n");
}

// FBB offers its file again after a call that was killed before it could delete it,
// while the killed call's worker is still spooling that offer: one of the two spools
// it, not both.
TEST_F(RunBridgeTest, AnOfferSpooledMeanwhileByAKilledCallsWorkerIsNotSpooledAgain) {
  const std::string fbb_file = Offer(kFbbServerFile);
  // A second name keeps FBB's file as it was, to be offered again as the same offer.
  fs::create_hard_link(fbb_file, dir_.File("fbb/keep"));
  // A first call spools it and is stopped there (the working directory is busy).
  int busy = open(dir_.File("work/calldesk-fbb.lock").c_str(), O_RDWR | O_CREAT, 0640);
  ASSERT_EQ(flock(busy, LOCK_EX), 0);
  EXPECT_FALSE(RunBridge(fbb_file, config_, Answering(), err_));
  close(busy);
  std::vector<std::string> spooled;
  for (const std::string& name : WorkFiles())
    if (name.rfind("fbb-", 0) == 0) spooled.push_back(name);
  ASSERT_EQ(spooled.size(), 1u);
  // Turn that into a worker still writing its spool: the spool under its temporary
  // name, the spool's lock held by another process; FBB's file back in place.
  const std::string msg = dir_.File("work/" + spooled[0]);
  const std::string tmp = msg.substr(0, msg.size() - 4) + "-0.tmp";
  fs::rename(msg, tmp);
  fs::create_hard_link(dir_.File("fbb/keep"), fbb_file);
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  const std::string spool_lock = dir_.File("work/calldesk-fbb.spool.lock");
  pid_t worker = fork();
  if (worker == 0) {
    int fd = open(spool_lock.c_str(), O_RDWR | O_CREAT, 0640);
    char c = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(1);
    _exit(rename(tmp.c_str(), msg.c_str()) == 0 ? 0 : 1);
  }
  close(ready[1]);
  close(go[0]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  close(ready[0]);
  std::thread finish([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(write(go[1], "g", 1), 1);
  });
  err_.clear();
  config_.lock_wait_seconds = 20;
  RunBridge(fbb_file, config_, Answering(), err_);
  finish.join();
  close(go[1]);
  int status = 0;
  ASSERT_EQ(waitpid(worker, &status, 0), worker);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  RunBridge("", config_, Answering(), err_);
  EXPECT_EQ(Seen().size(), 1u) << err_;
  EXPECT_EQ(dir_.Read("fbb/mail/mail.in"), "SP N1ABC < CALLQS\r\nRe\r\n/EX\r\n");
  EXPECT_FALSE(dir_.Exists("fbb/l_serv01.in"));
}

// Killed spool and ledger writes leave temporary files; a minute on, nothing writes
// them any more and they go: only regular files of the working account, never
// through a link.
TEST_F(RunBridgeTest, RemovesTheTemporaryFilesOfKilledWrites) {
  auto age = [&](const std::string& name, int seconds) {
    struct timespec times[2] = {{time(nullptr) - seconds, 0}, {time(nullptr) - seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir_.File(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  dir_.Write("work/fbb-00000000000000000001-7-0123456789abcdef-0.tmp", "SP CALLQS < N1");
  age("work/fbb-00000000000000000001-7-0123456789abcdef-0.tmp", 120);
  dir_.Write("work/calldesk-fbb.taken.7-0.tmp", "0123456789abcdef\n");
  age("work/calldesk-fbb.taken.7-0.tmp", 61);
  dir_.Write("work/fbb-00000000000000000002-8-0123456789abcdef-0.tmp", "being written");
  age("work/fbb-00000000000000000002-8-0123456789abcdef-0.tmp", 30);
  dir_.Write("outside", "keep\n");
  fs::create_symlink(dir_.File("outside"), dir_.File("work/fbb-link.tmp"));
  age("work/fbb-link.tmp", 120);
  fs::create_directory(dir_.File("work/fbb-dir.tmp"));
  age("work/fbb-dir.tmp", 120);
  std::vector<std::string> kept = {"fbb-00000000000000000002-8-0123456789abcdef-0.tmp",
                                   "fbb-dir.tmp", "fbb-link.tmp"};
  if (geteuid() == 0) {
    dir_.Write("work/fbb-foreign.tmp", "not ours");
    ASSERT_EQ(chown(dir_.File("work/fbb-foreign.tmp").c_str(), kNobody, kNobody), 0);
    age("work/fbb-foreign.tmp", 120);
    kept.push_back("fbb-foreign.tmp");
  }
  EXPECT_TRUE(RunBridge("", config_, Answering(), err_)) << err_;
  std::vector<std::string> left;
  for (const std::string& name : WorkFiles())
    if (name.size() > 4 && name.substr(name.size() - 4) == ".tmp") left.push_back(name);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(left, kept);
  EXPECT_EQ(dir_.Read("outside"), "keep\n");
}

// A run killed after it deleted CALLQS.IN, all its replies on disk, leaves its run
// journal and the second name of the reply file. The bridge drops them before the
// next message moves in: a repeated request is byte for byte the last one and may get
// its inode, and would pass for the batch already answered. While CALLQS.IN is still
// there, they are the run's, for its recovery.
struct LeftRunCase {
  std::string name;
  bool incoming_left;
  std::vector<std::string> seen;  ///< per run: which of CALLQS.JNL and CALLQS.RPL it found
};

void PrintTo(const LeftRunCase& c, std::ostream* os) { *os << c.name; }

class LeftRunTest : public RunBridgeTest, public ::testing::WithParamInterface<LeftRunCase> {};

TEST_P(LeftRunTest, TheRunJournalGoesOnlyWithItsIncomingFile) {
  const LeftRunCase& c = GetParam();
  dir_.Write("work/CALLQS.JNL", std::string(512, 'j'));
  dir_.Write("work/CALLQS.OUT", "");
  fs::create_hard_link(dir_.File("work/CALLQS.OUT"), dir_.File("work/CALLQS.RPL"));
  if (c.incoming_left) dir_.Write("work/CALLQS.IN", "SP CALLQS < N9OLD $FBB\r\nW1AW\r\n/EX\r\n");
  const std::string record = dir_.File("found");
  CalldeskRunner answering = Answering();
  CalldeskRunner looking = [&](const std::string& samapi) {
    AppendFile(record, std::string(access("CALLQS.JNL", F_OK) == 0 ? "JNL" : "") +
                           (access("CALLQS.RPL", F_OK) == 0 ? "RPL" : "") + "\n");
    return answering(samapi);
  };
  EXPECT_TRUE(RunBridge(Offer(kFbbServerFile), config_, looking, err_)) << err_;
  std::vector<std::string> seen;
  std::istringstream found(dir_.Read("found"));
  for (std::string line; std::getline(found, line);) seen.push_back(line);
  EXPECT_EQ(seen, c.seen);
  EXPECT_FALSE(dir_.Exists("work/CALLQS.JNL"));
  EXPECT_FALSE(dir_.Exists("work/CALLQS.RPL"));
  EXPECT_EQ(Seen().size(), c.seen.size());
}

INSTANTIATE_TEST_SUITE_P(Runs, LeftRunTest,
                         ::testing::Values(LeftRunCase{"BatchAnsweredWhole", false, {""}},
                                           LeftRunCase{"BatchKilledMidway", true, {"JNLRPL", ""}}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace calldesk::fbb
