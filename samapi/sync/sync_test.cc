// samdb sync against a real HTTP server on 127.0.0.1 (test_server.py) that serves
// licence archives made by the test and injects faults.
#include "samapi/sync/sync.h"

#include <fcntl.h>
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "samapi/import/importer.h"
#include "samapi/import/inspect.h"
#include "samapi/import/zip_test_files.h"
#include "tests/e2e_support.h"
#include "tests/test_support.h"
#include "tests/uls_files.h"

namespace samapi::sync {
namespace {

using calldesk::testing::AmLine;
using calldesk::testing::EnLine;
using calldesk::testing::HdLine;
using calldesk::testing::ScopedTempDir;
using calldesk::testing::UlsLicence;
using import::testing::WriteZip;
using ::testing::HasSubstr;
using ::testing::Not;

// Only the licence number, callsign, surname and city vary. The tests mostly tell one edition of a
// record from the next by its city, such as NASHUA in the weekly and DOVER in a later daily.
UlsLicence Licence(const std::string& usi, const std::string& call, const std::string& last,
                   const std::string& city) {
  return UlsLicence{.usi = usi,
                    .call = call,
                    .first = "JOHN",
                    .last = last,
                    .street = "1 MAIN ST",
                    .city = city,
                    .state = "NH",
                    .zip = "03060",
                    .operator_class = "E"};
}

// The first line dates the archive, and the sync orders files by it: "Sun Dec 20 05:01:02 EST
// 2026" comes back in the state file as counts_date=2026-12-20 05:01. The EN.dat line says 1
// whatever the archive holds; archives with two or 400 licences are imported all the same.
std::string Counts(const std::string& created) {
  return "File Creation Date: " + created + "\r\nEN.dat: 1\r\n";
}

// The zip of an FCC file (weekly or daily) holding `licences`.
std::string UlsZip(const std::vector<UlsLicence>& licences, const std::string& created) {
  // Each licence gets one record in each of the three members, in the same order, so the members
  // always describe the same set of licences.
  std::string en, hd, am;
  for (const UlsLicence& l : licences) {
    en += EnLine(l);
    hd += HdLine(l);
    am += AmLine(l);
  }
  // Byte 1f ends a member's name and 1e ends its content, so neither byte may occur in a record.
  // The separators stand in literals of their own because a hex escape takes every hex digit after
  // it: joined to "AM.dat", the escape would swallow the A.
  return "EN.dat\x1f" + en + "\x1e" + "HD.dat\x1f" + hd + "\x1e" + "AM.dat\x1f" + am + "\x1e" +
         "counts\x1f" + Counts(created);
}

// A file that cannot be opened reads as an empty string, so a caller that must tell a missing file
// from an empty one has to check with Exists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The content goes to a neighbouring name and is renamed into place, so the server, which is
// another process, sees either the old file or the whole new one. The stream is closed first
// because its buffer may not have reached the disk before that.
void WriteAll(const std::string& path, const std::string& content) {
  std::ofstream out(path + ".new", std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  std::rename((path + ".new").c_str(), path.c_str());
}

// The mask can only be read by setting it, so it is 0 for a moment and then put back. It belongs
// to the whole process: no other thread may create files meanwhile.
mode_t CurrentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// Each test publishes archives under web_, which a child process serves, runs the sync on options_
// and then looks at the database, the state file, the server's log and standard error. dir_ holds
// all that the sync writes, in its subdirectory data; tls_web_ is used only after StartTlsServer.
class SyncTest : public ::testing::Test {
 protected:
  // libcurl in this process would send the requests for the server on 127.0.0.1 to a
  // proxy that the environment of the machine names.
  static void SetUpTestSuite() {
    // Both spellings are set, overwriting what the environment has, and before the first transfer
    // of the suite. The star exempts every host from the proxy.
    setenv("no_proxy", "*", 1);
    setenv("NO_PROXY", "*", 1);
  }

  // The archives are in place before the server starts, and the URLs in options_ come after it
  // because they are built on base_, whose port is known only then.
  void SetUp() override {
    ::mkdir(web_.File("complete").c_str(), 0755);
    ::mkdir(web_.File("daily").c_str(), 0755);
    ::mkdir(dir_.File("data").c_str(), 0755);
    PublishWeekly(
        {Licence("1", "KA1AAA", "SMITH", "NASHUA"), Licence("2", "KA1BBB", "JONES", "KEENE")},
        "Sun Dec 20 05:01:02 EST 2026");
    // A daily older than the weekly: never applied.
    PublishDaily("sat", {Licence("1", "KA1AAA", "SMITH", "OLDTOWN")},
                 "Sat Dec 19 05:00:00 EST 2026");
    // The Canadian list is one semicolon-separated text file with a header row. Its single
    // callsign, VE3XAB, shows in later tests whether the list survived a rebuild.
    WriteZipFile(web_.File("amateur_delim.zip"),
                 {{"amateur_delim.txt",
                   "callsign;first_name;surname;address_line;city;prov_cd;postal_code;qual_a;"
                   "qual_b;qual_c;qual_d;qual_e;club_name;club_name_2;club_address;club_city;"
                   "club_prov_cd;club_postal_code\r\n"
                   "VE3XAB;Robert;Tremblay;12 Maple Ave;Ottawa;ON;K1A0B1;A;;;;;;;;;;\r\n"}});
    // The second member, readme.txt, makes the sync pick US.txt by name from an archive that holds
    // more than the data.
    WriteZipFile(web_.File("US.zip"),
                 {{"US.txt",
                   "US\t03060\tNashua\tNew Hampshire\tNH\tHillsborough\t011\t\t\t"
                   "42.7\t-71.4\t4\n"},
                  {"readme.txt", "GeoNames\n"}});
    // A failed start is a fatal failure inside StartServer, which returns only from there; the
    // rest of SetUp still runs, and gtest then skips the test body.
    StartServer();
    // Database, ZIP index files and state share one directory here, so the tests find the state
    // file, the lock and the download directory samdb-sync.d all under data.
    options_.db = dir_.File("data/sam.db");
    options_.zip_dir = dir_.File("data");
    options_.state_dir = dir_.File("data");
    options_.fcc_base = base_;
    options_.ised_url = base_ + "/amateur_delim.zip";
    options_.geonames_url = base_ + "/US.zip";
    options_.fetch.connect_timeout_s = 5;
    options_.fetch.stall_timeout_s = 5;
    options_.fetch.total_timeout_s = 20;
    // Without retries a fault fails the sync at its first attempt, which keeps the failure tests
    // short and their logs exact. Tests about retrying raise this themselves.
    options_.fetch.retries = 0;
    options_.fetch.retry_delay_s = 0;
    // The clock is fixed, so whether a counts date lies in the future does not depend on the day
    // the tests run.
    options_.now = kNow;
  }

  void TearDown() override {
    for (pid_t pid : {server_, tls_server_}) {
      // A server that was not started has pid -1, and kill with -1 signals every process the user
      // may signal, so this check must stay. The wait afterwards reaps the child.
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }

  // Starts test_server.py on `root`, with `tls` {cert, key} over https; its base URL.
  static std::string Serve(const ScopedTempDir& root, pid_t* pid,
                           const std::vector<std::string>& tls = {}) {
    // Isolated (-I) and in an environment of the test's making: no PYTHON* variable
    // or user site directory of the machine changes the server.
    std::vector<std::string> env = calldesk::testing::ChildEnvironment();
    // execvpe wants arrays of pointers that end in null. These point into the strings of env,
    // which must therefore stay unchanged until the exec.
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    std::vector<std::string> args = {"python3", "-I", SYNC_TEST_SERVER, root.path()};
    // The certificate and key are appended before argv is built: growing args afterwards could
    // move its strings and leave the pointers dangling.
    args.insert(args.end(), tls.begin(), tls.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    *pid = ::fork();
    // An empty string is the one sign of failure for callers, both for a failed fork and for a
    // server that does not come up.
    if (*pid < 0) return "";
    // The child does nothing but exec. If that fails it leaves through _exit, so it neither runs
    // on into the tests nor flushes the parent's buffered output a second time.
    if (*pid == 0) {
      ::execvpe("python3", argv.data(), cenv.data());
      ::_exit(127);
    }
    // The server picks its own port and writes it to _port in its root, which also tells that it
    // is up. The wait is at most 500 rounds of 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && !root.Exists("_port"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The pid is already stored by now, so TearDown also stops a server that started but never
    // named its port.
    if (!root.Exists("_port")) return "";
    return std::string(tls.empty() ? "http" : "https") + "://127.0.0.1:" + root.Read("_port");
  }

  void StartServer() {
    base_ = Serve(web_, &server_);
    ASSERT_NE(base_, "") << "the test server did not start";
  }

  // A second server over https, serving `tls_web_`, with a certificate of its own
  // that this sync alone trusts. False when openssl cannot make one.
  bool StartTlsServer() {
    const std::string cert = tls_web_.File("_cert.pem"), key = tls_web_.File("_key.pem");
    std::string openssl;
    // The first of the three directories that has an executable openssl wins; the test on
    // openssl.empty() keeps a later one from replacing it.
    for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
      if (openssl.empty() && ::access((std::string(dir) + "/openssl").c_str(), X_OK) == 0) {
        openssl = std::string(dir) + "/openssl";
      }
    }
    if (openssl.empty()) return false;
    // The certificate must carry the address as an IP alternative name, because the URLs name the
    // host by address and the TLS check compares the two. With -nodes the key has no passphrase,
    // so the server can load it unattended.
    calldesk::testing::ProcessResult made = calldesk::testing::RunProcess(
        {openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
         cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
        tls_web_.path(), {}, {}, 30);
    if (made.exit_code != 0) return false;
    ::mkdir(tls_web_.File("complete").c_str(), 0755);
    ::mkdir(tls_web_.File("daily").c_str(), 0755);
    tls_base_ = Serve(tls_web_, &tls_server_, {cert, key});
    // The certificate is self-signed, so it serves as its own authority. Without this line every
    // https transfer would fail on verification before it reached what a test is about.
    options_.fetch.ca_file = cert;
    return !tls_base_.empty();
  }

  // Written aside and renamed, as in WriteAll, so a running server never hands out half an
  // archive. Publishing to a name that exists replaces it.
  static void WriteZipFile(const std::string& path, std::vector<import::testing::ZipMember> m) {
    ASSERT_TRUE(WriteZip(path + ".new", m));
    std::rename((path + ".new").c_str(), path.c_str());
  }
  // The members of "NAME\x1fCONTENT\x1e..." (see UlsZip).
  static std::vector<import::testing::ZipMember> Members(const std::string& packed) {
    std::vector<import::testing::ZipMember> out;
    std::stringstream in(packed);
    std::string item;
    // getline drops the separator and also returns the last piece, which has none after it.
    // "EN.dat", 1f, X, 1e, "counts", 1f, Y thus gives the members {EN.dat, X} and {counts, Y}.
    while (std::getline(in, item, '\x1e')) {
      size_t sep = item.find('\x1f');
      out.push_back({item.substr(0, sep), item.substr(sep + 1)});
    }
    return out;
  }
  void PublishWeekly(const std::vector<UlsLicence>& l, const std::string& created) {
    WriteZipFile(web_.File("complete/l_amat.zip"), Members(UlsZip(l, created)));
  }
  // The day only forms the file name, as in l_am_sat.zip; the date the sync goes by is `created`,
  // and the two need not agree.
  void PublishDaily(const std::string& day, const std::vector<UlsLicence>& l,
                    const std::string& created) {
    WriteZipFile(web_.File("daily/l_am_" + day + ".zip"), Members(UlsZip(l, created)));
  }
  // Replaces the whole set of faults, keyed by URL path, while the server runs. "{}" clears them
  // all; a fault with "times": 1 hits one request and the next is served normally.
  void Fault(const std::string& json) { WriteAll(web_.File("_faults.json"), json); }

  // Runs the sync in this process with its standard error captured, so each call yields only the
  // messages of that run. The text is taken even when the caller does not want it, since a capture
  // must be ended before the next begins.
  int Sync(std::string* err = nullptr) {
    ::testing::internal::CaptureStderr();
    int rc = RunSync(options_);
    std::string text = ::testing::internal::GetCapturedStderr();
    if (err != nullptr) *err = text;
    return rc;
  }

  std::string Lookup(const std::string& call) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    import::RunLookup(options_.db, call, out);
    // buf and len are valid only after the stream is flushed or closed, so the close comes before
    // the copy. The buffer is malloc'ed by the stream and belongs to the caller, hence the free.
    std::fclose(out);
    std::string text(buf, len);
    std::free(buf);
    return text;
  }

  std::string SyncState() {
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    PrintSyncState(options_.db, options_.state_dir, out);
    std::fclose(out);
    std::string text(buf, len);
    std::free(buf);
    return text;
  }

  // The database and one zip index file, byte for byte.
  std::string Snapshot() {
    // Tests compare this before and after a run that must change nothing. It covers contents only,
    // not times or owners.
    return ReadAll(options_.db) + "\n--\n" + ReadAll(import::ZipIndexPath(options_.zip_dir, 3));
  }

  // One line per request: method, path, status and further fields, a range such as bytes=4000-
  // among them. No file yet means no request yet, which reads as an empty string.
  std::string Log() { return web_.Exists("_log") ? web_.Read("_log") : ""; }
  // Removing the file makes the next Log() show the requests of the following sync alone.
  void ClearLog() { ::unlink(web_.File("_log").c_str()); }

  // Runs the sync in a child process that is killed after `timeout_s`: for a sync
  // that might hang. Its exit status (-1 when killed) and standard error.
  int SyncInChild(std::string* err, int timeout_s = 15) {
    // The child's standard error goes through a file because gtest's capture is not used here, and
    // what the child wrote is still readable after it was killed.
    const std::string out = dir_.File("_child_err");
    pid_t pid = ::fork();
    // The alarm is not caught, so SIGALRM ends a child that hangs. It then has no exit status and
    // the function returns -1, which matches no result a test expects.
    if (pid == 0) {
      std::FILE* f = std::freopen(out.c_str(), "w", stderr);
      ::alarm(static_cast<unsigned>(timeout_s));
      const int rc = f == nullptr ? 99 : RunSync(options_);
      // _exit does not flush stdio, so without this buffered messages could be lost.
      std::fflush(stderr);
      ::_exit(rc);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    *err = ReadAll(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // 2027-01-01 00:00 UTC: the tests' files are dated December 2026.
  static constexpr int64_t kNow = 1798761600;

  ScopedTempDir web_;
  ScopedTempDir tls_web_;
  ScopedTempDir dir_;
  // -1 stands for a server that was not started; TearDown relies on it.
  pid_t server_ = -1;
  pid_t tls_server_ = -1;
  std::string base_;
  std::string tls_base_;
  SyncOptions options_;
};

TEST_F(SyncTest, FirstSyncBuildsTheDatabaseAndASecondFetchesNothing) {
  std::string err;
  ASSERT_EQ(Sync(&err), kSyncUpdated) << err;
  EXPECT_THAT(err, HasSubstr("samdb: sync: updated: import l_amat.zip (no database yet)"));
  EXPECT_THAT(Lookup("KA1AAA"), HasSubstr("NASHUA"));  // the older daily was not applied
  EXPECT_THAT(Lookup("VE3XAB"), HasSubstr("TREMBLAY"));
  // The date, URL and entity tag kept here are what the second sync needs to ask conditionally and
  // to know what it already holds.
  const std::string state = dir_.Read("data/samdb-sync.state");
  EXPECT_THAT(state, HasSubstr("counts_date=2026-12-20 05:01"));
  EXPECT_THAT(state, HasSubstr("url=" + base_ + "/complete/l_amat.zip"));
  EXPECT_THAT(state, HasSubstr("etag=\""));

  const std::string before = Snapshot();
  ClearLog();
  ASSERT_EQ(Sync(&err), kSyncNothingNew) << err;
  EXPECT_THAT(err, HasSubstr("samdb: sync: nothing new"));
  // Every file was asked for conditionally and none was sent again.
  EXPECT_THAT(Log(), HasSubstr("GET /complete/l_amat.zip 304"));
  EXPECT_THAT(Log(), HasSubstr("GET /amateur_delim.zip 304"));
  // With the log cleared after the first run, a 200 here would mean that some file was sent whole
  // again.
  EXPECT_THAT(Log(), Not(HasSubstr(" 200 ")));
  EXPECT_EQ(Snapshot(), before);

  // samdb stats tells what the database was built from and when each file was seen.
  const std::string stats = SyncState();
  EXPECT_THAT(stats, HasSubstr("sync built from        weekly of 2026-12-20 05:01, dailies up to"));
  EXPECT_THAT(stats, ::testing::ContainsRegex(
                         "sync weekly +counts 2026-12-20 05:01, changed 20[0-9-]+T[0-9:]+Z, "
                         "checked 20[0-9-]+T[0-9:]+Z"));
}

TEST_F(SyncTest, StatsOfADatabaseNeverSyncedSaySo) {
  EXPECT_THAT(SyncState(), HasSubstr("sync                   never run"));
}

// Two rounds on one database. First three dailies go on top of an existing weekly; then a new
// weekly starts the database afresh and takes only the daily that is younger than itself.
TEST_F(SyncTest, NewDailiesAreAppliedInDateOrderAndANewWeeklyRebuilds) {
  ASSERT_EQ(Sync(), kSyncUpdated);
  // Saturday's file comes before Sunday's: the date in counts decides, not the name.
  PublishDaily("sun", {Licence("1", "KA1AAA", "SMITH", "CONCORD")}, "Sun Dec 27 05:00:00 EST 2026");
  PublishDaily(
      "sat", {Licence("1", "KA1AAA", "SMITH", "DOVER"), Licence("3", "KA1CCC", "BROWN", "EXETER")},
      "Sat Dec 26 05:00:00 EST 2026");
  // A day without changes: an archive with the counts file alone.
  WriteZipFile(web_.File("daily/l_am_fri.zip"),
               {{"counts", Counts("Fri Dec 25 05:00:00 EST 2026")}});
  std::string err;
  ASSERT_EQ(Sync(&err), kSyncUpdated) << err;
  EXPECT_THAT(err, HasSubstr("apply l_am_fri.zip of 2026-12-25 05:00, l_am_sat.zip of "
                             "2026-12-26 05:00, l_am_sun.zip of 2026-12-27 05:00"));
  // Saturday's file moved KA1AAA to DOVER and Sunday's to CONCORD, so CONCORD shows that Sunday's
  // went last. KA1CCC is only in Saturday's file: a daily changes the licences it holds and leaves
  // the others.
  EXPECT_THAT(Lookup("KA1AAA"), HasSubstr("CONCORD"));
  EXPECT_THAT(Lookup("KA1CCC"), HasSubstr("EXETER"));
  ASSERT_EQ(Sync(&err), kSyncNothingNew) << err;

  // A daily of the weekly's own Sunday, created after it, is applied on top of it.
  PublishWeekly(
      {Licence("2", "KA1BBB", "JONES", "KEENE"), Licence("4", "KA1DDD", "WHITE", "LACONIA")},
      "Sun Dec 27 04:00:00 EST 2026");
  // The new weekly is of 27 December 04:00 and this daily of 18:00 the same day, so it is applied.
  // The Friday and Saturday files, of the 25th and 26th, are still on the server but older than
  // the weekly and must stay out.
  PublishDaily("sun", {Licence("4", "KA1DDD", "WHITE", "PLYMOUTH")},
               "Sun Dec 27 18:00:00 EST 2026");
  ASSERT_EQ(Sync(&err), kSyncUpdated) << err;
  EXPECT_THAT(err, HasSubstr("import l_amat.zip (a new weekly file), then apply l_am_sun.zip"));
  EXPECT_THAT(Lookup("KA1AAA"), Not(HasSubstr("SMITH")));  // not in the new weekly
  EXPECT_THAT(Lookup("KA1CCC"), Not(HasSubstr("BROWN")));  // older dailies not applied again
  EXPECT_THAT(Lookup("KA1DDD"), HasSubstr("PLYMOUTH"));
  // The Canadian list did not change on the server, yet the rebuild must include it again.
  EXPECT_THAT(Lookup("VE3XAB"), HasSubstr("TREMBLAY"));
  EXPECT_FALSE(dir_.Exists("data/samdb-sync.d/stage"));
}

// Leaving the Canadian list out (--no-ised) is the sysop's choice, not a lost list:
// the next weekly is imported without it.
TEST_F(SyncTest, WithoutTheCanadianListByChoiceTheWeeklyIsImportedWithoutIt) {
  ASSERT_EQ(Sync(), kSyncUpdated);
  ASSERT_THAT(Lookup("VE3XAB"), HasSubstr("TREMBLAY"));
  PublishWeekly(
      {Licence("2", "KA1BBB", "JONES", "KEENE"), Licence("4", "KA1DDD", "WHITE", "LACONIA")},
      "Sun Dec 27 04:00:00 EST 2026");
  // The empty URL and the flag are set together, just as parsing --no-ised leaves ised_url empty.
  options_.ised_url.clear();
  options_.no_ised = true;
  std::string err;
  ASSERT_EQ(Sync(&err), kSyncUpdated) << err;
  EXPECT_THAT(err, Not(HasSubstr("--force")));
  EXPECT_THAT(Lookup("VE3XAB"), HasSubstr("no record"));
  EXPECT_THAT(Lookup("KA1DDD"), HasSubstr("LACONIA"));
}

TEST_F(SyncTest, AWeeklyCutInTheMiddleIsResumedByTheNextSync) {
  // Enough licences that the weekly is tens of kilobytes.
  std::vector<UlsLicence> many;
  // The last two letters are i / 26 and i % 26, which gives each of the 400 a callsign of its own:
  // i = 399 yields digit 9, 15 for P and 9 for J, so KB9XPJ. The multiplied numbers vary the
  // digits in names and towns, which keeps the archive large even when compressed.
  for (int i = 0; i < 400; ++i) {
    char call[16];
    std::snprintf(call, sizeof call, "KB%dX%c%c", i % 10, 'A' + i / 26 % 26, 'A' + i % 26);
    many.push_back(Licence(std::to_string(100 + i), call, "NAME" + std::to_string(i * 7919),
                           "TOWN" + std::to_string(i * 104729)));
  }
  PublishWeekly(many, "Sun Dec 20 05:01:02 EST 2026");
  const size_t size = ReadAll(web_.File("complete/l_amat.zip")).size();
  // Makes sure that the cut at 4000 bytes falls well inside the archive.
  ASSERT_GT(size, 8000u);
  Fault(R"({"/complete/l_amat.zip": {"cut": 4000}})");
  std::string err;
  ASSERT_EQ(Sync(&err), kSyncFailed);
  EXPECT_THAT(err, HasSubstr("l_amat.zip"));
  // The other files arrived, but without a complete weekly no database is begun.
  EXPECT_FALSE(dir_.Exists("data/sam.db"));
  // What came before the cut is kept under .part, to the byte; the next sync asks for the rest
  // from exactly this offset.
  EXPECT_EQ(ReadAll(dir_.File("data/samdb-sync.d/l_amat.zip.part")).size(), 4000u);

  Fault("{}");
  ClearLog();
  ASSERT_EQ(Sync(&err), kSyncUpdated) << err;
  EXPECT_THAT(Log(), HasSubstr("GET /complete/l_amat.zip 206 bytes=4000-"));
  // The last licence made is looked up as a check that the joined halves form a whole archive.
  EXPECT_THAT(Lookup(many[399].call), HasSubstr(many[399].last));
  EXPECT_FALSE(dir_.Exists("data/samdb-sync.d/l_amat.zip.part"));
}

TEST_F(SyncTest, TransientFailuresAreRetriedWithinOneSync) {
  // One retry means two attempts, and each fault below hits once, so the second attempt succeeds.
  // The delay stays 0.
  options_.fetch.retries = 1;
  Fault(R"({"/complete/l_amat.zip": {"status": 500, "times": 1},
            "/US.zip": {"cut": 100, "times": 1}})");
  std::string err;
  ASSERT_EQ(Sync(&err), kSyncUpdated) << err;
  EXPECT_THAT(err, HasSubstr("/complete/l_amat.zip: HTTP 500; trying again"));
  // The failed answer left nothing to resume, so the second request names no range. US.zip broke
  // off after 100 bytes, and its retry continues from there within the same sync.
  EXPECT_THAT(Log(), HasSubstr("GET /complete/l_amat.zip 500 - -\nGET /complete/l_amat.zip 200"));
  EXPECT_THAT(Log(), HasSubstr("GET /US.zip 206 bytes=100-"));
  EXPECT_THAT(Lookup("KA1AAA"), HasSubstr("NASHUA"));
}

// A case has either a fault of the server or a damaged archive; the other field is "{}" or empty.
// The name also picks special handling: "slow" shortens the stall timeout.
struct FailureCase {
  const char* name;
  const char* fault;   // for _faults.json
  const char* damage;  // "truncate" or "crc": l_am_tue.zip is published damaged
  const char* message;
};

// gtest finds this by name lookup and prints a failing case by its name instead of as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class SyncFailureTest : public SyncTest, public ::testing::WithParamInterface<FailureCase> {};

// Each case starts from a synced database, adds one good daily and one failure, and expects
// nothing at all to be applied. It then removes the failure and expects the good daily to arrive,
// so holding back is not the same as losing.
TEST_P(SyncFailureTest, LeavesTheDatabaseExactlyAsItWas) {
  ASSERT_EQ(Sync(), kSyncUpdated);
  const std::string before = Snapshot();
  // A good new daily that the failure must hold back.
  PublishDaily("mon", {Licence("1", "KA1AAA", "SMITH", "DOVER")}, "Mon Dec 21 05:00:00 EST 2026");
  const FailureCase& c = GetParam();
  Fault(c.fault);
  const std::string damaged = web_.File("daily/l_am_tue.zip");
  if (std::string(c.damage) != "") {
    // Stored, not deflated, so that one changed byte fails the CRC and nothing else.
    zip_t* z = zip_open(damaged.c_str(), ZIP_CREATE | ZIP_TRUNCATE, nullptr);
    // The 2000 spaces make EN.dat the bulk of the archive. Half the file then ends inside it and
    // lacks the central directory, which a zip has at its end, so the truncated case cannot be
    // opened at all.
    const std::string en =
        EnLine(Licence("2", "KA1BBB", "JONES", "BERLIN")) + std::string(2000, ' ') + "\r\n";
    const std::string counts = Counts("Tue Dec 22 05:00:00 EST 2026");
    // The final 0 leaves the buffers with the caller, and libzip reads them only in zip_close. en
    // and counts must therefore live until then, and the file has no content before it.
    zip_file_add(z, "EN.dat", zip_source_buffer(z, en.data(), en.size(), 0), 0);
    zip_file_add(z, "counts", zip_source_buffer(z, counts.data(), counts.size(), 0), 0);
    zip_set_file_compression(z, 0, ZIP_CM_STORE, 0);
    ASSERT_EQ(zip_close(z), 0);
    std::string bytes = ReadAll(damaged);
    if (std::string(c.damage) == "truncate") {
      bytes.resize(bytes.size() / 2);
    } else {
      // The text can be found because the member is stored. Changing B to M makes MERLIN: the
      // length and all headers still fit, but the checksum does not.
      size_t at = bytes.find("BERLIN");
      ASSERT_NE(at, std::string::npos);
      bytes[at] = 'M';
    }
    WriteAll(damaged, bytes);
  }
  // The server waits 4 seconds before it answers, which the usual 5 seconds would allow; with 1
  // second the transfer is given up.
  if (std::string(c.name) == "slow") options_.fetch.stall_timeout_s = 1;
  std::string err;
  EXPECT_EQ(Sync(&err), kSyncFailed);
  EXPECT_THAT(err, HasSubstr(c.message));
  EXPECT_THAT(err, HasSubstr("(the database was not changed)"));
  EXPECT_EQ(Snapshot(), before);
  EXPECT_THAT(Lookup("KA1AAA"), HasSubstr("NASHUA"));
  if (std::string(c.damage) != "") {
    // A damaged archive is moved aside under .bad and not left under its own name, where a later
    // sync could take it for a good download.
    EXPECT_TRUE(dir_.Exists("data/samdb-sync.d/l_am_tue.zip.bad"));
    EXPECT_FALSE(dir_.Exists("data/samdb-sync.d/l_am_tue.zip"));
  }

  // Once the server is well again, the next sync applies what was held back.
  Fault("{}");
  ::unlink(damaged.c_str());
  options_.fetch.stall_timeout_s = 5;
  // The Tuesday file was deleted and not replaced. A daily that is not published is no failure;
  // SetUp too publishes only Saturday's. A missing weekly is one, as the first case below shows.
  ASSERT_EQ(Sync(&err), kSyncUpdated) << err;
  EXPECT_THAT(Lookup("KA1AAA"), HasSubstr("DOVER"));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SyncFailureTest,
    ::testing::Values(
        FailureCase{"missing", R"({"/complete/l_amat.zip": {"status": 404}})", "",
                    "/complete/l_amat.zip: HTTP 404"},
        FailureCase{"server_error", R"({"/daily/l_am_wed.zip": {"status": 500}})", "",
                    "/daily/l_am_wed.zip: HTTP 500"},
        FailureCase{"slow", R"({"/amateur_delim.zip": {"delay": 4}})", "",
                    "/amateur_delim.zip: Operation too slow"},
        FailureCase{"truncated", "{}", "truncate", "l_am_tue.zip is damaged: not a readable zip"},
        FailureCase{"bad_crc", "{}", "crc", "l_am_tue.zip is damaged: EN.dat: CRC error"}),
    [](const ::testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.name); });

// The first half sends the weekly from https to http and expects a refusal; the second goes from
// http to https and expects it to be followed. The skip comes first because all of it needs a
// certificate.
TEST_F(SyncTest, FromAnHttpsBaseOnlyHttpsIsFollowed) {
  if (!StartTlsServer()) GTEST_SKIP() << "openssl cannot make a test certificate here";
  // The https mirror serves the dailies itself and sends the weekly to clear text.
  PublishDaily("sat", {Licence("1", "KA1AAA", "SMITH", "OLDTOWN")},
               "Sat Dec 19 05:00:00 EST 2026");
  std::rename(web_.File("daily/l_am_sat.zip").c_str(),
              tls_web_.File("daily/l_am_sat.zip").c_str());
  Fault(R"({"/complete/l_amat.zip": {"redirect": ")" + base_ + R"(/complete/l_amat.zip"}})");
  // This is the redirect the https server gives. The raw literals break off just inside the JSON
  // quotes so that the base URL, whose port differs from run to run, can be put in between.
  WriteAll(tls_web_.File("_faults.json"),
           R"({"/complete/l_amat.zip": {"redirect": ")" + base_ + R"(/complete/l_amat.zip"}})");
  options_.fcc_base = tls_base_;
  std::string err;
  EXPECT_EQ(Sync(&err), kSyncFailed);
  EXPECT_THAT(err, HasSubstr(tls_base_ + "/complete/l_amat.zip: refused a redirect away from "
                             "https"));
  // The clear-text server's log still shows the Canadian and ZIP files, whose URLs are http; only
  // the weekly must be absent.
  EXPECT_THAT(Log(), Not(HasSubstr("/complete/l_amat.zip")));  // nothing went in clear
  EXPECT_FALSE(dir_.Exists("data/sam.db"));
  // The same server's https answers are taken.
  EXPECT_THAT(tls_web_.Read("_log"), HasSubstr("GET /daily/l_am_sat.zip 200"));
  // The weekly's failure does not discard a daily that arrived in full.
  EXPECT_TRUE(dir_.Exists("data/samdb-sync.d/l_am_sat.zip"));

  // From an http base (a mirror the sysop chose so) redirects are followed as before.
  options_.fcc_base = base_;
  Fault(R"({"/complete/l_amat.zip": {"redirect": ")" + tls_base_ + R"(/x", "times": 1}})");
  ::mkdir(tls_web_.File("complete").c_str(), 0755);
  // The weekly now exists only as /x on the https server, so an update can come about only through
  // the redirect.
  std::rename(web_.File("complete/l_amat.zip").c_str(), tls_web_.File("x").c_str());
  WriteAll(tls_web_.File("_faults.json"), "{}");
  EXPECT_EQ(Sync(&err), kSyncUpdated) << err;
}

TEST_F(SyncTest, AnAnswerPastTheLimitStopsThereAndIsKeptOnlyThatFar) {
  options_.fetch.max_bytes = 1 << 20;
  // Cases run in order on one directory, and each must leave no partial file. A kept of -1 skips
  // the size check.
  struct Case {
    const char* name;
    const char* fault;
    const char* message;
    int64_t kept;  // bytes in l_amat.zip.bad, -1: none
  };
  // The limit is 1 << 20, which is 1048576 bytes. The endless answer is kept up to exactly that
  // many bytes and no further.
  const Case cases[] = {
      // Chunked, no length announced: counted as it comes.
      {"endless", R"({"/complete/l_amat.zip": {"endless": true}})",
       "the server sent more than 1048576 bytes", 1 << 20},
      // Announced: refused before the body.
      {"announced", "", "the server announces more than 1048576 bytes", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "announced") {
      Fault("{}");
      // One byte over the limit, the smallest size that must be refused. The content need not be a
      // zip because the body is never looked at.
      WriteAll(web_.File("complete/l_amat.zip"), std::string((1 << 20) + 1, 'x'));
    } else {
      Fault(c.fault);
    }
    std::string err;
    EXPECT_EQ(Sync(&err), kSyncFailed);
    EXPECT_THAT(err, HasSubstr(c.message));
    EXPECT_FALSE(dir_.Exists("data/sam.db"));
    // A .part left here would make the next sync try to resume a transfer that had already gone
    // past the limit.
    EXPECT_FALSE(dir_.Exists("data/samdb-sync.d/l_amat.zip.part"));
    if (c.kept >= 0) {
      EXPECT_EQ(static_cast<int64_t>(ReadAll(dir_.File("data/samdb-sync.d/l_amat.zip.bad")).size()),
                c.kept);
    }
  }
  // The next good download removes what was set aside.
  Fault("{}");
  PublishWeekly({Licence("1", "KA1AAA", "SMITH", "NASHUA")}, "Sun Dec 20 05:01:02 EST 2026");
  std::string err;
  ASSERT_EQ(Sync(&err), kSyncUpdated) << err;
  EXPECT_FALSE(dir_.Exists("data/samdb-sync.d/l_amat.zip.bad"));
}

TEST_F(SyncTest, TheLimitCountsWhatAnEarlierCutTransferLeft) {
  std::vector<UlsLicence> many;
  for (int i = 0; i < 400; ++i) {
    many.push_back(Licence(std::to_string(100 + i), "KB1X" + std::string(1, 'A' + i % 26) +
                                                        std::string(1, 'A' + i / 26),
                           "NAME" + std::to_string(i * 7919), "TOWN" + std::to_string(i)));
  }
  PublishWeekly(many, "Sun Dec 20 05:01:02 EST 2026");
  const int64_t size = static_cast<int64_t>(ReadAll(web_.File("complete/l_amat.zip")).size());
  Fault(R"({"/complete/l_amat.zip": {"cut": 6000}})");
  std::string err;
  ASSERT_EQ(Sync(&err), kSyncFailed);
  ASSERT_EQ(ReadAll(dir_.File("data/samdb-sync.d/l_amat.zip.part")).size(), 6000u);
  // The rest alone is under the limit; with what came before it is over.
  Fault("{}");
  // With a file of 20000 bytes, say, 14000 are still to come and the limit is 19000: the rest
  // alone would pass, and together with the 6000 on disk it does not.
  options_.fetch.max_bytes = size - 1000;
  ClearLog();
  EXPECT_EQ(Sync(&err), kSyncFailed);
  EXPECT_THAT(Log(), HasSubstr("GET /complete/l_amat.zip 206 bytes=6000-"));
  // The refusal comes from the announced length added to what is already there, before the rest is
  // taken.
  EXPECT_THAT(err, HasSubstr("l_amat.zip: the server announces more than " +
                             std::to_string(size - 1000) + " bytes"));
  EXPECT_FALSE(dir_.Exists("data/sam.db"));
}

// Two limits that catch different servers: the minimum rate ends a transfer that all but stands
// still, the deadline ends a sync whose transfers are each fast enough but take too long together.
TEST_F(SyncTest, ATrickleFailsAtTheMinimumRateAndTheSyncHasADeadline) {
  std::vector<UlsLicence> many;
  for (int i = 0; i < 400; ++i) {
    many.push_back(Licence(std::to_string(100 + i), "KB1X" + std::string(1, 'A' + i % 26) +
                                                        std::string(1, 'A' + i / 26),
                           "NAME" + std::to_string(i * 7919), "TOWN" + std::to_string(i)));
  }
  PublishWeekly(many, "Sun Dec 20 05:01:02 EST 2026");
  ASSERT_GT(ReadAll(web_.File("complete/l_amat.zip")).size(), 8000u);
  std::string err;
  // 4 bytes a second: under the minimum rate for the whole of --timeout.
  Fault(R"({"/amateur_delim.zip": {"trickle": 4}})");
  options_.fetch.stall_timeout_s = 1;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Sync(&err), kSyncFailed);
  EXPECT_THAT(err, HasSubstr("/amateur_delim.zip: Operation too slow"));
  EXPECT_THAT(err, HasSubstr("under 1024 bytes per second for 1 s"));
  // Fast enough for the rate, too slow for the deadline: the weekly and every file after
  // it fail once the time is up, without a retry.
  PublishWeekly(many, "Sun Dec 27 05:01:02 EST 2026");
  // 2000 bytes a second is above the minimum rate of 1024, but more than 8000 bytes take over 4
  // seconds and the deadline is 2. The weekly was republished with a new date above so that it has
  // to be sent again.
  Fault(R"({"/complete/l_amat.zip": {"trickle": 2000}})");
  options_.fetch.stall_timeout_s = 5;
  // Retries are allowed here so that their absence from the messages means something: once the
  // time is up another attempt could not succeed.
  options_.fetch.retries = 2;
  options_.deadline_s = 2;
  EXPECT_EQ(Sync(&err), kSyncFailed);
  EXPECT_THAT(err, HasSubstr("/complete/l_amat.zip: the time allowed for the whole sync ran out"));
  EXPECT_THAT(err, HasSubstr("/US.zip: the time allowed for the whole sync ran out"));
  EXPECT_THAT(err, Not(HasSubstr("trying again")));
  // The bound covers both syncs of this test, counted from before the first.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_FALSE(dir_.Exists("data/sam.db"));
}

// US.zip's US.txt, `size` bytes of county lines; `declared` patched into its headers
// (0: the true size).
std::string CountyBomb(size_t size, uint32_t declared) {
  // One row repeated compresses to very little, so a small archive unpacks to megabytes. Whole
  // rows are added until the size is reached: 3 << 20 is 3145728, and rows of 65 bytes end at
  // 3145740.
  const std::string line =
      "US\t03060\tNashua\tNew Hampshire\tNH\tHillsborough\t011\t\t\t42.7\t-71.4\t4\n";
  std::string text;
  while (text.size() < size) text += line;
  ScopedTempDir tmp;
  EXPECT_TRUE(WriteZip(tmp.File("US.zip"), {{"US.txt", text}}));
  std::string zip = ReadAll(tmp.File("US.zip"));
  if (declared != 0) {
    // The uncompressed size: at 22 in the local header, at 24 in the central one.
    for (auto [sig, at] : {std::pair<std::string, size_t>{"PK\x03\x04", 22},
                           std::pair<std::string, size_t>{"PK\x01\x02", 24}}) {
      // The archive has a single member, so the first match of each signature is its header. The
      // check is an EXPECT because the fatal form does not compile in a function that returns a
      // value.
      size_t h = zip.find(sig);
      EXPECT_NE(h, std::string::npos);
      // Zip fields are little-endian, low byte first: 1000 is 0x3E8 and is written as E8 03 00 00.
      // Both headers get the same false size, so they still agree with each other.
      for (int b = 0; b < 4; ++b) zip[h + at + b] = static_cast<char>(declared >> (8 * b));
    }
  }
  return zip;
}

TEST_F(SyncTest, AZipBombIsRefusedByWhatItDeclaresOrWhatItUnpacks) {
  // One member may unpack to 1 MiB and an archive to 2 MiB; the 3 MiB text is over both.
  options_.archive_limits = {.member = 1 << 20, .total = 2 << 20};
  struct Case {
    const char* name;
    uint32_t declared;
    const char* message;
  };
  // The first archive states its true size and is refused on that alone. The second claims 1000
  // bytes, passes that check and is stopped only when the unpacked data goes over 1 MiB, so both
  // checks are needed.
  const Case cases[] = {
      {"declared", 0, "US.txt: declares 3145"},
      {"lying", 1000, "US.txt: unpacks to more than 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(web_.File("US.zip"), CountyBomb(3 << 20, c.declared));
    std::string err;
    EXPECT_EQ(Sync(&err), kSyncFailed);
    EXPECT_THAT(err, HasSubstr("/US.zip is damaged: "));
    EXPECT_THAT(err, HasSubstr(c.message));
    // What was unpacked before the stop must not stay behind as a US.txt that looks complete.
    EXPECT_FALSE(dir_.Exists("data/samdb-sync.d/US.txt"));
    EXPECT_FALSE(dir_.Exists("data/sam.db"));
  }
}

TEST_F(SyncTest, ACountsDateInTheFutureOrBeforeTheAppliedWeeklyIsRefused) {
  ASSERT_EQ(Sync(), kSyncUpdated);
  const std::string before = Snapshot();
  struct Case {
    const char* name;
    const char* file;  // "weekly" or a day
    const char* created;
    const char* message;
  };
  // kNow is 1 January 2027, 00:00 UTC. "past_slack" is more than two days ahead and refused; the
  // weekly published after the loop is dated 18:00 EST that same day, 23 hours ahead, and
  // accepted. "older_weekly" is no problem of the clock: it would take the database back a week.
  const Case cases[] = {
      {"future_weekly", "weekly", "Sun Jan  3 05:00:00 EST 2099",
       "l_amat.zip is refused: its counts file is dated 2099-01-03 05:00, in the future"},
      {"future_daily", "mon", "Mon Jan  4 05:00:00 EST 2099",
       "l_am_mon.zip is refused: its counts file is dated 2099-01-04 05:00, in the future"},
      {"past_slack", "weekly", "Sun Jan  3 00:00:01 EST 2027", "in the future"},
      {"older_weekly", "weekly", "Sun Dec 13 05:00:00 EST 2026",
       "its counts file is dated 2026-12-13 05:00, before the weekly of 2026-12-20 05:01 that "
       "the database holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.file) == "weekly") {
      PublishWeekly({Licence("1", "KA1AAA", "SMITH", "FAKETOWN")}, c.created);
    } else {
      PublishDaily(c.file, {Licence("1", "KA1AAA", "SMITH", "FAKETOWN")}, c.created);
    }
    std::string err;
    EXPECT_EQ(Sync(&err), kSyncFailed);
    EXPECT_THAT(err, HasSubstr(c.message));
    EXPECT_EQ(Snapshot(), before);
    // A refused date must not reach the state file, where it would make every later, correctly
    // dated file look old.
    EXPECT_THAT(dir_.Read("data/samdb-sync.state"), Not(HasSubstr("2099")));
    // A refused daily is removed, or the next case would fail because of it. A weekly is simply
    // replaced by the next one published.
    if (std::string(c.file) != "weekly") ::unlink(web_.File("daily/l_am_" + std::string(c.file) +
                                                            ".zip").c_str());
  }
  // Within a day's slack of the clock: taken. Its successor is taken too.
  PublishWeekly({Licence("1", "KA1AAA", "SMITH", "CONCORD")}, "Fri Jan  1 18:00:00 EST 2027");
  std::string err;
  ASSERT_EQ(Sync(&err), kSyncUpdated) << err;
  EXPECT_THAT(Lookup("KA1AAA"), HasSubstr("CONCORD"));
}

TEST_F(SyncTest, AStateThatAnEarlierVersionFilledFromTheFutureHoldsNothingBack) {
  ASSERT_EQ(Sync(), kSyncUpdated);
  std::string state = dir_.Read("data/samdb-sync.state");
  // Both entries hold the weekly's date as digits, 2026-12-20 05:01:02. Each keeps its key up to
  // the equals sign and gets a value in 2099, so taken at face value the weekly of 27 December
  // would be older than the one applied.
  for (const std::string from : {"stamp=20261220050102", "weekly=20261220050102"}) {
    size_t at = state.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    state.replace(at, from.size(), from.substr(0, from.find('=') + 1) + "20990103050000");
  }
  WriteAll(dir_.File("data/samdb-sync.state"), state);
  PublishWeekly({Licence("1", "KA1AAA", "SMITH", "CONCORD")}, "Sun Dec 27 05:00:00 EST 2026");
  std::string err;
  ASSERT_EQ(Sync(&err), kSyncUpdated) << err;
  EXPECT_THAT(Lookup("KA1AAA"), HasSubstr("CONCORD"));
}

TEST_F(SyncTest, AStateFileThatIsNoPlainFileIsRefusedWithoutWaiting) {
  const std::string state = dir_.File("data/samdb-sync.state");
  // The content has the form of a state entry, so if the link were followed it could be taken for
  // state and not just fail to parse.
  dir_.Write("secret", "db\tweekly=1\n");
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* message;
  };
  // Each kind traps a plain open and read in its own way: a FIFO without a writer blocks the open,
  // /dev/zero never ends, and the last link leads to a readable file elsewhere.
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(state.c_str(), 0644), 0); }, "not a plain file"},
      {"dev_zero", [&] { ASSERT_EQ(::symlink("/dev/zero", state.c_str()), 0); },
       "a symbolic link, not read"},
      {"link", [&] { ASSERT_EQ(::symlink(dir_.File("secret").c_str(), state.c_str()), 0); },
       "a symbolic link, not read"},
  };
  // A dry run reads the state too and has to refuse it in the same way.
  for (bool dry_run : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (dry_run ? " dry run" : ""));
      ::unlink(state.c_str());
      // The name was unlinked just before, because mkfifo and symlink both fail when it exists.
      c.plant();
      options_.dry_run = dry_run;
      std::string err;
      // Run in a child with a time limit, so a sync that waits on the FIFO shows as -1 instead of
      // hanging the suite.
      EXPECT_EQ(SyncInChild(&err), kSyncFailed) << err;
      EXPECT_THAT(err, HasSubstr(state + ": " + c.message));
      EXPECT_FALSE(dir_.Exists("data/sam.db"));
      EXPECT_THAT(SyncState(), HasSubstr("state not read"));
    }
  }
}

