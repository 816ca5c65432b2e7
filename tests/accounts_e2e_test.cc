// The package's accounts and directories, played by scratch ids as root: the sync
// account owns the database and writes the zip index into a sticky, group-writable
// data directory that also holds the root-owned trailers, CALLDESK.REP and the work
// account's run log; the work account owns the BBS's working directory. The real
// `samdb` imports as the sync account, the real `calldesk` (reading the database
// itself, and through a `samapid` of the work account) answers as the work account,
// and neither account can write or replace what the other's side, or root, owns.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/wire_protocol.h"
#include "tests/e2e_support.h"
#include "tests/test_support.h"
#include "tests/uls_files.h"

namespace calldesk::testing {
namespace {

using ::testing::HasSubstr;

// Scratch ids, used only in this test's own directories: no account of the machine
// is made or needed.
struct Account {
  uid_t uid;
  std::vector<gid_t> groups;  ///< the first is the primary group
  std::string Ids() const {
    std::string out;
    for (gid_t g : groups) out += (out.empty() ? "" : ",") + std::to_string(g);
    return out;
  }
};
constexpr gid_t kDataGroup = 65531;                  // calldesk-data
const Account kWork = {65532, {65532, kDataGroup}};  // calldesk
const Account kSync = {65534, {65534, kDataGroup}};  // calldesk-sync (nobody)

// Runs `op` in a child that has become `account`; its errno on failure, 0 on success.
int AsAccount(const Account& account, const std::function<int()>& op) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(account.groups.size(), account.groups.data()) != 0 ||
        setresgid(account.groups[0], account.groups[0], account.groups[0]) != 0 ||
        setresuid(account.uid, account.uid, account.uid) != 0)
      _exit(254);
    _exit(op() == 0 ? 0 : (errno & 0xFF));
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int CreateFile(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

int OpenForWriting(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

// Makes a file of its own beside `path` and renames it over `path`, as samdb replaces
// its files; the file made stays when the rename is refused.
int ReplaceByRename(const std::string& path) {
  const std::string mine = path + ".new." + std::to_string(getuid());
  if (CreateFile(mine) != 0) return -1;
  return rename(mine.c_str(), path.c_str());
}

void Own(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
  ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

struct stat Stat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// True once something listens on the service name of `id` (up to 10 s).
bool Listening(int id) {
  const std::string name = wire::SocketName(id);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  for (int i = 0; i < 1000; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    close(fd);
    if (ok) return true;
    usleep(10000);
  }
  return false;
}

const char kInfoLine[] = "CALLQS@N0BBSX answers licence questions.";
const char kTrailerLine[] = "73 de the N0BBSX sysop";

class AccountsE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as several accounts";
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
    // The scratch ids must reach this build's programs and the scratch directory.
    for (const std::string& path : {Binary("samdb"), Binary("calldesk"), root_.path()}) {
      if (AsAccount(kSync, [&] { return access(path.c_str(), X_OK); }) != 0)
        GTEST_SKIP() << path << " is out of reach of other accounts";
    }
    for (const char* d : {"work", "data", "sync", "src"})
      ASSERT_EQ(mkdir(File(d).c_str(), 0755), 0);
    WriteUlsFiles(root_, "src/uls",
                  {{.usi = "3300400",
                    .call = "K1JNA",
                    .first = "MARY",
                    .last = "JONES",
                    .street = "5 ELM ST",
                    .city = "KEENE",
                    .state = "NH",
                    .zip = "03431",
                    .operator_class = "G"}});
    root_.Write("src/counties.txt",
                "US\t03431\tKeene\tNew Hampshire\tNH\tCheshire\t005\t\t\t42.9\t-72.3\t4\n");
    // The package's layout (postinst).
    Own(File("work"), kWork.uid, kWork.groups[0], 0750);
    Own(File("sync"), kSync.uid, kSync.groups[0], 0755);
    Own(File("data"), 0, kDataGroup, 01770);
    root_.Write("work/CALLDESK.CFG",
                CrLf({"N0BBSX", "CALLQS", File("data") + "/", "NO", " ", "2000", "5000"}));
    Own(File("work/CALLDESK.CFG"), kWork.uid, kWork.groups[0], 0640);
    root_.Write("data/CALLDESK.TRL", CrLf({kTrailerLine}));
    root_.Write("data/ROTATE.TRL", CrLf({"2   ", "Club net on Tuesday", "Renew in time"}));
    root_.Write("data/CALLDESK.REP", CrLf({kInfoLine}));
    // The trailers: root's, rewritten in place by the work account's group; the
    // information text: root's alone.
    Own(File("data/CALLDESK.TRL"), 0, kWork.groups[0], 0664);
    Own(File("data/ROTATE.TRL"), 0, kWork.groups[0], 0664);
    Own(File("data/CALLDESK.REP"), 0, 0, 0644);
    Import();
  }

  std::string File(const std::string& name) const { return root_.File(name); }

  // `samdb import` as the sync account, into its own directory and the data path.
  void Import() {
    ProcessResult r =
        RunProcess({Binary("as_account"), std::to_string(kSync.uid), kSync.Ids(), "--",
                    Binary("samdb"), "import", "--no-cty", "--no-grid", "--uls", File("src/uls"),
                    "--counties", File("src/counties.txt"), "--edition", "Dec 2026 ", "--db",
                    File("sync/sam.db"), "--zip-dir", File("data")},
                   root_.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // One batch (a callsign, a zipcode and the information request) answered by
  // `calldesk` as the work account in the working directory; returns CALLQS.OUT.
  std::string Answer(const std::vector<std::string>& env) {
    std::string in;
    for (const char* subject : {"K1JNA", "Z 03431", "I"})
      in += CrLf({"SP CALLQS @ N0BBSX < N0CALL $261224S1", subject, "please", "/EX"});
    EXPECT_EQ(AsAccount(kWork,
                        [&] {
                          unlink(File("work/CALLQS.OUT").c_str());
                          int fd = open(File("work/CALLQS.IN").c_str(),
                                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
                          bool ok = fd >= 0 && write(fd, in.data(), in.size()) ==
                                                   static_cast<ssize_t>(in.size());
                          if (fd >= 0) close(fd);
                          return ok ? 0 : -1;
                        }),
              0);
    ProcessResult r = RunProcess(
        {Binary("as_account"), std::to_string(kWork.uid), kWork.Ids(), "--", Binary("calldesk")},
        File("work"), env);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(root_.Exists("work/ERROR.LOG")) << root_.Read("work/ERROR.LOG");
    return root_.Exists("work/CALLQS.OUT") ? root_.Read("work/CALLQS.OUT") : std::string();
  }

  ScopedTempDir root_;
};

TEST_F(AccountsE2eTest, SyncAccountWritesTheDatabaseAndZipIndexThatTheRunsRead) {
  for (int p = 0; p < 100; ++p) {
    char name[16];
    std::snprintf(name, sizeof name, "data/ZI.%02d", p);
    struct stat st = Stat(File(name));
    EXPECT_EQ(st.st_uid, kSync.uid) << name;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
  }
  EXPECT_EQ(Stat(File("sync/sam.db")).st_uid, kSync.uid);
  EXPECT_EQ(Stat(File("sync/sam.db")).st_mode & 07777, 0644u);

  const std::string embedded = Answer({"SAMDB=" + File("sync/sam.db")});
  EXPECT_THAT(embedded, HasSubstr("Call     = K1JNA\r\n"));
  EXPECT_THAT(embedded, HasSubstr("Accepted > Z 03431\r\n"));
  EXPECT_THAT(embedded, HasSubstr(std::string(kInfoLine) + "\r\n"));
  EXPECT_THAT(embedded, HasSubstr(std::string(kTrailerLine) + "\r\n"));
  EXPECT_THAT(embedded, HasSubstr("Club net on Tuesday\r\n"));
  // The run log is the work account's, in the data directory; the rotating trailer's
  // counter moved in place, in root's file.
  EXPECT_EQ(Stat(File("data/CALLDESK.LOG")).st_uid, kWork.uid);
  EXPECT_THAT(root_.Read("data/CALLDESK.LOG"), HasSubstr("From > N0CALL ( Z 03431 ) ( OK )"));
  EXPECT_NE(root_.Read("data/ROTATE.TRL").substr(0, 4), "2   ");
  EXPECT_EQ(Stat(File("data/ROTATE.TRL")).st_uid, 0u);

  // samapid as the work account serves the sync account's database alike.
  const int id = UniqueSamapiId();
  pid_t samapid =
      StartProcess({Binary("as_account"), std::to_string(kWork.uid), kWork.Ids(), "--",
                    Binary("samapid"), "--db", File("sync/sam.db"), "--id", std::to_string(id)},
                   root_.path());
  ASSERT_GT(samapid, 0);
  ASSERT_TRUE(Listening(id));
  root_.Write("data/ROTATE.TRL", CrLf({"2   ", "Club net on Tuesday", "Renew in time"}));
  const std::string served = Answer({"SAMAPI=" + std::to_string(id)});
  kill(samapid, SIGTERM);
  EXPECT_EQ(WaitProcess(samapid, 30), 0);
  EXPECT_EQ(served, embedded);

  // A second import replaces the sync account's files by rename in the sticky
  // directory; the next run reads the new ones.
  const ino_t before = Stat(File("data/ZI.03")).st_ino;
  Import();
  EXPECT_NE(Stat(File("data/ZI.03")).st_ino, before);
  EXPECT_THAT(Answer({"SAMDB=" + File("sync/sam.db")}), HasSubstr("Accepted > Z 03431\r\n"));
}

TEST_F(AccountsE2eTest, NeitherAccountReachesTheOthersFiles) {
  // What the BBS takes in and what a run reads as text, as the bridge and a run
  // leave them in the working directory.
  for (const char* name : {"CALLQS.OUT", "fbb-1767225600-1.msg", "calldesk-fbb.taken"}) {
    root_.Write(std::string("work/") + name, "");
    Own(File(std::string("work/") + name), kWork.uid, kWork.groups[0], 0640);
  }
  Answer({"SAMDB=" + File("sync/sam.db")});
  ASSERT_TRUE(root_.Exists("data/CALLDESK.LOG"));

  struct Case {
    const char* what;
    const Account* who;
    std::function<int()> op;
    int want;  ///< errno, or 0 where the account needs it
  };
  const Case cases[] = {
      // The sync account and the BBS's working directory.
      {"sync creates CALLQS.OUT", &kSync, [&] { return CreateFile(File("work/CALLQS.OUT.x")); },
       EACCES},
      {"sync creates CALLQS.IN", &kSync, [&] { return CreateFile(File("work/CALLQS.IN")); },
       EACCES},
      {"sync spools a message", &kSync, [&] { return CreateFile(File("work/fbb-2-2.msg")); },
       EACCES},
      {"sync writes CALLQS.OUT", &kSync, [&] { return OpenForWriting(File("work/CALLQS.OUT")); },
       EACCES},
      {"sync writes the spool", &kSync,
       [&] { return OpenForWriting(File("work/fbb-1767225600-1.msg")); }, EACCES},
      {"sync writes the ledger", &kSync,
       [&] { return OpenForWriting(File("work/calldesk-fbb.taken")); }, EACCES},
      {"sync writes CALLDESK.CFG", &kSync,
       [&] { return OpenForWriting(File("work/CALLDESK.CFG")); }, EACCES},
      // The sync account and the data directory's text files.
      {"sync replaces CALLDESK.TRL", &kSync,
       [&] { return ReplaceByRename(File("data/CALLDESK.TRL")); }, EPERM},
      {"sync replaces ROTATE.TRL", &kSync, [&] { return ReplaceByRename(File("data/ROTATE.TRL")); },
       EPERM},
      {"sync replaces CALLDESK.REP", &kSync,
       [&] { return ReplaceByRename(File("data/CALLDESK.REP")); }, EPERM},
      {"sync replaces CALLDESK.LOG", &kSync,
       [&] { return ReplaceByRename(File("data/CALLDESK.LOG")); }, EPERM},
      {"sync removes CALLDESK.REP", &kSync,
       [&] { return unlink(File("data/CALLDESK.REP").c_str()); }, EPERM},
      {"sync writes CALLDESK.TRL", &kSync,
       [&] { return OpenForWriting(File("data/CALLDESK.TRL")); }, EACCES},
      {"sync writes ROTATE.TRL", &kSync, [&] { return OpenForWriting(File("data/ROTATE.TRL")); },
       EACCES},
      {"sync writes CALLDESK.REP", &kSync,
       [&] { return OpenForWriting(File("data/CALLDESK.REP")); }, EACCES},
      {"sync writes CALLDESK.LOG", &kSync,
       [&] { return OpenForWriting(File("data/CALLDESK.LOG")); }, EACCES},
      // What the sync account needs: its own files replaced in the data directory.
      {"sync replaces its ZI.42", &kSync, [&] { return ReplaceByRename(File("data/ZI.42")); }, 0},
      // The work account and the sync account's files.
      {"work replaces ZI.05", &kWork, [&] { return ReplaceByRename(File("data/ZI.05")); }, EPERM},
      {"work writes ZI.05", &kWork, [&] { return OpenForWriting(File("data/ZI.05")); }, EACCES},
      {"work writes sam.db", &kWork, [&] { return OpenForWriting(File("sync/sam.db")); }, EACCES},
      {"work adds to the database's directory", &kWork,
       [&] { return CreateFile(File("sync/sam.db.x")); }, EACCES},
      {"work replaces CALLDESK.REP", &kWork,
       [&] { return ReplaceByRename(File("data/CALLDESK.REP")); }, EPERM},
      // What the work account needs: its own directory, the trailers, the run log.
      {"work creates CALLQS.OUT", &kWork, [&] { return CreateFile(File("work/CALLQS.OUT.x")); }, 0},
      {"work writes ROTATE.TRL", &kWork, [&] { return OpenForWriting(File("data/ROTATE.TRL")); },
       0},
      {"work writes CALLDESK.TRL", &kWork,
       [&] { return OpenForWriting(File("data/CALLDESK.TRL")); }, 0},
      {"work replaces its CALLDESK.LOG", &kWork,
       [&] { return ReplaceByRename(File("data/CALLDESK.LOG")); }, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AsAccount(*c.who, c.op), c.want) << c.what;
  }
  EXPECT_EQ(root_.Read("data/CALLDESK.REP"), CrLf({kInfoLine}));
  EXPECT_EQ(root_.Read("data/CALLDESK.TRL"), CrLf({kTrailerLine}));
}

}  // namespace
}  // namespace calldesk::testing
