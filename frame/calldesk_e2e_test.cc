// The real `calldesk` binary in a scratch directory, asking a real `samapid` that
// serves a database `samdb` built from one licence that no request names: these tests
// exercise the run frame, not the answers.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>

#include "tests/e2e_support.h"
#include "tests/test_support.h"
#include "tests/uls_files.h"

namespace calldesk {
namespace {

using calldesk::testing::Binary;
using calldesk::testing::CrLf;
using calldesk::testing::ProcessResult;
using calldesk::testing::RunProcess;
using calldesk::testing::ScopedTempDir;

// An id whose low byte is not 0: AH must come back nonzero for SAMAPI to count.
int TestId() { return calldesk::testing::UniqueSamapiId(); }

// The database every test of this file is served from, built once.
class ServedDatabase {
 public:
  ServedDatabase() {
    calldesk::testing::WriteUlsFiles(
        dir_, "uls",
        {{.usi = "3900001", .call = "W9ZZZ", .first = "ZED", .last = "ZULU", .city = "ZION",
          .state = "IL", .zip = "60099", .operator_class = "E"}});
    calldesk::testing::RunSamdb({"import", "--no-cty", "--no-grid", "--uls", dir_.File("uls"),
                                 "--db", dir_.File("sam.db"), "--zip-dir", dir_.File("zi/"),
                                 "--edition", "Dec 2026 "},
                                dir_.path());
  }
  std::string path() const { return dir_.File("sam.db"); }

 private:
  ScopedTempDir dir_;
};

const ServedDatabase& Database() {
  static const ServedDatabase db;
  return db;
}

const char kConfig[] = "n0bbs\r\ncallqs\r\n \r\nNO\r\nS\r\n2000\r\n5000\r\n";
const std::string kDashes(66, '-');
const std::string kDate = R"(\d\d-\d\d-\d{4} \d\d:\d\d:\d\d)";

class CalldeskE2eTest : public ::testing::Test {
 protected:
  CalldeskE2eTest() : id_(TestId()), service_(Database().path(), id_) {}
  void SetUp() override { ASSERT_TRUE(service_.WaitReady()) << service_.Stderr(); }

  ProcessResult Calldesk(const std::vector<std::string>& args = {}, int id = 0) {
    std::vector<std::string> argv = {Binary("calldesk")};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r =
        RunProcess(argv, dir_.path(), {"SAMAPI=" + std::to_string(id ? id : id_)}, {}, 60);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(r.timed_out);
    return r;
  }
  // The run log with its date and time lines replaced by "<date>".
  std::string LogWithoutDates(const std::string& name = "CALLDESK.LOG") {
    return std::regex_replace(dir_.Read(name), std::regex(kDate), "<date>");
  }
  std::string OutWithoutMemory(const std::string& out) {
    return std::regex_replace(out, std::regex(R"(Mem = \d+ *)"), "Mem =<n>");
  }