TEST_F(SyncTest, APlantedMetaFileIsNotFollowed) {
  // A partial weekly and, beside it, its meta file as a link to a file of another's.
  ::mkdir(dir_.File("data/samdb-sync.d").c_str(), 0755);
  dir_.Write("secret", "SECRET-FIRST-LINE\nsecond\n");
  dir_.Write("data/samdb-sync.d/l_amat.zip.part", "PK\x03\x04partial");
  ASSERT_EQ(::symlink(dir_.File("secret").c_str(),
                      dir_.File("data/samdb-sync.d/l_amat.zip.part.meta").c_str()),
            0);
  std::string err;
  ASSERT_EQ(Sync(&err), kSyncUpdated) << err;
  // If the link had been followed and its first line sent along with the request, it would appear
  // in the log.
  EXPECT_THAT(Log(), Not(HasSubstr("SECRET")));
  EXPECT_THAT(Log(), HasSubstr("GET /complete/l_amat.zip 200 - -"));  // fetched whole
  EXPECT_EQ(dir_.Read("secret"), "SECRET-FIRST-LINE\nsecond\n");
}

TEST_F(SyncTest, AStageThatAnotherPlantedIsNeitherUsedNorFollowed) {
  ASSERT_EQ(Sync(), kSyncUpdated);
  // The fixed name earlier versions built in, made ready with a link to a file of
  // another's where a zip index file would go.
  dir_.Write("secret", "SECRET");
  ::mkdir(dir_.File("data/samdb-sync.d/stage").c_str(), 0755);
  ASSERT_EQ(::symlink(dir_.File("secret").c_str(),
                      dir_.File("data/samdb-sync.d/stage/ZI.99").c_str()),
            0);
  PublishWeekly({Licence("1", "KA1AAA", "SMITH", "CONCORD")}, "Sun Dec 27 04:00:00 EST 2026");
  PublishDaily("sun", {Licence("1", "KA1AAA", "SMITH", "PLYMOUTH")},
               "Sun Dec 27 18:00:00 EST 2026");
  std::string err;
  ASSERT_EQ(Sync(&err), kSyncUpdated) << err;
  EXPECT_THAT(err, HasSubstr("then apply l_am_sun.zip"));
  EXPECT_THAT(Lookup("KA1AAA"), HasSubstr("PLYMOUTH"));
  // If the import had written into the planted directory, the index file for 99 could have ended
  // up as the linked file.
  EXPECT_NE(ReadAll(import::ZipIndexPath(options_.zip_dir, 99)), "SECRET");
  EXPECT_EQ(dir_.Read("secret"), "SECRET");
  // Nothing of a stage is left, and the planted one went as a link, not its target.
  for (const auto& e : std::filesystem::directory_iterator(dir_.File("data/samdb-sync.d"))) {
    // The whole download directory is searched, so a staging directory under any name that begins
    // with "stage" would be found.
    EXPECT_THAT(e.path().filename().string(), Not(::testing::StartsWith("stage")));
  }
}

