// What a person typing at a shell in the BBS directory gets from the real `calldesk`:
// options that never touch a waiting batch, `--check` on the set-ups a sysop gets
// wrong, and start-up failures that name their cause after the run's own line.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/version.h"
#include "samapi/schema.h"
#include "tests/e2e_support.h"
#include "tests/test_support.h"
#include "tests/uls_files.h"

namespace calldesk {
namespace {

namespace fs = std::filesystem;
using calldesk::testing::Binary;
using calldesk::testing::ProcessResult;
using calldesk::testing::RunProcess;
using calldesk::testing::ScopedTempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A database of one licence and its zip index files, built once.
class Built {
 public:
  // Writes a one-licence set of import files and runs the real samdb on it, so the tests read a
  // database made by the same import that a sysop uses. The files live in dir_, and the paths
  // handed out are good only as long as this object is.
  Built() {
    calldesk::testing::WriteUlsFiles(dir_, "uls",
                                     {{.usi = "3900001",
                                       .call = "W9ZZZ",
                                       .first = "ZED",
                                       .last = "ZULU",
                                       .city = "ZION",
                                       .state = "IL",
                                       .zip = "60099",
                                       .operator_class = "E"}});
    ::mkdir(dir_.File("zi").c_str(), 0755);
    calldesk::testing::RunSamdb(
        {"import", "--no-cty", "--no-grid", "--uls", dir_.File("uls"), "--db", dir_.File("sam.db"),
         "--zip-dir", dir_.File("zi/"), "--edition", "Dec 2026 "},
        dir_.path());
  }
  std::string db() const { return dir_.File("sam.db"); }
  std::string zi() const { return dir_.File("zi"); }

 private:
  ScopedTempDir dir_;
};

const Built& Database() {
  // Built on first use and then shared by every test in the process, because an import for each
  // test would be slow. Tests must not change it: they pass the path of the database and copy the
  // index files into their own directory.
  static const Built built;
  return built;
}

// One message in BBS form with CRLF line ends, closed by /EX. It names W9ZZZ, the single licence
// in the database, and the tests look for that callsign in the reply.
const char kBatch[] = "SP CALLQS@N0BBSX < N0CALL $1\r\nW9ZZZ\r\nHi\r\n/EX\r\n";

std::string ReadWhole(const std::string& path) {
  // Binary mode keeps the bytes as they are, so CRLF line ends take part in comparisons. A file
  // that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every file of a directory tree, by relative name, with its content.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    // Directories get a marker in place of content, so a newly made empty directory shows up as a
    // difference too. Permissions and times are not compared. The map sorts by name, which makes
    // two snapshots comparable whatever order the iterator uses.
    files[name] = e.is_regular_file() ? ReadWhole(e.path().string()) : "<dir>";
  }
  return files;
}

// Gives each test its own copy of the sample directory and runs the real program inside it, so
// tests can break the set-up without affecting one another.
class SysopTest : public ::testing::Test {
 protected:
  // The sample BBS directory, with the zip index files of the database.
  void SetUp() override {
    const std::string sample = calldesk::testing::SourceDir() + "/sample/bbs";
    fs::copy(sample, dir_.path(), fs::copy_options::recursive);
    // Each test writes the batch it needs, so a leftover sample batch cannot be answered by
    // mistake.
    fs::remove(dir_.File("CALLQS.IN"));
    // The check warns when no ZI.* file is present, and the sample case expects 0 warnings, so the
    // index files have to lie in the data path, here the directory itself.
    for (const auto& e : fs::directory_iterator(Database().zi()))
      fs::copy(e.path(), dir_.File(e.path().filename().string()));
  }