  int id_;
  calldesk::testing::SamapidProcess service_;
  ScopedTempDir dir_;
};

TEST_F(CalldeskE2eTest, QuietEndWithoutIncomingFile) {
  dir_.Write("CALLDESK.CFG", kConfig);
  ProcessResult r = Calldesk();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(CalldeskE2eTest, SamapiNotInstalled) {
  dir_.Write("CALLDESK.CFG", kConfig);
  dir_.Write("CALLQS.IN", "SP CALLQS < N0CALL $1\r\nN1CALL\r\n/EX\r\n");
  ProcessResult r = Calldesk({}, TestId());  // nobody serves that id
  EXPECT_EQ(r.out, "\a*** Samapi not installed\n");
  EXPECT_EQ(dir_.Read("CALLQS.IN"), "SP CALLQS < N0CALL $1\r\nN1CALL\r\n/EX\r\n");
  EXPECT_FALSE(dir_.Exists("CALLDESK.LOG"));
  EXPECT_FALSE(dir_.Exists("ERROR.LOG"));
}

// SAMDB names the database the run reads itself: no service is asked (the id here
// has none), and every file the run writes, and its console, are as through samapid.
TEST_F(CalldeskE2eTest, SamdbRunReadsTheDatabaseItselfAndAnswersAsSamapid) {
  const std::string incoming = CrLf({"SP CALLQS < N0CALL $1", "W9ZZZ", "/EX",
                                     "SP CALLQS < W9ZZZ $2", "", "N3CALL", "w9zzz", "/EX",
                                     "SP CALLQS < W9ZZZ $3", "HELLO", "/EX"});
  for (const char* d : {"service", "own"}) {
    dir_.Write(std::string(d) + "/CALLDESK.CFG", kConfig);
    dir_.Write(std::string(d) + "/CALLQS.IN", incoming);
  }
  ProcessResult service =
      RunProcess({Binary("calldesk")}, dir_.File("service"), {"SAMAPI=" + std::to_string(id_)});
  ProcessResult own =
      RunProcess({Binary("calldesk")}, dir_.File("own"),
                 {"SAMAPI=" + std::to_string(TestId()), "SAMDB=" + Database().path()});
  EXPECT_EQ(own.exit_code, 0) << own.err;
  EXPECT_EQ(own.err, "");
  EXPECT_EQ(OutWithoutMemory(own.out), OutWithoutMemory(service.out));
  EXPECT_NE(dir_.Read("own/CALLQS.OUT").find("Call     = W9ZZZ"), std::string::npos);
  EXPECT_EQ(dir_.Read("own/CALLQS.OUT"), dir_.Read("service/CALLQS.OUT"));
  EXPECT_EQ(LogWithoutDates("own/CALLDESK.LOG"), LogWithoutDates("service/CALLDESK.LOG"));
  EXPECT_FALSE(dir_.Exists("own/CALLQS.IN"));
  EXPECT_FALSE(dir_.Exists("own/ERROR.LOG"));
}

// A SAMDB file that cannot be served is SAMAPI missing: the batch stays for a later
// run, and standard error says why.
TEST_F(CalldeskE2eTest, SamdbThatCannotBeServedIsSamapiNotInstalled) {
  dir_.Write("CALLDESK.CFG", kConfig);
  dir_.Write("junk.db", std::string(4096, 'x'));
  std::filesystem::create_directory(dir_.File("adir.db"));
  const std::string incoming = "SP CALLQS < N0CALL $1\r\nN1CALL\r\n/EX\r\n";
  for (const char* name : {"missing.db", "junk.db", "adir.db"}) {
    SCOPED_TRACE(name);
    dir_.Write("CALLQS.IN", incoming);
    // The service on id_ is there and must not be asked instead.
    ProcessResult r = RunProcess({Binary("calldesk")}, dir_.path(),
                                 {"SAMAPI=" + std::to_string(id_), "SAMDB=" + dir_.File(name)});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "\a*** Samapi not installed\n");
    EXPECT_NE(r.err.find(name), std::string::npos) << r.err;
    EXPECT_EQ(dir_.Read("CALLQS.IN"), incoming);
    EXPECT_FALSE(dir_.Exists("CALLDESK.LOG"));
    EXPECT_FALSE(dir_.Exists("ERROR.LOG"));
  }
  // An empty SAMDB is no SAMDB: the run asks samapid.
  ProcessResult r = RunProcess({Binary("calldesk")}, dir_.path(),
                               {"SAMAPI=" + std::to_string(id_), "SAMDB="});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(dir_.Exists("CALLQS.IN"));
  EXPECT_NE(dir_.Read("CALLQS.OUT").find("SP N0CALL < CALLQS\r\n"), std::string::npos);
}

// A database file of another making than samdb's is data that cannot be served: a
// view that never ends, or an escape sequence in its schema version, is "Samapi not
// installed" at once, with a printable cause on standard error.
TEST_F(CalldeskE2eTest, SamdbFileOfAnotherMakingIsSamapiNotInstalled) {
  dir_.Write("CALLDESK.CFG", kConfig);
  const std::string incoming = "SP CALLQS < N0CALL $1\r\nW9ZZZ\r\n/EX\r\n";
  struct Case {
    const char* sql;
    const char* cause;
  };
  for (const Case& c :
       {Case{"DROP TABLE records; CREATE VIEW records AS WITH RECURSIVE n(i) AS (SELECT 1"
             " UNION ALL SELECT i + 1 FROM n) SELECT i AS number, 'W9ZZZ' AS callsign,"
             " 0 AS country, zeroblob(122) AS record, '60099' AS zip FROM n WHERE i < 0;",
             "holds a view \"records\""},
        Case{"UPDATE meta SET value = '1' || char(27) || '[2J' WHERE key = 'schema';",
             "schema version \"1?[2J\""}}) {
    SCOPED_TRACE(c.sql);
    const std::string db = dir_.File("hostile.db");
    std::filesystem::copy_file(Database().path(), db,
                               std::filesystem::copy_options::overwrite_existing);
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, c.sql, nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(raw);
    sqlite3_close(raw);
    dir_.Write("CALLQS.IN", incoming);
    ProcessResult r = RunProcess({Binary("calldesk")}, dir_.path(),
                                 {"SAMAPI=" + std::to_string(id_), "SAMDB=" + db}, {}, 30);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "\a*** Samapi not installed\n");
    EXPECT_NE(r.err.find("calldesk: cannot read the licence database " + db + ": " + c.cause),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(dir_.Read("CALLQS.IN"), incoming);
    EXPECT_FALSE(dir_.Exists("CALLQS.OUT"));
  }
}

TEST_F(CalldeskE2eTest, SetupFileMessage) {
  dir_.Write("CALLQS.IN", "SP CALLQS < N0CALL $1\r\nN1CALL\r\n/EX\r\n");
  for (std::string cfg :
       {std::string("<none>"), std::string("n0bbs\r\ncallqs\r\n\r\n\r\nNO\r\n")}) {
    if (cfg != "<none>") dir_.Write("calldesk.cfg", cfg);
    ProcessResult r = Calldesk();
    EXPECT_EQ(
        r.out,
        "\a*** Calldesk ERROR *** Bad or missing setup file, have you edited CALLDESK.CFG ? \n");
    EXPECT_TRUE(dir_.Exists("CALLQS.IN"));
    EXPECT_FALSE(dir_.Exists("CALLDESK.LOG"));
  }
}

// The memory check (under 10000 bytes free) is not forced on the real binary; the
// unit tests of the frame cover it with a low free-memory figure.

TEST_F(CalldeskE2eTest, AsRootInADirectoryAnotherAccountCanChangeItRefusesTouchingNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kScratch = 65534;  // nobody
  const std::string batch = CrLf({"SP CALLQS < N0CALL $1", "I", "", "/EX"});
  struct Case {
    const char* name;
    const char* cwd;        // where the run starts
    const char* data_path;  // line 3 of CALLDESK.CFG: "data" for the scratch one
    const char* message;
  };
  const Case cases[] = {
      {"current_directory", "theirs", " ", "theirs belongs to uid 65534"},
      {"data_path", "ours", "data", "data belongs to uid 65534"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    ASSERT_EQ(::mkdir(root.File(c.cwd).c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(root.File("data").c_str(), 0755), 0);
    for (const char* d : {"theirs", "data"}) {
      if (root.Exists(d)) {
        ASSERT_EQ(::chown(root.File(d).c_str(), kScratch, kScratch), 0);
      }
    }
    const std::string dir = root.File(c.cwd);
    const std::string data = std::string(c.data_path) == "data" ? root.File("data/") : " ";
    std::string cfg = "n0bbs\r\ncallqs\r\n" + data + "\r\nNO\r\nS\r\n2000\r\n5000\r\n";
    ASSERT_TRUE(std::filesystem::exists(dir));
    {
      std::FILE* f = std::fopen((dir + "/calldesk.cfg").c_str(), "w");
      std::fputs(cfg.c_str(), f);
      std::fclose(f);
      f = std::fopen((dir + "/CALLQS.IN").c_str(), "w");
      std::fwrite(batch.data(), 1, batch.size(), f);
      std::fclose(f);
    }
    // The information file as a link to a file only root may read.
    root.Write("secret", "ROOT ONLY\r\n");
    ASSERT_EQ(::chmod(root.File("secret").c_str(), 0600), 0);
    const std::string rep = (std::string(c.data_path) == "data" ? root.File("data") : dir) +
                            "/CALLDESK.REP";
    ASSERT_EQ(::symlink(root.File("secret").c_str(), rep.c_str()), 0);
    ProcessResult r = RunProcess({Binary("calldesk")}, dir, {"SAMAPI=" + std::to_string(id_)},
                                 {}, 60);
    EXPECT_EQ(r.exit_code, 77) << r.out << r.err;
    EXPECT_NE(r.out.find("*** Calldesk *** refusing to run as root: "), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    std::vector<std::string> left;
    for (const std::string& d : {dir, root.File("data")}) {
      for (const auto& e : std::filesystem::directory_iterator(d)) {
        left.push_back(e.path().filename().string());
      }
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"CALLDESK.REP", "CALLQS.IN", "calldesk.cfg"}));
    std::FILE* f = std::fopen((dir + "/CALLQS.IN").c_str(), "r");
    char buf[256] = {};
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::string(buf, std::fread(buf, 1, sizeof buf, f)), batch);
    std::fclose(f);
  }
}

TEST_F(CalldeskE2eTest, ThreeMessagesLoggedInOrder) {
  dir_.Write("calldesk.cfg", kConfig);
  dir_.Write("CALLQS.IN", CrLf({"SP CALLQS @ N0BBS < N0CALL $1_N0BBS", "n1call",
                                "R:261224/1530Z @:N0BBS.#NH.USA.NA", "", "hello", "/EX", "",
                                "SP CALLQS < N2CALL $2", "", "N3CALL", "/EX",
                                "SP CALLQS < N4CALL $3", "qth n5call", "/ex"}));
  ProcessResult r = Calldesk();
  EXPECT_EQ(LogWithoutDates(),
            CrLf({"SP N0BBS < CALLQS", "CALLDESK log ><date>", "", "<date>",
                  "From > N0CALL@N0BBS.#NH.USA.NA ( N1CALL ) ( OK )", kDashes, "<date>",
                  "From > N2CALL ( Batch ) ( OK )", "Search N3CALL ", kDashes, "<date>",
                  "From > N4CALL ( QTH N5CALL ) ( OK )", kDashes}));
  std::string out = OutWithoutMemory(r.out);
  EXPECT_EQ(out.substr(0, out.find('\n') + 1),
            "SRV>:Calldesk v1.0.0  processing begun, Mem =<n>\n");
  const std::string from = "From > N0CALL@N0BBS.#NH.USA.NA ( N1CALL ) ( OK )";
  EXPECT_NE(out.find("\nSRV>:" + from + std::string(74 - from.size(), ' ') + "\n"),
            std::string::npos);
  EXPECT_NE(out.find("\nSRV>:From > N2CALL ( Batch ) ( OK )"), std::string::npos);
  EXPECT_NE(out.find("\nSRV>:From > N4CALL ( QTH N5CALL ) ( OK )"), std::string::npos);
  EXPECT_TRUE(out.ends_with("SRV>:Calldesk v1.0.0  processing ended, Mem =<n>\n")) << out;
  EXPECT_FALSE(dir_.Exists("CALLQS.IN"));
  // One reply per message, in the order of the messages.
  std::string reply = dir_.Read("CALLQS.OUT");
  size_t a = reply.find("SP N0CALL@N0BBS.#NH.USA.NA < CALLQS\r\n");
  size_t b = reply.find("SP N2CALL < CALLQS\r\n");
  size_t c = reply.find("SP N4CALL < CALLQS\r\n");
  ASSERT_NE(a, std::string::npos) << reply;
  ASSERT_NE(b, std::string::npos) << reply;
  ASSERT_NE(c, std::string::npos) << reply;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

TEST_F(CalldeskE2eTest, EmptyRunLogIsRemoved) {
  dir_.Write("CALLDESK.CFG", kConfig);
  dir_.Write("CALLQS.IN", "");
  ProcessResult r = Calldesk();
  EXPECT_FALSE(dir_.Exists("CALLDESK.LOG"));  // its 56-byte header alone
  EXPECT_FALSE(dir_.Exists("CALLQS.IN"));
  EXPECT_EQ(OutWithoutMemory(r.out),
            "SRV>:Calldesk v1.0.0  processing begun, Mem =<n>\n"
            "SRV>:Calldesk v1.0.0  processing ended, Mem =<n>\n");

  // A longer host callsign makes the header alone 60 bytes or more: the log stays.
  dir_.Write("CALLDESK.CFG", "n0bbsxyz\r\ncalldesk\r\n \r\nNO\r\nS\r\n2000\r\n5000\r\n");
  dir_.Write("CALLQS.IN", "\r\n");
  Calldesk();
  EXPECT_EQ(LogWithoutDates(), CrLf({"SP N0BBSXYZ < CALLDESK", "CALLDESK log ><date>", ""}));
  EXPECT_FALSE(dir_.Exists("CALLQS.IN"));
}

TEST_F(CalldeskE2eTest, CommandLineNamesLowerCaseFiles) {
  dir_.Write("CALLDESK.CFG", kConfig);
  dir_.Write("ports/node1.in", "SP CALLQS < N0CALL $1\r\nN1CALL\r\n/EX\r\n");
  // The arguments are joined with a blank, and a blank after "/P" is part of the base
  // name: " PORTS\NODE1.IN" names no file, so the run ends quietly.
  Calldesk({"/P", "ports\\node1"});
  EXPECT_TRUE(dir_.Exists("ports/node1.in"));

  Calldesk({"/Pports\\node1"});
  EXPECT_FALSE(dir_.Exists("ports/node1.in"));
  EXPECT_NE(dir_.Read("ports/NODE1.OUT").find("SP N0CALL < CALLQS\r\n"), std::string::npos);
}

TEST_F(CalldeskE2eTest, DataPathNamingAMissingDirectoryIsError76) {
  dir_.Write("CALLDESK.CFG", "n0bbs\r\ncallqs\r\nc:\\nosuch\\dir\\\r\nNO\r\nS\r\n2000\r\n5000\r\n");
  const std::string incoming = "SP CALLQS < N0CALL $1\r\nN1CALL\r\n/EX\r\n";
  dir_.Write("CALLQS.IN", incoming);
  ProcessResult r = Calldesk();
  EXPECT_EQ(dir_.Read("ERROR.LOG"),
            CrLf({"*** Calldesk *** Execution error # 76", "Path not found, check Calldesk.cfg", "",
                  "Last file opened C:\\NOSUCH\\DIR\\CALLDESK.LOG", kDashes}));
  EXPECT_TRUE(OutWithoutMemory(r.out).ends_with(
      "\a\n*** Calldesk ***  Execution ERROR # 76\nPath not found, check Calldesk.cfg\n"
      "Recorded in ERROR.LOG  see ERROR.DOC for added help\n"
      "Last file opened was C:\\NOSUCH\\DIR\\CALLDESK.LOG\n"))
      << r.out;
  // Before the first message: the incoming file stays for a later run.
  EXPECT_EQ(dir_.Read("CALLQS.IN"), incoming);
  EXPECT_FALSE(dir_.Exists("CALLQS.BAD"));
}

TEST_F(CalldeskE2eTest, FirstMessageEndingAfterItsHeaderIsError62) {
  dir_.Write("CALLDESK.CFG", kConfig);
  dir_.Write("CALLQS.IN", "SP CALLQS < N0CALL $1\r\n");
  Calldesk();
  EXPECT_EQ(dir_.Read("ERROR.LOG"),
            CrLf({"*** Calldesk *** Execution error # 62", "Input past end of file CALLQS.IN", "",
                  "Last file opened CALLQS.IN", kDashes}));
  EXPECT_EQ(dir_.Read("CALLQS.BAD"), "SP CALLQS < N0CALL $1\r\n");
  EXPECT_FALSE(dir_.Exists("CALLQS.IN"));
  EXPECT_FALSE(dir_.Exists("CALLQS.OUT"));
}

TEST_F(CalldeskE2eTest, LaterMessageEndingAfterItsSubjectIsError62) {
  dir_.Write("CALLDESK.CFG", kConfig);
  const std::string first = "SP CALLQS < N0CALL $1\r\nN1CALL\r\n/EX\r\n";
  const std::string broken = "SP CALLQS < N2CALL $2\r\nN3CALL\r\n";
  dir_.Write("CALLQS.IN", first + broken);
  dir_.Write("CALLQS.OUT", "SP OLD < CALLQS\r\nkept\r\n/EX\r\n");
  Calldesk();
  EXPECT_EQ(dir_.Read("ERROR.LOG"),
            CrLf({"*** Calldesk *** Execution error # 62", "Input past end of file CALLDESK.LOG",
                  "", "Last file opened CALLDESK.LOG", kDashes}));
  EXPECT_EQ(dir_.Read("CALLQS.BAD"), broken);
  EXPECT_FALSE(dir_.Exists("CALLQS.IN"));
  std::string reply = dir_.Read("CALLQS.OUT");
  EXPECT_TRUE(reply.starts_with("SP OLD < CALLQS\r\nkept\r\n/EX\r\nSP N0CALL < CALLQS\r\n"))
      << reply;
  EXPECT_TRUE(reply.ends_with("/EX\r\n"));
  EXPECT_EQ(reply.find("N2CALL"), std::string::npos);
  EXPECT_NE(LogWithoutDates().find("From > N0CALL ( N1CALL ) ( OK )"), std::string::npos);
}

// What a radio user writes into the routing line and the subject reaches the reply's
// envelope and title lines only as printable text: the BBS imports them as they are.
TEST_F(CalldeskE2eTest, ControlBytesOfTheMessageDoNotReachTheReplyHeaderLines) {
  dir_.Write("CALLDESK.CFG", kConfig);
  dir_.Write("CALLQS.IN",
             CrLf({"SP CALLQS @ N0BBS < N1ABC $1",
                   "W9ZZZ",
                   std::string("R:261224/1530Z @EVIL\x1b[2J\tX<W1AW\0Y.#AA.USA", 41),
                   "hi", "/EX",
                   "SP CALLQS < N2ABC $2", "FIND SMITH\x1b]0;OWNED\x07", "/EX"}));
  Calldesk();
  const std::string reply = dir_.Read("CALLQS.OUT");
  EXPECT_TRUE(reply.starts_with("SP N1ABC@EVIL?[2J?X?W1AW?Y.#AA.USA < CALLQS\r\n"
                                "Accepted > QTH W9ZZZ\r\n"))
      << reply;
  EXPECT_NE(reply.find("\r\n/EX\r\nSP N2ABC < CALLQS\r\n"
                       "Bad parameters > FIND SMITH?]0;OWNED?\r\n"),
            std::string::npos)
      << reply;
  for (char c : {'\x1b', '\x07', '\t', '\0'}) EXPECT_EQ(reply.find(c), std::string::npos);
}

TEST_F(CalldeskE2eTest, HelpPrintsUsage) {
  ProcessResult r = RunProcess({Binary("calldesk"), "--help"}, dir_.path());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with("Usage: calldesk")) << r.out;
}

}  // namespace
}  // namespace calldesk