// samdb sync run by root (the real binary) in a directory that another account, the
// scratch account nobody, owns and has prepared.
class RootSyncTest : public SyncTest {
 protected:
  static constexpr uid_t kScratch = 65534;

  void SetUp() override {
    // Both skips come before SyncTest::SetUp, so no server is started. TearDown runs even so and
    // finds both pids at -1.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (::getpwuid(kScratch) == nullptr) GTEST_SKIP() << "no account with uid 65534";
    SyncTest::SetUp();
    // Dates long past, so that the binary's clock finds none in the future.
    PublishWeekly({Licence("1", "KA1AAA", "SMITH", "NASHUA")}, "Sun Dec 20 05:01:02 EST 2020");
    // The date is later on the weekly's own day, so the daily is applied on top of it and DOVER,
    // not NASHUA, is the final city.
    PublishDaily("sat", {Licence("1", "KA1AAA", "SMITH", "DOVER")},
                 "Sun Dec 20 18:00:00 EST 2020");
    // The scratch account must be able to pass through the parent directory to reach data, which
    // it owns; the parent itself stays root's.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(dir_.File("data").c_str(), kScratch, kScratch), 0);
    // A file only root may read.
    dir_.Write("secret", "ROOT-SECRET-LINE\nmore\n");
    // With mode 0600 the scratch account cannot read the line, so finding it anywhere else means
    // that root's rights were used to read it.
    ASSERT_EQ(::chmod(dir_.File("secret").c_str(), 0600), 0);
  }