  ProcessResult Calldesk(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    // An env given by the caller takes the place of this default and is not added to it. That is
    // how a test gets a run without SAMDB, which then asks the service.
    if (env.empty()) env = {"SAMDB=" + Database().db()};
    std::vector<std::string> argv = {Binary("calldesk")};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = RunProcess(argv, dir_.path(), env, {}, 60);
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  ScopedTempDir dir_;
};

TEST_F(SysopTest, OptionsNeverTouchTheBatchAndTheBbsFormsAnswerIt) {
  // Put together from the same constants that main prints, so a new version or schema number needs
  // no change here. It must outlive the table below, which keeps a pointer into it.
  const std::string version = std::string("calldesk ") + kVersion + " (database schema " +
                              std::to_string(samapi::kSchemaVersion) + ", wire protocol v" +
                              std::to_string(kWireProtocolVersion) + ")\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    const char* out;       // beginning of standard output
    const char* err;       // beginning of standard error
    const char* answered;  // the incoming file the run answers; "" for none
  };
  // The two cases with "/XNODE1" and with no arguments are the forms a BBS uses, and they alone
  // name a file to be answered. "  -v" is expected back without its blanks, and "--version x" is
  // refused because an option must be the whole command line.
  const Case cases[] = {
      {"--help", {"--help"}, 0, "Usage: calldesk", "", ""},
      {"-h", {"-h"}, 0, "Usage: calldesk", "", ""},
      {"--version", {"--version"}, 0, version.c_str(), "", ""},
      {"--bogus", {"--bogus"}, 64, "", "calldesk: unknown option '--bogus': ", ""},
      {"-", {"-"}, 64, "", "calldesk: unknown option '-': ", ""},
      {"leading blanks", {"  -v"}, 64, "", "calldesk: unknown option '-v': ", ""},
      {"an option and more", {"--version", "x"}, 64, "", "calldesk: unknown option", ""},
      {"/XNODE1", {"/XNODE1"}, 0, "", "", "NODE1.IN"},
      {"empty", {}, 0, "", "", "CALLQS.IN"},
  };
  for (const Case& c : cases) {
    // Both incoming files are laid out for every case, so a run that picks the wrong one is
    // caught. The snapshot has to be taken after these writes, or it would differ from the later
    // one at once.
    dir_.Write("CALLQS.IN", kBatch);
    dir_.Write("NODE1.IN", kBatch);
    const auto before = Snapshot(dir_.path());
    ProcessResult r = Calldesk(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ": " << r.err;
    // An empty prefix matches anything, so the runs may print what they like on standard output.
    EXPECT_THAT(r.out, StartsWith(c.out)) << c.name;
    // For standard error an empty entry is a real expectation: nothing at all may be written
    // there.
    if (*c.err == '\0') {
      EXPECT_EQ(r.err, "") << c.name;
    } else {
      EXPECT_THAT(r.err, StartsWith(c.err)) << c.name;
    }
    if (*c.answered == '\0') {
      // Equality over the whole tree shows more than the batch staying: no log, reply or error
      // file may appear either.
      EXPECT_EQ(Snapshot(dir_.path()), before) << c.name;
    } else {
      const std::string name = c.answered;
      const std::string other = name == "CALLQS.IN" ? "NODE1.IN" : "CALLQS.IN";
      // Drops the three characters of ".IN": "NODE1.IN" has eight, so "NODE1" is left and the
      // reply is NODE1.OUT.
      const std::string reply = name.substr(0, name.size() - 3) + ".OUT";
      EXPECT_FALSE(dir_.Exists(name)) << c.name;
      EXPECT_EQ(dir_.Read(other), kBatch) << c.name;
      EXPECT_THAT(dir_.Read(reply), HasSubstr("W9ZZZ")) << c.name;
      // Replies and log entries are appended to existing files, so both are removed to start the
      // next case from the same state.
      fs::remove(dir_.File(reply));
      fs::remove(dir_.File("CALLDESK.LOG"));
    }
  }
}

TEST_F(SysopTest, CheckExplainsTheSampleAndTheBrokenFiles) {
  // This directory is deliberately never created, while "data" is, so the cases can tell a missing
  // data directory from one that only lacks its final separator.
  const std::string missing_dir = dir_.File("gone") + "/";
  ::mkdir(dir_.File("data").c_str(), 0755);
  struct Case {
    const char* name;
    std::string config;
    int exit_code;
    std::vector<std::string> says;
  };
  const std::vector<Case> cases = {
      {"the sample",
       ReadWhole(calldesk::testing::SourceDir() + "/sample/bbs/CALLDESK.CFG"),
       0,
       {"CALLDESK.CFG line 1  host BBS callsign    \"N0BBSX\"\n",
        "CALLDESK.CFG line 3  data path            \"\" (the current directory)\n",
        "CALLDESK.CFG line 6  FIND size limit      2000 bytes at most\n",
        "CALLDESK.CFG line 7  default split size   5000 bytes\n",
        "MSGCUT.CFG           split sizes          2 lines with a pattern\n",
        "database             file                 SAMDB=" + Database().db() + ": answers\n",
        "calldesk --check: a run would work (0 errors, 0 warnings)\n"}},
      {"trailing blanks stripped",
       "N0BBSX\r\nCALLQS\r\n\r\nWP\\\r\n\r\n2000\r\n5000\r\n",
       1,
       {"CALLDESK.CFG line 4  data path            \"\" (the current directory)\n",
        "CALLDESK.CFG         default split size   (missing: the file ends before this value)",
        "calldesk: error: CALLDESK.CFG holds 5 non-empty lines, a run needs seven",
        "empty lines are skipped (3, 5): an empty data path (line 3) or White Pages layout "
        "(line 5) must hold a blank",
        "a run would not work"}},
      {"abc for the FIND size limit",
       "N0BBSX\r\nCALLQS\r\n \r\nWP\\\r\n \r\nabc\r\n5000\r\n",
       0,
       {"FIND size limit      0 (FIND and MORE off)",
        "calldesk: warning: line 6 \"abc\" does not begin with a number: the FIND size limit "
        "is 0, so FIND and MORE are off",
        "a run would work (0 errors, 1 warning)"}},
      {"a comma in a number",
       "N0BBSX\r\nCALLQS\r\n \r\nWP\\\r\n \r\n2,000\r\n5000\r\n",
       0,
       {"FIND size limit      500 bytes at most",
        "calldesk: warning: line 6 \"2,000\" reads as 2: the number ends at the comma"}},
      {"a data path without its separator",
       "N0BBSX\r\nCALLQS\r\n" + dir_.File("data") + "\r\nWP\\\r\n \r\n2000\r\n5000\r\n",
       0,
       {"does not end in a separator: the run log is ", "DATACALLDESK.LOG", "a run would work"}},
      {"a missing White Pages directory",
       "N0BBSX\r\nCALLQS\r\n \r\nNOWP\\\r\n \r\n2000\r\n5000\r\n",
       0,
       {"calldesk: warning: the White Pages directory \"NOWP\\\" does not exist",
        "a run would work (0 errors, 1 warning)"}},
      {"a missing data directory",
       "N0BBSX\r\nCALLQS\r\n" + missing_dir + "\r\nWP\\\r\n \r\n2000\r\n5000\r\n",
       1,
       {"calldesk: error: the data path's directory", "does not exist"}},
  };
  for (const Case& c : cases) {
    dir_.Write("CALLDESK.CFG", c.config);
    dir_.Write("CALLQS.IN", kBatch);
    // Taken with the batch and the broken settings in place, so the comparison after the run
    // covers both.
    const auto before = Snapshot(dir_.path());
    ProcessResult r = Calldesk({"--check"});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ":\n" << r.out << r.err;
    // Each text may stand anywhere in the output, so the order of rows and findings is not tested
    // here.
    for (const std::string& s : c.says) EXPECT_THAT(r.out, HasSubstr(s)) << c.name;
    EXPECT_EQ(Snapshot(dir_.path()), before) << c.name;
  }
}

TEST_F(SysopTest, CheckTellsWhetherTheDatabaseOrTheServiceAnswers) {
  dir_.Write("CALLQS.IN", kBatch);
  // An id of its own, on which no service has been started, so a samapid that happens to run on
  // the test machine is not asked.
  const std::string id = std::to_string(calldesk::testing::UniqueSamapiId());
  ProcessResult r = Calldesk({"--check"}, {"SAMAPI=" + id});
  EXPECT_EQ(r.exit_code, 1);
  // The newline directly after the closing bracket matters: a database that answered would have ":
  // answers" there.
  EXPECT_THAT(r.out, HasSubstr("database             service              samapid on @samapi." +
                               id + " (SAMAPI=" + id + ")\n"));
  EXPECT_THAT(r.out, HasSubstr("calldesk: error: the database does not answer: no service "
                               "listens on @samapi." +
                               id));

  // A database file that is missing fails the check just as a silent service does, with the reason
  // taken from the reader.
  r = Calldesk({"--check"}, {"SAMDB=" + dir_.File("none.db")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out, HasSubstr("none.db: no such file"));

  // With the working database back in use, the missing settings file is the error expected here.
  // The batch compared at the end has been through all three checks.
  fs::remove(dir_.File("CALLDESK.CFG"));
  r = Calldesk({"--check"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out, HasSubstr("calldesk: error: no CALLDESK.CFG in this directory"));
  EXPECT_EQ(dir_.Read("CALLQS.IN"), kBatch);
}

// As root the check runs as another account (nobody's id), for which the directory
// is not writable; as any other account the directory is made read-only.
TEST_F(SysopTest, CheckNamesWhatThisAccountMayNotWrite) {
  constexpr uid_t kOther = 65534;
  // Root passes permission checks whatever the mode bits say, so taking away its write permission
  // would test nothing. Root therefore keeps the directory at 0755 and starts the program under
  // another uid.
  const bool root = ::geteuid() == 0;
  dir_.Write("CALLQS.IN", kBatch);
  // Makes everything inside readable to the other account, so that the refusals come from the
  // directory and not from the files.
  for (const auto& e : fs::recursive_directory_iterator(dir_.path()))
    ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
  ::chmod(dir_.path().c_str(), root ? 0755 : 0555);
  const std::vector<std::string> argv = {Binary("calldesk"), "--check"};
  const std::vector<std::string> env = {"SAMDB=" + Database().db()};
  // The directory gets mode 0755 back right after the run and before any expectation, so that an
  // ordinary account can also delete its contents when the test ends.
  ProcessResult r = root ? calldesk::testing::RunProcessAs(kOther, argv, dir_.path(), env)
                         : RunProcess(argv, dir_.path(), env);
  ::chmod(dir_.path().c_str(), 0755);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("calldesk: error: this directory is not writable for this "
                               "account: the run cannot write the reply file"));
  // The reply file does not exist yet, so it is judged by the directory in which it would have to
  // be created.
  EXPECT_THAT(r.out, HasSubstr("calldesk: error: CALLQS.OUT cannot be created"));
  EXPECT_EQ(dir_.Read("CALLQS.IN"), kBatch);
}

// Each cause comes after the run's own line, on standard error, and the batch stays.
TEST_F(SysopTest, StartupFailuresNameTheirCause) {
  // 4096 bytes of x are refused for their format. The empty file gets past that stage and fails
  // only because it has no table "records", hence the different reasons expected below.
  dir_.Write("junk.db", std::string(4096, 'x'));
  dir_.Write("empty.db", "");
  ::mkdir(dir_.File("adir.db").c_str(), 0755);
  const std::string id = std::to_string(calldesk::testing::UniqueSamapiId());
  struct Case {
    const char* name;
    std::vector<std::string> env;
    // The complete standard error output, compared for equality, so an extra line would fail the
    // case as well.
    std::string err;
  };
  const std::vector<Case> cases = {
      {"missing database",
       {"SAMDB=" + dir_.File("none.db")},
       "calldesk: cannot read the licence database " + dir_.File("none.db") +
           ": no such file (the database is missing: samdb import builds it)\n"},
      {"a directory",
       {"SAMDB=" + dir_.File("adir.db")},
       "calldesk: cannot read the licence database " + dir_.File("adir.db") +
           ": a directory, not the database file\n"},
      {"not a database",
       {"SAMDB=" + dir_.File("junk.db")},
       "calldesk: cannot read the licence database " + dir_.File("junk.db") +
           ": not a Calldesk database (file is not a database)\n"},
      {"an empty file",
       {"SAMDB=" + dir_.File("empty.db")},
       "calldesk: cannot read the licence database " + dir_.File("empty.db") +
           ": not a Calldesk database (no table \"records\")\n"},
      {"no service",
       {"SAMAPI=" + id},
       "calldesk: no service listens on @samapi." + id +
           " (samapid is not running, or runs with another --id)\n"},
  };
  for (const Case& c : cases) {
    dir_.Write("CALLQS.IN", kBatch);
    const auto before = Snapshot(dir_.path());
    ProcessResult r = Calldesk({}, c.env);
    // A start that fails for want of a database still ends with 0, so a caller cannot tell it from
    // success by the exit status; the two output streams are what carries the news.
    EXPECT_EQ(r.exit_code, 0) << c.name;
    // The run's own line stays short and follows the beep on standard output, while the cause goes
    // to standard error.
    EXPECT_EQ(r.out, "\a*** Samapi not installed\n") << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    // Nothing may be left behind, neither a log nor an error file, and the batch waits for the
    // next run.
    EXPECT_EQ(Snapshot(dir_.path()), before) << c.name;
  }
}

// As root the run drops to another account (nobody's id), for which the file is not
// readable; as any other account the file is made unreadable for its owner.
TEST_F(SysopTest, ADatabaseThisAccountMayNotReadIsNamedSo) {
  constexpr uid_t kOther = 65534;
  const bool root = ::geteuid() == 0;
  // The content is no database either, but opening the file fails first, so the message must speak
  // of the permission and not of the format.
  dir_.Write("locked.db", "x");
  ::chmod(dir_.File("locked.db").c_str(), root ? 0600 : 0);
  dir_.Write("CALLQS.IN", kBatch);
  ::chmod(dir_.File("CALLQS.IN").c_str(), 0644);
  ::chmod(dir_.path().c_str(), 0755);
  const std::vector<std::string> argv = {Binary("calldesk")};
  const std::vector<std::string> env = {"SAMDB=" + dir_.File("locked.db")};
  // Under root the program runs as uid 65534, which mode 0600 shuts out of a file owned by root.
  // Otherwise mode 0 shuts out the owner, who is the account running the test.
  ProcessResult r = root ? calldesk::testing::RunProcessAs(kOther, argv, dir_.path(), env)
                         : RunProcess(argv, dir_.path(), env);
  EXPECT_EQ(r.out, "\a*** Samapi not installed\n") << r.err;
  // Compares only the beginning, up to the uid the program ran under; the rest of the line is left
  // open.
  EXPECT_THAT(r.err, StartsWith("calldesk: cannot read the licence database " +
                                dir_.File("locked.db") + ": permission denied: this account, uid " +
                                std::to_string(root ? kOther : ::geteuid())));
  // The unreadable database must not cost the sysop the waiting batch.
  EXPECT_EQ(dir_.Read("CALLQS.IN"), kBatch);
}

}  // namespace
}  // namespace calldesk