  // Makes `path` (a name in the data directory) the scratch account's, as if it had
  // made it itself.
  void Give(const std::string& path) {
    // lchown changes a link itself. chown would follow it and hand root's secret file to the
    // scratch account, which would undo the premise of the test.
    ASSERT_EQ(::lchown(dir_.File(path).c_str(), kScratch, kScratch), 0) << path;
  }

  // Starts a separate process because the change of account happens in the real binary. It goes by
  // the system clock, not options_.now, and gets 60 seconds before it counts as timed out.
  calldesk::testing::ProcessResult SamdbSync() {
    return calldesk::testing::RunProcess(
        {calldesk::testing::Binary("samdb"), "sync", "--db", options_.db, "--zip-dir",
         options_.zip_dir, "--fcc-base", base_, "--ised-url", base_ + "/amateur_delim.zip",
         "--geonames-url", base_ + "/US.zip", "--retries", "0", "--timeout", "5"},
        dir_.path(), {}, {}, 60);
  }

  // lstat reports the owner of a link itself, not of its target. A missing file gives uid -1,
  // which equals no account, so the comparison fails.
  uid_t OwnerOf(const std::string& path) {
    struct stat st;
    return ::lstat(dir_.File(path).c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }
};

TEST_F(RootSyncTest, WorksAsTheOwnerAndFollowsNoLinkItPlanted) {
  // The stage of earlier versions with a link where a zip index file goes, and a
  // partial weekly whose meta file links to root's file.
  ::mkdir(dir_.File("data/samdb-sync.d").c_str(), 0755);
  ::mkdir(dir_.File("data/samdb-sync.d/stage").c_str(), 0755);
  ASSERT_EQ(::symlink(dir_.File("secret").c_str(),
                      dir_.File("data/samdb-sync.d/stage/ZI.99").c_str()), 0);
  dir_.Write("data/samdb-sync.d/l_amat.zip.part", "PK\x03\x04partial");
  ASSERT_EQ(::symlink(dir_.File("secret").c_str(),
                      dir_.File("data/samdb-sync.d/l_amat.zip.part.meta").c_str()), 0);
  for (const char* p : {"data/samdb-sync.d", "data/samdb-sync.d/stage",
                        "data/samdb-sync.d/stage/ZI.99", "data/samdb-sync.d/l_amat.zip.part",
                        "data/samdb-sync.d/l_amat.zip.part.meta"}) {
    // Everything planted goes to the scratch account, links included; left as root's, it would not
    // look like something the directory's owner had prepared.
    Give(p);
  }
  calldesk::testing::ProcessResult r = SamdbSync();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("then apply l_am_sat.zip"));
  EXPECT_THAT(Log(), Not(HasSubstr("SECRET")));
  EXPECT_NE(ReadAll(import::ZipIndexPath(options_.zip_dir, 99)), ReadAll(dir_.File("secret")));
  EXPECT_EQ(dir_.Read("secret"), "ROOT-SECRET-LINE\nmore\n");
  // What it made is the owner's, as if the owner had run it.
  for (const char* p : {"data/sam.db", "data/ZI.99", "data/samdb-sync.state",
                        "data/samdb-sync.lock", "data/samdb-sync.d/l_amat.zip"}) {
    // Files left as root's would keep the owner from running the next sync on its own directory.
    EXPECT_EQ(OwnerOf(p), kScratch) << p;
  }
  EXPECT_THAT(Lookup("KA1AAA"), HasSubstr("DOVER"));
}

TEST_F(RootSyncTest, AStageRacedDuringTheRunLeadsNowhere) {
  // The owner of the directory, as fast as it can: makes the stage directory of
  // earlier versions itself whenever it is missing, and keeps ZI.99 in it (and in any
  // stage it can enter) a link to root's file, whatever the import writes there.
  ::mkdir(dir_.File("data/samdb-sync.d").c_str(), 0755);
  Give("data/samdb-sync.d");
  const std::string dl = dir_.File("data/samdb-sync.d");
  const std::string secret = dir_.File("secret");
  pid_t racer = ::fork();
  ASSERT_GE(racer, 0);
  if (racer == 0) {
    // The group goes first: once the user id is given up the process may no longer change its
    // group.
    if (::setgid(kScratch) != 0 || ::setuid(kScratch) != 0) ::_exit(2);
    // The time limit ends the racer by itself if the parent dies before it can kill it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      ::mkdir((dl + "/stage").c_str(), 0755);
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(dl, ec)) {
        if (e.path().filename().string().rfind("stage", 0) != 0) continue;
        const std::string zi = e.path().string() + "/ZI.99";
        struct stat st;
        // A link already in place is left alone; anything else at that name, such as a file the
        // import just made, is removed and replaced by a link.
        if (::lstat(zi.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) continue;
        ::unlink(zi.c_str());
        // Three errors belong to the race: a stage it may not enter, a name the import took first,
        // and a stage already gone. Any other ends the racer.
        if (::symlink(secret.c_str(), zi.c_str()) != 0 && errno != EACCES && errno != EEXIST &&
            errno != ENOENT) {
          ::_exit(3);
        }
      }
    }
    ::_exit(0);
  }
  calldesk::testing::ProcessResult r = SamdbSync();
  ::kill(racer, SIGKILL);
  ::waitpid(racer, nullptr, 0);
  // Whether the import got through or not, root's file went nowhere.
  EXPECT_NE(ReadAll(import::ZipIndexPath(options_.zip_dir, 99)), ReadAll(dir_.File("secret")))
      << r.err;
  EXPECT_EQ(dir_.Read("secret"), "ROOT-SECRET-LINE\nmore\n");
  struct stat st;
  // The race may make the import fail, so the database need not exist; if it does, it must be the
  // scratch account's.
  if (::stat(options_.db.c_str(), &st) == 0) {
    EXPECT_EQ(st.st_uid, kScratch);
  }
}

TEST_F(RootSyncTest, AFifoForTheStateFileEndsTheRunAtOnce) {
  ASSERT_EQ(::mkfifo(dir_.File("data/samdb-sync.state").c_str(), 0644), 0);
  Give("data/samdb-sync.state");
  calldesk::testing::ProcessResult r = SamdbSync();
  // Checked apart from the exit code, so a run that hung on the FIFO until it was stopped is not
  // taken for a refusal.
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("samdb-sync.state: not a plain file"));
  EXPECT_FALSE(dir_.Exists("data/sam.db"));
}

TEST_F(RootSyncTest, DirectoriesNoOneAccountHoldsAreRefused) {
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* message;
  };
  const Case cases[] = {
      {"group_writable",
       [&] { ASSERT_EQ(::chmod(dir_.File("data").c_str(), 0775), 0); },
       "data can be written by its group"},
      {"two_owners",
       [&] {
         ::mkdir(dir_.File("zi").c_str(), 0755);
         // The index directory gets a third uid, 65533, while data stays with 65534, so no single
         // account owns all that the sync would write to.
         ASSERT_EQ(::chown(dir_.File("zi").c_str(), kScratch - 1, kScratch - 1), 0);
         options_.zip_dir = dir_.File("zi");
       },
       "to uid 65533"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    calldesk::testing::ProcessResult r = SamdbSync();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("samdb: refusing to work as root: "));
    EXPECT_THAT(r.err, HasSubstr(c.message));
    // The refusal comes before any work: no lock file is created and no request is sent.
    EXPECT_FALSE(dir_.Exists("data/samdb-sync.lock"));
    EXPECT_EQ(Log(), "");
    // Undoes the first case, since otherwise the second would be refused for its group write
    // permission and not for its two owners.
    ASSERT_EQ(::chmod(dir_.File("data").c_str(), 0755), 0);
  }
}

TEST_F(SyncTest, TwoSyncsNeverRunAtOnce) {
  // Another sync holds the lock (flock: a second open description conflicts, even in
  // one process).
  const std::string lock = dir_.File("data/samdb-sync.lock");
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::string err;
  // The sync gives up at once instead of waiting for the lock, which this process still holds.
  EXPECT_EQ(Sync(&err), kSyncFailed);
  EXPECT_THAT(err, HasSubstr("another samdb sync is running"));
  EXPECT_FALSE(dir_.Exists("data/sam.db"));
  EXPECT_EQ(Log(), "");  // it fetched nothing either
  ::close(fd);
  // Closing the descriptor released the lock, though the file is still there: the lock counts, not
  // the file's existence.
  EXPECT_EQ(Sync(&err), kSyncUpdated) << err;
}

// Offline, each file fails at its first attempt: a retry would wait far longer than
// the test may run.
TEST_F(SyncTest, OfflineEveryFileFailsAtOnceWithoutRetries) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel choose a free one, and getsockname then tells which it was.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(s);  // nothing listens on that port now: every connection is refused
  // Names under .invalid are reserved and never resolve, so these two fail at name lookup and the
  // third at connecting.
  options_.fcc_base = "https://fcc.calldesk-test.invalid";
  options_.ised_url = "https://ised.calldesk-test.invalid/amateur_delim.zip";
  options_.geonames_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/US.zip";
  // Ten retries at 600 seconds would take hours, so finishing at all already shows that none was
  // made.
  options_.fetch.retries = 10;
  options_.fetch.retry_delay_s = 600;
  std::string err;
  EXPECT_EQ(Sync(&err), kSyncFailed);
  EXPECT_THAT(err, HasSubstr("fcc.calldesk-test.invalid/complete/l_amat.zip: "));
  EXPECT_THAT(err, HasSubstr("/US.zip: "));
  EXPECT_THAT(err, Not(HasSubstr("trying again")));
  EXPECT_FALSE(dir_.Exists("data/sam.db"));
  // samdb stats names the state file the failed sync left.
  EXPECT_THAT(SyncState(),
              HasSubstr("sync state             " + dir_.File("data") + "/samdb-sync.state\n"));
}

TEST_F(SyncTest, AMissingStateDirectoryIsCreatedForTheOwnerAndGroup) {
  options_.state_dir = dir_.File("data/state");
  ASSERT_EQ(Sync(), kSyncUpdated);
  struct stat st;
  ASSERT_EQ(::stat(dir_.File("data/state").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The umask is taken out of both sides, so the test holds under any mask: with 022 both are
  // 0750, with 077 both are 0700.
  EXPECT_EQ(st.st_mode & 07777 & ~CurrentUmask(), 0750u & ~CurrentUmask());
  EXPECT_TRUE(dir_.Exists("data/state/samdb-sync.state"));
}

TEST_F(SyncTest, DryRunSaysWhatWouldBeFetchedAndChangesNothing) {
  options_.dry_run = true;
  std::string err;
  // The result is the one a real run would give, so a script can use a dry run to learn whether
  // there is anything to fetch.
  EXPECT_EQ(Sync(&err), kSyncUpdated);
  EXPECT_THAT(err, HasSubstr("would fetch " + base_ + "/complete/l_amat.zip"));
  EXPECT_FALSE(dir_.Exists("data/sam.db"));
  EXPECT_FALSE(dir_.Exists("data/samdb-sync.state"));
  // The dry run may ask the server about a file, but it must not request one with GET.
  EXPECT_THAT(Log(), Not(HasSubstr("GET")));

  options_.dry_run = false;
  ASSERT_EQ(Sync(), kSyncUpdated);
  options_.dry_run = true;
  EXPECT_EQ(Sync(&err), kSyncNothingNew) << err;
  EXPECT_THAT(err, HasSubstr("unchanged: " + base_ + "/complete/l_amat.zip"));
  PublishDaily("mon", {Licence("1", "KA1AAA", "SMITH", "DOVER")}, "Mon Dec 21 05:00:00 EST 2026");
  const std::string before = Snapshot();
  // A new daily is reported and yet neither fetched into the database nor applied, which the equal
  // snapshots show.
  EXPECT_EQ(Sync(&err), kSyncUpdated);
  EXPECT_THAT(err, HasSubstr("would fetch " + base_ + "/daily/l_am_mon.zip"));
  EXPECT_EQ(Snapshot(), before);
}

// Parses `args` (after the program name) as samdb would; false on a parse error.
bool ParseSync(std::vector<std::string> args, SyncOptions* o, bool* chosen) {
  // A new parser for each call, so no value carries over from one parse to the next. On an error
  // *chosen is left as it was.
  CLI::App app;
  CLI::App* sync = AddSyncCommand(app, o);
  std::reverse(args.begin(), args.end());  // CLI11 takes them last first
  try {
    app.parse(args);
  } catch (const CLI::ParseError&) {
    return false;
  }
  *chosen = static_cast<bool>(*sync);
  return true;
}

TEST(SyncCommandTest, ParsesItsOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string state_dir, fcc_base, ised_url, geonames_url;
    bool dry_run;
    long timeout;
  };
  // The three cases cover the defaults, the two ways to leave a source out (an empty URL or its
  // --no- flag), and every URL and the state directory given explicitly.
  const Case cases[] = {
      {{"sync", "--db", "/v/sam.db", "--zip-dir", "/v"},
       "",
       kDefaultFccBase,
       kDefaultIsedUrl,
       kDefaultGeonamesUrl,
       false,
       60},
      {{"sync", "--db", "/v/sam.db", "--zip-dir", "/v", "--geonames-url", "", "--no-ised"},
       "",
       kDefaultFccBase,
       "",
       "",
       false,
       60},
      {{"sync", "--db", "/v/sam.db", "--zip-dir", "/v", "--state", "/s", "--fcc-base",
        "http://h/uls", "--ised-url", "http://h/a.zip", "--no-geonames", "--dry-run", "--timeout",
        "7"},
       "/s",
       "http://h/uls",
       "http://h/a.zip",
       "",
       true,
       7},
  };
  for (const Case& c : cases) {
    // The argument counts, 5, 8 and 15, differ and so serve as labels for the cases.
    SCOPED_TRACE(c.args.size());
    SyncOptions o;
    bool chosen = false;
    ASSERT_TRUE(ParseSync(c.args, &o, &chosen));
    EXPECT_TRUE(chosen);
    EXPECT_EQ(o.db, "/v/sam.db");
    EXPECT_EQ(o.zip_dir, "/v");
    EXPECT_EQ(o.state_dir, c.state_dir);
    EXPECT_EQ(o.fcc_base, c.fcc_base);
    EXPECT_EQ(o.ised_url, c.ised_url);
    EXPECT_EQ(o.geonames_url, c.geonames_url);
    EXPECT_EQ(o.dry_run, c.dry_run);
    // --timeout sets both the stall and the connect timeout; the deadline for the whole sync is an
    // option of its own and keeps its default.
    EXPECT_EQ(o.fetch.stall_timeout_s, c.timeout);
    EXPECT_EQ(o.fetch.connect_timeout_s, c.timeout);
    EXPECT_EQ(o.deadline_s, 7200);
    EXPECT_EQ(o.fetch.min_rate, 1024);
  }
  {
    SyncOptions d;
    bool used = false;
    ASSERT_TRUE(ParseSync({"sync", "--db", "d", "--zip-dir", "/v", "--deadline", "30"}, &d, &used));
    EXPECT_EQ(d.deadline_s, 30);
  }
  SyncOptions o;
  bool chosen = false;
  EXPECT_FALSE(ParseSync({"sync", "--zip-dir", "/v"}, &o, &chosen));  // no --db
  // A timeout of 0 is refused while parsing, so it never reaches the transfer code.
  EXPECT_FALSE(ParseSync({"sync", "--db", "d", "--zip-dir", "/v", "--timeout", "0"}, &o, &chosen));
}

}  // namespace
}  // namespace samapi::sync
