// Runs the real `samdb` on licence files written by each test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "samapi/import/cty_parse.h"
#include "samapi/import/cty_test_file.h"
#include "samapi/import/test_rows.h"
#include "samapi/import/zip_test_files.h"
#include "platform/version.h"
#include "samapi/generation.h"
#include "samapi/schema.h"
#include "tests/e2e_support.h"
#include "tests/test_support.h"

namespace samapi::import {
namespace {

using ::calldesk::testing::Binary;
using ::calldesk::testing::ProcessResult;
using ::calldesk::testing::RunProcess;
using ::calldesk::testing::RunSamdb;
using ::calldesk::testing::ScopedTempDir;
using testing::Am;
using testing::En;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using testing::Hd;
using ::testing::Not;
using testing::Person;
using testing::WriteZip;
using testing::ZipMember;

// Builds the licence holder the tests feed in. Person's fifth value is left empty and the zip is
// set afterwards. The default 01101 matters: a holder made without a zip lands in index file
// ZI.01, because the index files go by the first two digits of the zip, as 06101 goes to ZI.06 and
// 02134 to ZI.02.
Person P(int usi, std::string call, std::string last, std::string first,
         std::string zip = "01101") {
  Person p{usi, std::move(call), std::move(last), std::move(first), ""};
  p.zip = std::move(zip);
  return p;
}

// Ends each line, the last one too, with CR LF. An empty list gives an empty string, so the file
// written from it exists but has no lines.
std::string Lines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

// One value from the database.
std::string Query(const std::string& db_path, const std::string& sql) {
  // The result is always text, so a test compares numbers as strings, such as "3". A failed
  // prepare or step, and a query without a row, come back as "error: ..." and so show up in the
  // failed comparison. An SQL NULL and a database that cannot be opened both give the empty
  // string.
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      // SQLite owns this text and drops it when the statement is finalized, so it is copied into
      // `out` first. The pointer is null for an SQL NULL, which a std::string must not be built
      // from.
      const unsigned char* t = sqlite3_column_text(st, 0);
      out = t ? reinterpret_cast<const char*>(t) : "";
    } else {
      out = std::string("error: ") + sqlite3_errmsg(db);
    }
    // The statement has to go before the connection, since sqlite3_close refuses to close while
    // one is outstanding. After a failed prepare `st` is still null, and finalizing null does
    // nothing.
    sqlite3_finalize(st);
  }
  // SQLite can hand out a handle even when the open fails, so the close stands outside the branch.
  sqlite3_close(db);
  return out;
}

// The entries of the zip index file `name` in `dir`, after checking that the file
// ends with the stamp of the database `db_path`, as every file samdb writes does.
std::string ZipEntries(const ScopedTempDir& dir, const std::string& name,
                       const std::string& db_path) {
  const std::string content = dir.Read(name);
  const std::string generation = Query(db_path, "SELECT value FROM meta WHERE key='generation'");
  // These checks are EXPECT and not ASSERT because an ASSERT returns without a value, which a
  // function returning a string cannot do. The steps below therefore have to cope with a bad stamp
  // or a short file.
  EXPECT_TRUE(samapi::IsGenerationStamp(generation)) << generation;
  const std::string trailer = samapi::ZipTrailer(generation);
  EXPECT_TRUE(content.size() >= trailer.size() &&
              content.compare(content.size() - trailer.size(), trailer.size(), trailer) == 0)
      << name << " does not end with the database's stamp";
  // The min keeps the subtraction from wrapping below zero when the file is shorter than the
  // trailer; the result is then empty. For a whole file just the trailer is cut off: two entries
  // of 7 bytes leave 14 bytes.
  return content.substr(0, content.size() - std::min(content.size(), trailer.size()));
}

// Shared ground of the tests here. GoogleTest makes a new fixture object for each test, so each
// has its own temporary directory with the inputs in uls/, the zip index in data/ and the database
// at sam.db. The derived fixtures further down rely on this layout.
class SamdbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.File("uls"));
    std::filesystem::create_directories(dir_.File("data"));
  }
  // Writes the three licence files into `sub`, a path relative to the test's directory, creating
  // it if needed. Tests use "uls" for a full import and names such as "daily" for an update, so
  // that the second set does not overwrite the first.
  void WriteUls(const std::string& sub, const std::vector<std::string>& en,
                const std::vector<std::string>& hd, const std::vector<std::string>& am) {
    std::filesystem::create_directories(dir_.File(sub));
    dir_.Write(sub + "/EN.dat", Lines(en));
    dir_.Write(sub + "/HD.dat", Lines(hd));
    dir_.Write(sub + "/AM.dat", Lines(am));
  }
  // The data many expected numbers rest on: KA1AAA and KB1BBB have zip 01101 and KC1CCC has 06101.
  // That gives 3 records, 14 bytes of entries in ZI.01 and 7 in ZI.06. A licence added here
  // changes those figures in many tests.
  void WriteBasic() {
    WriteUls("uls",
             {En(P(1, "KA1AAA", "SMITH", "JOHN")), En(P(2, "KB1BBB", "SMITH", "MARY")),
              En(P(3, "KC1CCC", "JONES", "ALICE", "06101"))},
             {Hd(1, "KA1AAA", "A"), Hd(2, "KB1BBB", "A"), Hd(3, "KC1CCC", "A")},
             {Am(1, "KA1AAA", "E"), Am(2, "KB1BBB", "G"), Am(3, "KC1CCC", "T")});
  }
  // An import of uls/; without --cty in `extra`, of no country prefixes at all: the
  // cty.dat that this machine may have installed is none of the test's data.
  ProcessResult Import(std::vector<std::string> extra = {}) {
    // `extra` is a copy, so the caller's list stays as it was. The search looks for the option
    // name alone, so `--cty` with an empty value also counts as given and keeps --no-cty out.
    if (std::find(extra.begin(), extra.end(), "--cty") == extra.end()) extra.push_back("--no-cty");
    return ImportAsIs(extra);
  }
  // Passes `extra` on without adding an option about country prefixes, which is what a test of the
  // default behaviour needs. The base arguments come first and the extra ones after them.
  ProcessResult ImportAsIs(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"import", "--uls",     dir_.File("uls"), "--db",
                                     db(),     "--zip-dir", dir_.File("data")};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunSamdb(args, dir_.path());
  }
  std::string db() const { return dir_.File("sam.db"); }
  ScopedTempDir dir_;
};

TEST_F(SamdbTest, ImportFillsTheServedTablesAndWritesEveryZipIndexFile) {
  WriteBasic();
  dir_.Write("ised.txt",
             "callsign;first_name;surname;address_line;city;prov_cd;postal_code;qual_a;qual_b;"
             "qual_c;qual_d;qual_e;club_name;club_name_2;club_address;club_city;club_prov_cd;"
             "club_postal_code\r\nVE3XAB;Bob;Aaron;1 Main St;Ottawa;ON;K1A0B1;A;;;D;;;;;;;\r\n");
  // A tab-separated GeoNames row in which the county is the sixth column. It covers 01101 alone,
  // so the 06101 of KC1CCC stays without a county name.
  dir_.Write("US.txt",
             "US\t01101\tSpringfield\tMassachusetts\tMA\tHampden\t013\t\t\t42.1\t-72.5\t4\n");
  ProcessResult r = Import({"--ised", dir_.File("ised.txt"), "--counties", dir_.File("US.txt"),
                            "--edition", "Test 2026"});
  EXPECT_THAT(r.err, HasSubstr("4 records (US 3, Canada 1), 0 bad lines"));
  EXPECT_EQ(Query(db(), "SELECT count(*) FROM records WHERE country=0"), "3");
  EXPECT_EQ(Query(db(), "SELECT callsign FROM records WHERE country=1"), "VE3XAB");
  EXPECT_EQ(Query(db(), "SELECT value FROM meta WHERE key='edition'"), "Test 2026");
  EXPECT_EQ(Query(db(), "SELECT value FROM meta WHERE key='features'"), "14");
  // Both US zips are listed although just one has a county: 06101 keeps a row with an empty name.
  // The Canadian postal code adds no row.
  EXPECT_EQ(Query(db(), "SELECT group_concat(zip || '=' || county) FROM counties"),
            "01101=Hampden,06101=");
  EXPECT_EQ(Query(db(), "SELECT group_concat(position) FROM name_index WHERE country=0"), "1,2,3");
  EXPECT_EQ(Query(db(), "SELECT count(*) FROM name_index WHERE country=1"), "1");
  // The files run from ZI.00 to ZI.99 and all of them must exist, including those for areas
  // without a licence. ASSERT stops at the first one missing instead of reporting up to a hundred.
  for (int p = 0; p < 100; ++p) {
    char name[16];
    std::snprintf(name, sizeof name, "data/ZI.%02d", p);
    ASSERT_TRUE(dir_.Exists(name)) << name;
  }
  // An entry takes 7 bytes, so the two licences in 01101 make 14 and the single one in 06101 makes
  // 7. ZI.02 has no licence and holds the trailer alone.
  EXPECT_EQ(ZipEntries(dir_, "data/ZI.01", db()).size(), 14u);
  EXPECT_EQ(ZipEntries(dir_, "data/ZI.06", db()).size(), 7u);
  EXPECT_EQ(ZipEntries(dir_, "data/ZI.02", db()), "");
  // Nothing temporary is left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".tmp.")));
  }
}

TEST_F(SamdbTest, ReadsZipArchivesAndTakesTheEditionFromTheCountsFile) {
  std::string en = Lines({En(P(1, "KA1AAA", "SMITH", "JOHN"))});
  std::string hd = Lines({Hd(1, "KA1AAA", "A")});
  std::string am = Lines({Am(1, "KA1AAA", "E")});
  // The edition is drawn from the month and year of this line: "Sun Oct  3 17:59:04 EDT 2021"
  // becomes "Oct 2021 ", with the blank at the end being part of the stored value. No --edition is
  // passed, since that would name the edition directly.
  std::string counts = "File Creation Date: Sun Oct  3 17:59:04 EDT 2021\r\n";
  int code = 0;
  zip_t* z = zip_open(dir_.File("l_amat.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(z, nullptr);
  // The first element spells out its pair type so that the compiler can deduce the type of the
  // list; the braces after it are then converted to the same type.
  for (auto [name, text] : {std::pair<const char*, std::string*>{"EN.dat", &en},
                            {"HD.dat", &hd},
                            {"AM.dat", &am},
                            {"counts", &counts}}) {
    // The last argument 0 tells libzip that it does not own the buffer. It reads the bytes when
    // the archive is closed, so the four strings must stay alive and unchanged until zip_close.
    zip_source_t* s = zip_source_buffer(z, text->data(), text->size(), 0);
    ASSERT_GE(zip_file_add(z, name, s, ZIP_FL_OVERWRITE), 0);
  }
  // The archive is written to disk here, so samdb cannot be started earlier. Success also frees
  // the handle, which lets `z` be used again for the second archive.
  ASSERT_EQ(zip_close(z), 0);
  std::string ised =
      "callsign;first_name;surname;address_line;city;prov_cd;postal_code;qual_a;qual_b;qual_c;"
      "qual_d;qual_e;club_name;club_name_2;club_address;club_city;club_prov_cd;club_postal_code\r\n"
      "VE3XAB;Bob;Aaron;1 Main St;Ottawa;ON;K1A0B1;A;;;;;;;;;;\r\n";
  z = zip_open(dir_.File("amateur_delim.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(z, nullptr);
  ASSERT_GE(zip_file_add(z, "amateur_delim.txt", zip_source_buffer(z, ised.data(), ised.size(), 0),
                         ZIP_FL_OVERWRITE),
            0);
  ASSERT_EQ(zip_close(z), 0);
  RunSamdb({"import", "--no-cty", "--uls", dir_.File("l_amat.zip"), "--ised",
            dir_.File("amateur_delim.zip"), "--db", db(), "--zip-dir", dir_.File("data")},
           dir_.path());
  EXPECT_EQ(Query(db(), "SELECT value FROM meta WHERE key='edition'"), "Oct 2021 ");
  EXPECT_EQ(Query(db(), "SELECT group_concat(callsign) FROM records"), "KA1AAA,VE3XAB");
  // The list gives the postal code as K1A0B1; the record stores it with a blank in the middle.
  EXPECT_EQ(Query(db(), "SELECT zip FROM records WHERE country=1"), "K1A 0B1");
}

TEST_F(SamdbTest, BadLinesAreReportedWithFileAndLineAndTheImportGoesOn) {
  // One fault of each weight. The EN line has 7 fields and is dropped, and KB1BBB with it. The HD
  // line of KC1CCC has an impossible date, which is reported but does not cost the record, so 2
  // records remain. The number in each message is the line within its own file.
  WriteUls("uls",
           {En(P(1, "KA1AAA", "SMITH", "JOHN")), "EN|2|||KB1BBB|L|short",
            En(P(3, "KC1CCC", "JONES", "ALICE"))},
           {Hd(1, "KA1AAA", "A"), Hd(3, "KC1CCC", "A", "99/99/2020")},
           {Am(1, "KA1AAA", "E"), Am(3, "KC1CCC", "T")});
  ProcessResult r = Import();
  EXPECT_THAT(r.err, HasSubstr("EN.dat:2: wrong field count: 7 fields, expected 30"));
  EXPECT_THAT(r.err, HasSubstr("HD.dat:2: bad grant_date \"99/99/2020\""));
  EXPECT_THAT(r.err, HasSubstr("2 records (US 2, Canada 0)"));
  EXPECT_EQ(Query(db(), "SELECT count(*) FROM records"), "2");
}

TEST_F(SamdbTest, CensusCountiesTakeTheLargestLandAreaAndSkipRowsWithoutZcta) {
  WriteBasic();
  // The header starts with the three bytes of a UTF-8 byte order mark, so the reader must
  // recognise the first column in spite of them.
  const char* header =
      "\xEF\xBB\xBFOID_ZCTA5_20|GEOID_ZCTA5_20|NAMELSAD_ZCTA5_20|AREALAND_ZCTA5_20|"
      "AREAWATER_ZCTA5_20|MTFCC_ZCTA5_20|CLASSFP_ZCTA5_20|FUNCSTAT_ZCTA5_20|OID_COUNTY_20|"
      "GEOID_COUNTY_20|NAMELSAD_COUNTY_20|AREALAND_COUNTY_20|AREAWATER_COUNTY_20|"
      "MTFCC_COUNTY_20|CLASSFP_COUNTY_20|FUNCSTAT_COUNTY_20|AREALAND_PART|AREAWATER_PART\r\n";
  // Makes a row of 18 fields to match the header. `area` goes into the 17th, AREALAND_PART, while
  // the area of the whole county is 1 in each row. A choice made by the wrong column could
  // therefore not tell the counties apart.
  auto row = [](const char* zcta, const char* county, const char* area) {
    return std::string("1|") + zcta + "|ZCTA5 " + zcta + "|1|0|G6350|B5|S|2|25013|" + county +
           "|1|0|G4020|H1|A|" + area + "|0\r\n";
  };
  // For 01101 the part of 5000 beats the one of 100, whatever the order of the rows. The row with
  // an empty zip has the largest area of all, 99999, and must still not appear.
  dir_.Write("census.txt", std::string(header) + row("01101", "Small County", "100") +
                               row("01101", "Hampden County", "5000") +
                               row("", "Water County", "99999") +
                               row("06101", "Hartford County", "10"));
  Import({"--counties", dir_.File("census.txt")});
  EXPECT_EQ(Query(db(), "SELECT group_concat(zip || '=' || county) FROM counties"),
            "01101=Hampden County,06101=Hartford County");
}

TEST_F(SamdbTest, UpdateReplacesALicenceAndRebuildsWhatDependsOnIt) {
  WriteBasic();
  Import();
  // Checked before the update so that the empty ZI.06 further down is shown to be a change and not
  // the state from the start.
  EXPECT_EQ(ZipEntries(dir_, "data/ZI.06", db()).size(), 7u);
  // The daily file: KC1CCC moves to 02134, KB1BBB is cancelled, KD1NEW is new.
  WriteUls("daily",
           {En(P(3, "KC1CCC", "JONES", "ALICE", "02134")), En(P(2, "KB1BBB", "SMITH", "MARY")),
            En(P(4, "KD1NEW", "NEWMAN", "NED"))},
           {Hd(3, "KC1CCC", "A"), Hd(2, "KB1BBB", "C"), Hd(4, "KD1NEW", "A", "12/01/2026")},
           {Am(3, "KC1CCC", "G"), Am(2, "KB1BBB", "G"), Am(4, "KD1NEW", "T", "KB1BBB")});
  ProcessResult r = RunSamdb(
      {"update", dir_.File("daily"), "--db", db(), "--zip-dir", dir_.File("data")}, dir_.path());
  // The three records are the three from before, less the cancelled KB1BBB, plus KD1NEW.
  EXPECT_THAT(r.err, HasSubstr("updated 4 licences: 3 records"));
  EXPECT_EQ(Query(db(), "SELECT group_concat(callsign) FROM records ORDER BY number"),
            "KA1AAA,KC1CCC,KD1NEW");
  EXPECT_EQ(Query(db(), "SELECT zip FROM records WHERE callsign='KC1CCC'"), "02134");
  // One row for licence 3 shows that the daily rows replaced the kept ones. Rows merely added
  // would make it 2.
  EXPECT_EQ(Query(db(), "SELECT count(*) FROM uls_en WHERE usi=3"), "1");
  // The AM line of KD1NEW names KB1BBB as its last value, and that becomes the link from the old
  // call to the new one, even though KB1BBB itself has left the records.
  EXPECT_EQ(Query(db(), "SELECT new_call FROM new_calls WHERE old_call='KB1BBB'"), "KD1NEW");
  // The edition moves on with the licence data: 12/01/2026 on the HD line of KD1NEW gives "Dec
  // 2026 ".
  EXPECT_EQ(Query(db(), "SELECT value FROM meta WHERE key='edition'"), "Dec 2026 ");
  // The move has to show on both sides. The entry leaves ZI.06, which falls to no entries, and
  // appears in ZI.02 for 02134 with its 7 bytes. The lookup is typed in lower case to show that
  // the call is found either way.
  EXPECT_EQ(ZipEntries(dir_, "data/ZI.06", db()), "");
  EXPECT_EQ(ZipEntries(dir_, "data/ZI.02", db()).size(), 7u);
  ProcessResult look = RunProcess({Binary("samdb"), "lookup", "kc1ccc", "--db", db()}, dir_.path());
  EXPECT_EQ(look.exit_code, 0);
  EXPECT_THAT(look.out, HasSubstr("ALICE JONES"));
  EXPECT_THAT(look.out, HasSubstr("02134"));
}

TEST_F(SamdbTest, AKilledImportLeavesThePreviousDatabaseAndZipIndexIntact) {
  WriteBasic();
  Import();
  const std::string old_db = dir_.Read("sam.db");
  const std::string old_zi = dir_.Read("data/ZI.01");
  // A large input, so that the import is still running when it is killed.
  std::string en, hd, am;
  // For i = 1 this makes call KA1XBA with zip 00007. Stepping the zip by 7 modulo 100000 spreads
  // the licences over the index files, and each third licence has status E instead of A. The calls
  // repeat after a while, but the licence number `i` stays unique.
  for (int i = 1; i <= 300000; ++i) {
    char call[16];
    std::snprintf(call, sizeof call, "KA%dX%c%c", i % 10, 'A' + i % 26, 'A' + (i / 26) % 26);
    char zip[8];
    std::snprintf(zip, sizeof zip, "%05d", (i * 7) % 100000);
    en += En(P(i, call, "NAME" + std::to_string(i), "FIRST", zip)) + "\r\n";
    hd += Hd(i, call, i % 3 ? "A" : "E") + "\r\n";
    am += Am(i, call, "T") + "\r\n";
  }
  std::filesystem::create_directories(dir_.File("big"));
  dir_.Write("big/EN.dat", en);
  dir_.Write("big/HD.dat", hd);
  dir_.Write("big/AM.dat", am);

  // This test forks by itself instead of using RunProcess because it needs the pid while samdb is
  // still running: the pid is part of the temporary file's name and the target of the signal.
  std::vector<std::string> args = {Binary("samdb"), "import", "--no-cty", "--uls",
                                   dir_.File("big"),  "--db",   db(),       "--zip-dir",
                                   dir_.File("data")};
  std::vector<std::string> env = ::calldesk::testing::ChildEnvironment();
  // execve wants arrays of pointers that end in null. The pointers lead into the strings of `args`
  // and `env`, so neither may be changed from here on. Building them before the fork leaves the
  // child nothing to do but the exec.
  std::vector<char*> cargs, cenv;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execve(cargs[0], cargs.data(), cenv.data());
    // Reached only when execve fails. _exit skips the exit handlers and the output buffers
    // inherited from the test process, which would otherwise be run and flushed a second time.
    _exit(127);
  }
  // Kill it once it has begun to write the new database ("sam.db.tmp.PID.XXXXXX").
  const std::string prefix = "sam.db.tmp." + std::to_string(pid) + ".";
  // Looks for the file by its prefix, as the six characters at its end are not known beforehand.
  // The dot that closes the prefix keeps pid 123 from matching a file of pid 1234. An empty path
  // means that there is no such file yet.
  auto temp_file = [&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path(), ec)) {
      if (e.path().filename().string().compare(0, prefix.size(), prefix) == 0) return e.path();
    }
    return std::filesystem::path();
  };
  // Bounds the wait, so that an import which never writes its temporary file makes the test fail
  // instead of hang.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::error_code ec;
  std::filesystem::path temp;
  // Waits until the file exists and holds at least 256 KiB, which shows that writing is well under
  // way. The file can vanish between being found and being measured. file_size then returns the
  // largest possible number, which would pass as big enough, so `ec` is tested after it.
  while (std::chrono::steady_clock::now() < deadline &&
         ((temp = temp_file()).empty() || std::filesystem::file_size(temp, ec) < (256u << 10) ||
          ec)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(temp.empty());
  kill(pid, SIGKILL);
  // Waiting reaps the child and tells how it ended. Had the import finished before the signal
  // came, the status would be a normal exit and the checks below would prove nothing, hence the
  // ASSERT.
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the import ended before it was killed";

  // Both files are compared byte for byte, and the count of 3 shows in addition that the old
  // database still opens. The killed run had 300000 licences, so a partial replacement could not
  // go unnoticed.
  EXPECT_EQ(dir_.Read("sam.db"), old_db);
  EXPECT_EQ(dir_.Read("data/ZI.01"), old_zi);
  EXPECT_EQ(Query(db(), "SELECT count(*) FROM records"), "3");
  // The next run clears what the killed one left.
  Import();
  EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST_F(SamdbTest, LookupFindAndStatsPrintReadableRecords) {
  WriteBasic();
  Import();
  ProcessResult look = RunProcess({Binary("samdb"), "lookup", "KA1AAA", "--db", db()}, dir_.path());
  EXPECT_EQ(look.exit_code, 0);
  EXPECT_THAT(look.out, HasSubstr("Call     KA1AAA   class E"));
  EXPECT_THAT(look.out, HasSubstr("Name     JOHN SMITH"));
  ProcessResult none = RunProcess({Binary("samdb"), "lookup", "W9NONE", "--db", db()}, dir_.path());
  // A call that is not in the database is an answer and not a crash, yet it exits with 1, so a
  // script can tell it from a hit.
  EXPECT_EQ(none.exit_code, 1);
  // MA is matched against the beginning of the first name. Both SMITHs live in the state MA, so if
  // the word were taken as a state JOHN would be listed as well.
  ProcessResult find =
      RunProcess({Binary("samdb"), "find", "SMITH", "MA", "--db", db()}, dir_.path());
  EXPECT_EQ(find.exit_code, 0);
  EXPECT_THAT(find.out, HasSubstr("MARY SMITH"));
  EXPECT_THAT(find.out, Not(HasSubstr("JOHN SMITH")));
  ProcessResult stats = RunProcess(
      {Binary("samdb"), "stats", "--db", db(), "--zip-dir", dir_.File("data")}, dir_.path());
  // The three entries are one per licence of WriteBasic, counted across all 100 files.
  EXPECT_THAT(stats.out, HasSubstr("zip index              100 files, 3 entries"));
}

// Each build draws a stamp of its own and writes it into the database and at the end
// of every zip index file; stats tells files of another build.
TEST_F(SamdbTest, EveryBuildStampsItsDatabaseAndEachZipIndexFileAlike) {
  WriteBasic();
  Import();
  // The three helpers read the state anew on each call, which lets the same checks run after the
  // import and again after the update.
  auto stamp = [&] { return Query(db(), "SELECT value FROM meta WHERE key='generation'"); };
  auto stats = [&] {
    return RunProcess({Binary("samdb"), "stats", "--db", db(), "--zip-dir", dir_.File("data")},
                      dir_.path())
        .out;
  };
  auto all_files_carry = [&](const std::string& generation) {
    for (int p = 0; p < 100; ++p) {
      char name[16];
      std::snprintf(name, sizeof name, "data/ZI.%02d", p);
      const std::string content = dir_.Read(name);
      // Takes the stamp from the end of the file and compares it with the database's. An index
      // file that the update left alone would still carry the first stamp and fail here.
      EXPECT_EQ(samapi::ZipTrailerStamp(content), generation) << name;
    }
  };
  const std::string first = stamp();
  ASSERT_TRUE(samapi::IsGenerationStamp(first)) << first;
  all_files_carry(first);
  EXPECT_THAT(stats(), HasSubstr("meta generation \"" + first + "\"\n"));

  WriteUls("daily", {En(P(4, "KD1NEW", "NEWMAN", "NED"))}, {Hd(4, "KD1NEW", "A")},
           {Am(4, "KD1NEW", "T")});
  // The update touches one licence only, but still counts as a build: it draws a new stamp and
  // rewrites all index files with it.
  RunSamdb({"update", dir_.File("daily"), "--db", db(), "--zip-dir", dir_.File("data")},
           dir_.path());
  const std::string second = stamp();
  ASSERT_TRUE(samapi::IsGenerationStamp(second)) << second;
  EXPECT_NE(second, first);
  all_files_carry(second);
  EXPECT_THAT(stats(), Not(HasSubstr("not of this database's build")));

  // One index file left from the build before.
  dir_.Write("data/ZI.07", samapi::ZipTrailer(first));
  // The planted ZI.07 has a well-formed trailer and no entries, just as the right file would. Its
  // stamp is the only difference, so this shows that stats compares the stamps themselves.
  EXPECT_THAT(stats(), HasSubstr("1 of them not of this database's build"));
}

TEST_F(SamdbTest, HelpAndBadArguments) {
  for (const char* sub : {"import", "update", "lookup", "find", "stats"}) {
    ProcessResult h = RunProcess({Binary("samdb"), sub, "--help"}, dir_.path());
    EXPECT_EQ(h.exit_code, 0) << sub;
    EXPECT_THAT(h.out, HasSubstr("--db")) << sub;
  }
  ProcessResult missing = RunProcess({Binary("samdb"), "import", "--uls", dir_.File("nowhere"),
                                      "--db", db(), "--zip-dir", dir_.File("data")},
                                     dir_.path());
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_THAT(missing.err, HasSubstr("nothing was replaced"));
  // A refused first import must not leave an empty database where a later command would find it.
  EXPECT_FALSE(dir_.Exists("sam.db"));
}

// Every mistake names itself, after the program's name.
TEST_F(SamdbTest, MistakesAreToldWithTheProgramsName) {
  ::mkdir(dir_.File("adir").c_str(), 0755);
  dir_.Write("junk.db", std::string(4096, 'x'));
  // One command line and what it must answer. `args` leaves out the program itself, which the loop
  // puts in front.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string err;  // beginning of standard error
  };
  // Mistakes in the command line end with 2 or with a code above 100, while a database that cannot
  // be opened ends with 1. Each message starts with "samdb: " and names the command, option or
  // path at fault.
  const std::vector<Case> cases = {
      {"mistyped command",
       {"imprt"},
       2,
       "samdb: unknown command 'imprt' (commands: import, update, lookup, find, stats, "
       "wp-from-fbb, sync; see samdb --help)\n"},
      {"no command", {}, 106, "samdb: A subcommand is required\n"},
      {"unknown option", {"stats", "--bogus"}, 109, "samdb: The following argument"},
      {"missing option", {"import", "--db", db()}, 106, "samdb: --uls is required\n"},
      {"missing database",
       {"lookup", "K1ABC", "--db", dir_.File("none.db")},
       1,
       "samdb: cannot open " + dir_.File("none.db") +
           ": no such file (the database is missing: samdb import builds it)\n"},
      {"a directory",
       {"stats", "--db", dir_.File("adir")},
       1,
       "samdb: cannot open " + dir_.File("adir") + ": a directory, not the database file\n"},
      {"a number out of range",
       {"sync", "--db", db(), "--retry-delay", "900"},
       105,
       "samdb: --retry-delay: '900' is not a number from 0 to 600\n"},
      {"a whole number wanted",
       {"sync", "--db", db(), "--retries", "2.5"},
       105,
       "samdb: --retries: '2.5' is not a whole number from 0 to 10\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {Binary("samdb")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessResult r = RunProcess(argv, dir_.path());
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ": " << r.err;
    // Compares as many characters as the row gives, so a row may hold the whole message or just
    // its beginning, as the one for the unknown option does. Output shorter than expected makes
    // the comparison fail and does not throw.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.name;
  }
  ProcessResult v = RunProcess({Binary("samdb"), "--version"}, dir_.path());
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out, calldesk::VersionLine(
                       "samdb", "database schema " + std::to_string(samapi::kSchemaVersion)) +
                       "\n");
}

// As root samdb drops to another account (nobody's id), for which the file is not
// readable; as any other account the file is made unreadable for its owner.
TEST_F(SamdbTest, AFileThisAccountMayNotReadIsPermissionDenied) {
  constexpr uid_t kOther = 65534;
  // Root may read a file whatever its mode bits say, so under root the mode alone would not bring
  // about the refusal. The run then has to go through another account.
  const bool root = ::geteuid() == 0;
  // Four bytes are enough, since the file must fail to open before its content counts. Under root
  // the mode 0600 shuts out the other account; otherwise mode 0 shuts out the owner. The directory
  // itself gets 0755 so that the other account can reach the file at all.
  dir_.Write("l_amat.zip", "PK\x03\x04");
  ::chmod(dir_.File("l_amat.zip").c_str(), root ? 0600 : 0);
  ::chmod(dir_.path().c_str(), 0755);
  // The account may write where the database goes: the input is all it lacks.
  ::mkdir(dir_.File("out").c_str(), 0755);
  // Root made the directory, so it has to be handed to the account samdb will run as. Otherwise
  // the run could fail on the output and not on the input under test.
  if (root && ::chown(dir_.File("out").c_str(), kOther, kOther) != 0) FAIL() << "chown";
  const std::vector<std::string> argv = {
      Binary("samdb"),         "import",    "--uls",         dir_.File("l_amat.zip"), "--db",
      dir_.File("out/sam.db"), "--zip-dir", dir_.File("out")};
  ProcessResult r = root ? ::calldesk::testing::RunProcessAs(kOther, argv, dir_.path())
                         : RunProcess(argv, dir_.path());
  EXPECT_EQ(r.exit_code, 1);
  // The uid in the message must be the one samdb ran under: 65534 after the drop from root, else
  // the tester's own.
  EXPECT_THAT(r.err, HasSubstr("l_amat.zip: permission denied: this account, uid " +
                               std::to_string(root ? kOther : ::geteuid())));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("no such file")));
}

// A mistyped daily file must not be reported as applied.
TEST_F(SamdbTest, UpdateRefusesAFileThatIsNoDailyFile) {
  WriteBasic();
  Import();
  // Taken after the import and compared at the end, so that even a rewrite with equal content but
  // a new stamp would be noticed.
  const std::string before = dir_.Read("sam.db");
  dir_.Write("notes.txt", "not a licence file\r\n");
  ProcessResult r = RunProcess({Binary("samdb"), "update", dir_.File("notes.txt"), "--db", db(),
                                "--zip-dir", dir_.File("data")},
                               dir_.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("notes.txt"));
  EXPECT_THAT(r.err, HasSubstr("nothing was replaced"));
  EXPECT_THAT(r.err, Not(HasSubstr("updated")));
  EXPECT_EQ(dir_.Read("sam.db"), before);
}

// An update works on a copy of the database, but a trigger planted in the file would
// still run in samdb: a file of another making is refused whole.
TEST_F(SamdbTest, UpdateRefusesADatabaseWithATrigger) {
  WriteBasic();
  Import();
  sqlite3* raw = nullptr;
  // Opens the finished database directly, for writing, as someone other than samdb would. The
  // trigger sits on uls_en, a table that the update fills, so it would fire during the run.
  ASSERT_EQ(sqlite3_open(db().c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TABLE planted(x); CREATE TRIGGER spy AFTER INSERT ON uls_en"
                         " BEGIN INSERT INTO planted VALUES(new.call_sign); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  // Read after the trigger was planted and the connection closed. The database with the trigger in
  // it is what the refused update has to leave in place.
  const std::string before = dir_.Read("sam.db");
  WriteUls("daily", {En(P(4, "KD1NEW", "NEWMAN", "NED"))}, {Hd(4, "KD1NEW", "A")},
           {Am(4, "KD1NEW", "T")});
  ProcessResult r = RunProcess({Binary("samdb"), "update", dir_.File("daily"), "--db", db(),
                                "--zip-dir", dir_.File("data")},
                               dir_.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr(db() + ": holds a trigger \"spy\""));
  EXPECT_EQ(dir_.Read("sam.db"), before);
}

TEST_F(SamdbTest, TheBundledSampleImportsCleanly) {
  const std::string s = std::string(SAMDB_SOURCE_DIR) + "/sample";
  ProcessResult r =
      RunSamdb({"import", "--no-cty", "--uls", s + "/uls", "--ised", s + "/ised/amateur_delim.txt",
                "--counties", s + "/counties/US.txt", "--db", db(), "--zip-dir", dir_.File("data")},
               dir_.path());
  EXPECT_THAT(r.err, HasSubstr(" 0 bad lines"));
  // A holder changed calls twice in the sample, from KD1DDD to KE1EE and then to AA1A. Each step
  // is stored as a row of its own; the first is not shortened to lead straight to AA1A.
  EXPECT_EQ(Query(db(), "SELECT new_call FROM new_calls WHERE old_call='KD1DDD'"), "KE1EE");
  EXPECT_EQ(Query(db(), "SELECT new_call FROM new_calls WHERE old_call='KE1EE'"), "AA1A");
}

// Two GeoNames rows with the centres of their areas, one without (a county only).
constexpr const char kCountiesWithCentroids[] =
    "US\t01101\tSpringfield\tMassachusetts\tMA\tHampden\t013\t\t\t42.36\t-71.06\t4\n"
    "US\t06101\tHartford\tConnecticut\tCT\tHartford\t003\t\t\t41.76\t-72.69\t4\n"
    "US\t02134\tBoston\tMassachusetts\tMA\tSuffolk\t025\t\t\t\t\t\n";

TEST_F(SamdbTest, CountryPrefixesAndZipCentroidsAreImportedShownAndKeptByUpdate) {
  WriteBasic();
  dir_.Write("cty.dat", testing::TestCtyDat());
  dir_.Write("US.txt", kCountiesWithCentroids);
  ProcessResult r = Import({"--counties", dir_.File("US.txt"), "--cty", dir_.File("cty.dat")});
  EXPECT_THAT(r.err, HasSubstr(" 0 bad lines"));
  EXPECT_THAT(r.err, HasSubstr("country prefixes from " + dir_.File("cty.dat") +
                               ": 9 entities, 54 prefixes, 9 callsigns"));
  // The row for 02134 has a county but empty coordinates, so two of the three rows give a
  // centroid.
  EXPECT_THAT(r.err, HasSubstr("zip centroids: 2 zipcodes"));
  EXPECT_EQ(Query(db(), "SELECT group_concat(zip) FROM zip_centroids"), "01101,06101");
  EXPECT_EQ(Query(db(), "SELECT name || '|' || prefix || '|' || award_only FROM cty_entities "
                        "WHERE id=3"),
            "European Turkey|TA1|1");
  // The stored meta row is the licence data's; the service adds the data bits.
  EXPECT_EQ(Query(db(), "SELECT value FROM meta WHERE key='features'"), "14");

  // Runs the lookup afresh on each call, so it can be used before and after the update.
  auto lookup = [this](const char* call) {
    return RunProcess({Binary("samdb"), "lookup", call, "--db", db()}, dir_.path());
  };
  ProcessResult us = lookup("KA1AAA");
  EXPECT_EQ(us.exit_code, 0);
  // The grid square follows from the centroid 42.36, -71.06. Longitude plus 180 is 108.94: five
  // whole twenties give F, and the remaining 8.94 holds four twos. Latitude plus 90 is 132.36:
  // thirteen tens give N, and the remaining 2.36 gives 2. Together that is FN42.
  EXPECT_THAT(us.out, HasSubstr("County   Hampden\nGrid     FN42\n"));
  // A call with a licence record gets no country line; that line is for calls such as DL1ABC,
  // which the records do not hold.
  EXPECT_THAT(us.out, Not(HasSubstr("Country")));
  ProcessResult dx = lookup("dl1abc");
  EXPECT_EQ(dx.exit_code, 1);  // no licence: the country is no record
  EXPECT_EQ(dx.out,
            "DL1ABC: no record\nCountry  Fed. Rep. of Germany (DL), EU, CQ zone 14, ITU zone 28\n");
  EXPECT_THAT(lookup("TA1ABC").out,
              HasSubstr("Country  European Turkey (TA1), EU, CQ zone 20, ITU zone 39, an entity "
                        "of one award only\n"));
  // No prefix of the test's cty.dat covers this call, so the answer ends after its first line.
  EXPECT_EQ(lookup("Q1ABC").out, "Q1ABC: no record\n");
  ProcessResult stats = RunProcess({Binary("samdb"), "stats", "--db", db()}, dir_.path());
  EXPECT_THAT(stats.out, HasSubstr("country entities       9\n"));
  EXPECT_THAT(stats.out, HasSubstr("country prefixes       54\n"));
  EXPECT_THAT(stats.out, HasSubstr("country callsigns      9\n"));
  EXPECT_THAT(stats.out, HasSubstr("zip centroids          2\n"));
  // The stored 14 is 0x0E. The generation stamp adds 0x40, giving the 0x4E that the test without
  // country data expects, and the country and grid features add 0x30 between them, giving 0x7E.
  EXPECT_THAT(stats.out, HasSubstr("feature byte           0x7E, country of a callsign, grid "
                                   "square of a zipcode, generation stamp\n"));

  // KC1CCC moves to 06101: rebuilt from the kept centroids.
  WriteUls("daily", {En(P(3, "KC1CCC", "JONES", "ALICE", "06101"))}, {Hd(3, "KC1CCC", "A")},
           {Am(3, "KC1CCC", "G")});
  // The update is given neither --cty nor --counties. Whatever it shows about countries, counties
  // and grids afterwards must come from what the import kept in the database.
  RunSamdb({"update", dir_.File("daily"), "--db", db(), "--zip-dir", dir_.File("data")},
           dir_.path());
  EXPECT_EQ(Query(db(), "SELECT count(*) FROM zip_centroids"), "2");
  // The 54 prefixes and 9 callsigns share one table, which makes 63 rows.
  EXPECT_EQ(Query(db(), "SELECT count(*) FROM cty_aliases"), "63");
  // From 41.76, -72.69: longitude 107.31 gives F and 3, latitude 131.76 gives N and 1, hence FN31.
  EXPECT_THAT(lookup("KC1CCC").out, HasSubstr("County   Hartford\nGrid     FN31\n"));
  EXPECT_THAT(lookup("DL1ABC").out, HasSubstr("Country  Fed. Rep. of Germany (DL)"));
}

TEST_F(SamdbTest, WithoutCountryPrefixesTheOutputIsAsBefore) {
  WriteBasic();
  dir_.Write("US.txt", kCountiesWithCentroids);
  ImportAsIs({"--no-cty"});
  EXPECT_EQ(Query(db(), "SELECT count(*) FROM cty_aliases"), "0");
  EXPECT_EQ(Query(db(), "SELECT count(*) FROM zip_centroids"), "0");  // no --counties
  ProcessResult dx = RunProcess({Binary("samdb"), "lookup", "DL1ABC", "--db", db()}, dir_.path());
  EXPECT_EQ(dx.exit_code, 1);
  EXPECT_EQ(dx.out, "DL1ABC: no record\n");
  ProcessResult us = RunProcess({Binary("samdb"), "lookup", "KA1AAA", "--db", db()}, dir_.path());
  EXPECT_THAT(us.out, Not(HasSubstr("Grid")));
  ProcessResult stats = RunProcess({Binary("samdb"), "stats", "--db", db()}, dir_.path());
  EXPECT_THAT(stats.out, HasSubstr("country entities       0\n"));
  // The stored 0x0E plus 0x40 for the stamp. The bits for countries and grid squares stay off
  // because their tables are empty.
  EXPECT_THAT(stats.out, HasSubstr("feature byte           0x4E, generation stamp\n"));

  // --cty '' is none too.
  Import({"--cty", "", "--counties", dir_.File("US.txt")});
  // Import adds no --no-cty here since it sees --cty in the list, so the empty value alone has to
  // switch the country prefixes off. The centroids come with --counties and do not depend on it.
  EXPECT_EQ(Query(db(), "SELECT count(*) FROM cty_entities"), "0");
  EXPECT_EQ(Query(db(), "SELECT count(*) FROM zip_centroids"), "2");
}

TEST_F(SamdbTest, ABadCtyLineIsReportedAndAnUnreadableCtyFailsTheImport) {
  WriteBasic();
  dir_.Write("cty.dat",
             "Monaco:  14:  27:  EU:  43.73:  -7.40:  -1.0:  3A:\r\n"
             "    3A,3A(99);\r\n"
             "Fiji:  32:  56:  OC:  -17.78:  -177.92:  -12.0:\r\n"
             "    3D2;\r\n");
  ProcessResult r = Import({"--cty", dir_.File("cty.dat")});
  EXPECT_THAT(r.err, HasSubstr("samdb: " + dir_.File("cty.dat") +
                               ":2: bad override in \"3A(99)\""));
  EXPECT_THAT(r.err,
              HasSubstr("samdb: " + dir_.File("cty.dat") + ":3: an entity line needs 8 fields"));
  EXPECT_THAT(r.err, HasSubstr(" 2 bad lines"));
  EXPECT_EQ(Query(db(), "SELECT group_concat(alias) FROM cty_aliases"), "3A");

  const std::string before = dir_.Read("sam.db");
  // A file that is not there and a directory in place of a file. In contrast to a bad line, which
  // costs only itself, a list that cannot be read at all stops the import.
  for (const std::string& file : {dir_.File("missing.dat"), dir_.path()}) {
    ProcessResult bad = RunProcess({Binary("samdb"), "import", "--uls", dir_.File("uls"), "--db",
                                    db(), "--zip-dir", dir_.File("data"), "--cty", file},
                                   dir_.path());
    EXPECT_EQ(bad.exit_code, 1) << file;
    EXPECT_THAT(bad.err, HasSubstr(file)) << file;
    EXPECT_THAT(bad.err, HasSubstr("(nothing was replaced)")) << file;
  }
  EXPECT_EQ(dir_.Read("sam.db"), before);
  ProcessResult both = RunProcess({Binary("samdb"), "import", "--uls", dir_.File("uls"), "--db",
                                   db(), "--zip-dir", dir_.File("data"), "--cty",
                                   dir_.File("cty.dat"), "--no-cty"},
                                  dir_.path());
  // Neither success nor the 1 of a failed import: giving both options is a mistake in the command
  // line and is turned down before any work is done.
  EXPECT_NE(both.exit_code, 0);
  EXPECT_NE(both.exit_code, 1);
  EXPECT_THAT(both.err, HasSubstr("excludes"));
}

// The file that Debian's hamradio-files installs, taken by default.
TEST_F(SamdbTest, ThePackagedCtyDatImportsCleanlyByDefault) {
  // The test depends on a file that the system may not have, so it is skipped there and not
  // failed.
  if (!std::filesystem::exists(kPackagedCty)) GTEST_SKIP() << kPackagedCty << " not installed";
  WriteBasic();
  // Neither --cty nor --no-cty is passed, which is the case in which samdb falls back on the
  // installed file.
  ProcessResult r = ImportAsIs({});
  EXPECT_THAT(r.err, HasSubstr(" 0 bad lines"));
  // The numbers are matched as patterns and the entity count merely has to exceed 300, because the
  // installed list changes with the package.
  EXPECT_THAT(r.err, ContainsRegex(std::string("country prefixes from ") + kPackagedCty +
                                   ": [0-9]+ entities, [0-9]+ prefixes, [0-9]+ callsigns"));
  EXPECT_GT(std::stoi(Query(db(), "SELECT count(*) FROM cty_entities")), 300);
  struct Case {
    const char* call;
    const char* country;
  };
  // None of these calls is in the licence data, so the country line appears for each. K1ABC/P
  // shows that a portable suffix does not change the country.
  for (const Case& c : {
           Case{"DL1ABC", "Fed. Rep. of Germany (DL), EU, CQ zone 14, ITU zone 28"},
           Case{"JA1ABC", "Japan (JA), AS, CQ zone 25, ITU zone 45"},
           Case{"VK2ABC", "Australia (VK), OC, CQ zone 30, ITU zone 59"},
           Case{"K1ABC/P", "United States of America (K), NA, CQ zone 5, ITU zone 8"},
           Case{"VE3ABC", "Canada (VE), NA, CQ zone 4, ITU zone 4"},
       }) {
    ProcessResult look = RunProcess({Binary("samdb"), "lookup", c.call, "--db", db()}, dir_.path());
    EXPECT_THAT(look.out, HasSubstr(std::string("Country  ") + c.country + "\n")) << c.call;
  }
}

// The licences first..last, all active, in zip area 011.
struct Licences {
  std::string en, hd, am;
};
// Licence 1 gets the call KA1BA, 20 gets KA1UA and 27 gets KA1BB. The last letter comes from i /
// 26, so the calls are distinct capital letters only up to i = 675. The holders all take P's
// default zip 01101, so `n` licences make 7 * n bytes in ZI.01. SamdbCollapseTest spells the same
// calls by hand and must be kept in step.
Licences MakeLicences(int first, int last) {
  Licences l;
  for (int i = first; i <= last; ++i) {
    const std::string call = "KA1" + std::string(1, static_cast<char>('A' + i % 26)) +
                             std::string(1, static_cast<char>('A' + i / 26));
    l.en += En(P(i, call, "NAME" + std::to_string(i), "FIRST")) + "\r\n";
    l.hd += Hd(i, call, "A") + "\r\n";
    l.am += Am(i, call, "E") + "\r\n";
  }
  return l;
}

bool WriteUlsZip(const std::string& path, const Licences& l) {
  return WriteZip(path, {{"EN.dat", l.en}, {"HD.dat", l.hd}, {"AM.dat", l.am}});
}

// What a refused run must leave: the database and zip index as they were, and no
// temporary file.
class Untouched {
 public:
  // Takes its snapshot on construction, so it belongs after the preparing import and before the
  // run under test. It keeps a reference to the directory, which must outlive it.
  explicit Untouched(const ScopedTempDir& dir)
      : dir_(dir), db_(dir.Read("sam.db")), zi_(dir.Read("data/ZI.01")) {}
  void Check() const {
    EXPECT_EQ(dir_.Read("sam.db"), db_);
    EXPECT_EQ(dir_.Read("data/ZI.01"), zi_);
    // Both places are searched because temporary files can lie beside the database as well as
    // beside the index files. The empty name stands for the test's directory itself.
    for (const char* sub : {"", "data"}) {
      for (const auto& e : std::filesystem::directory_iterator(dir_.File(sub))) {
        EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".tmp.")));
      }
    }
  }

 private:
  const ScopedTempDir& dir_;
  std::string db_, zi_;
};

// `name` becomes part of the test's name, so it must be unique within the suite and consist of
// letters and digits. `message` is a part of the error text, not the whole of it.
struct OversizedCase {
  const char* name;
  std::vector<ZipMember> members;
  std::string message;
};

class SamdbOversizedTest : public SamdbTest, public ::testing::WithParamInterface<OversizedCase> {};

TEST_P(SamdbOversizedTest, IsRefusedNamingTheFileAndReplacesNothing) {
  WriteBasic();
  Import();
  // The good import before this gives the refused run something to lose; without it, "nothing was
  // replaced" would hold trivially.
  Untouched before(dir_);
  ASSERT_TRUE(WriteZip(dir_.File("l_amat.zip"), GetParam().members));
  ProcessResult r = RunProcess({Binary("samdb"), "import", "--no-cty", "--uls",
                                dir_.File("l_amat.zip"), "--db", db(), "--zip-dir",
                                dir_.File("data")},
                               dir_.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr(GetParam().message));
  EXPECT_THAT(r.err, HasSubstr("(nothing was replaced)"));
  EXPECT_THAT(r.err, Not(HasSubstr("imported")));
  before.Check();
}

// Fills the members that are not at fault in a case, so that the refusal can only come from the
// one that is.
const Licences kTwo = MakeLicences(1, 2);

// The first case has 65536 characters after "EN|1|" and so is just over 64 KiB. In the last, 5 <<
// 30 is 5368709120 bytes against a limit of 4294967296. That size is merely declared while the
// member itself is small, so the refusal must come from the declaration. The int64_t is needed
// because the number does not fit an int.
INSTANTIATE_TEST_SUITE_P(
    Inputs, SamdbOversizedTest,
    ::testing::Values(
        OversizedCase{"OneLineOver64KiB",
                      {{"EN.dat", "EN|1|" + std::string(64 << 10, 'x')},
                       {"HD.dat", kTwo.hd},
                       {"AM.dat", kTwo.am}},
                      "l_amat.zip:EN.dat:1: a line longer than 64 KiB"},
        OversizedCase{"ARecordJoinedPast64KiB",
                      {{"EN.dat",
                        "EN|1|\r\n" + [] {
                          std::string s;
                          // Each line is short, so the limit on a single line never applies; it is
                          // the record they are joined into that grows too long. The 7000 pieces
                          // of 9 characters come to 63000, below 65536, and pass the limit only
                          // with the line ends counted in.
                          for (int i = 0; i < 7000; ++i) s += "xxxxxxxxx\r\n";
                          return s;
                        }()},
                       {"HD.dat", kTwo.hd},
                       {"AM.dat", kTwo.am}},
                      "l_amat.zip:EN.dat:1: a record longer than 64 KiB"},
        OversizedCase{"AMemberDeclaringMoreThan4GiB",
                      {{"EN.dat", kTwo.en},
                       {"HD.dat", kTwo.hd, int64_t{5} << 30},
                       {"AM.dat", kTwo.am}},
                      "l_amat.zip:HD.dat: declares 5368709120 bytes, over the limit of 4 GiB"}),
    [](const auto& info) { return std::string(info.param.name); });

// `name` again becomes the test's name. `kept` serves three purposes: it shapes the new data, it
// is the record count expected after --force, and it gives the size of ZI.01.
struct CollapseCase {
  const char* name;
  bool update;   ///< else an import
  int kept;      ///< active licences of the 20 that the new data leaves
  std::string message;
};

class SamdbCollapseTest : public SamdbTest, public ::testing::WithParamInterface<CollapseCase> {
 protected:
  // Builds the same command both times apart from --force, so the different outcome of the two
  // runs can be put down to that option.
  ProcessResult Run(bool force) {
    std::vector<std::string> args = {Binary("samdb")};
    if (GetParam().update) {
      args.insert(args.end(), {"update", dir_.File("daily")});
    } else {
      args.insert(args.end(), {"import", "--no-cty", "--uls", dir_.File("l_amat.zip")});
    }
    args.insert(args.end(), {"--db", db(), "--zip-dir", dir_.File("data")});
    if (force) args.push_back("--force");
    return RunProcess(args, dir_.path());
  }
};

TEST_P(SamdbCollapseTest, IsRefusedUnlessForced) {
  // The strings already have their line ends, so they are written directly and not through
  // WriteUls, which would add a second set.
  const Licences all = MakeLicences(1, 20);
  dir_.Write("uls/EN.dat", all.en);
  dir_.Write("uls/HD.dat", all.hd);
  dir_.Write("uls/AM.dat", all.am);
  Import();
  ASSERT_EQ(Query(db(), "SELECT count(*) FROM records"), "20");
  if (GetParam().update) {
    // The daily file cancels every licence but the first `kept`.
    std::string hd;
    // The calls must be spelled as MakeLicences spells them, for these lines have to meet the
    // licences already stored. Status C cancels each one; with kept = 2 that is licences 3 to 20.
    // The HD file alone is enough for such an update.
    for (int i = GetParam().kept + 1; i <= 20; ++i) {
      hd += Hd(i, "KA1" + std::string(1, static_cast<char>('A' + i % 26)) +
                      std::string(1, static_cast<char>('A' + i / 26)),
               "C") +
            "\r\n";
    }
    dir_.Write("daily/HD.dat", hd);
  } else {
    ASSERT_TRUE(WriteUlsZip(dir_.File("l_amat.zip"), GetParam().kept == 0
                                                         ? Licences{}
                                                         : MakeLicences(1, GetParam().kept)));
  }
  Untouched before(dir_);
  // The refused run goes first and has to leave everything in place, because the forced run then
  // works on the same database and the same input.
  ProcessResult refused = Run(false);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err, HasSubstr(GetParam().message));
  EXPECT_THAT(refused.err, HasSubstr("give --force to replace the database anyway"));
  EXPECT_THAT(refused.err, HasSubstr("(nothing was replaced)"));
  before.Check();

  ProcessResult forced = Run(true);
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_THAT(forced.err, HasSubstr("samdb: --force: replacing although"));
  EXPECT_EQ(Query(db(), "SELECT count(*) FROM records"), std::to_string(GetParam().kept));
  // The index must follow the records: with 2 kept it holds 14 bytes, with none it holds the
  // trailer alone.
  EXPECT_EQ(ZipEntries(dir_, "data/ZI.01", db()).size(), 7u * GetParam().kept);
}

// The two messages follow from the result: no licence left is reported as such, while 2 of 20 fall
// below the half, which would be 10. Both occur for import and for update.
INSTANTIATE_TEST_SUITE_P(
    Data, SamdbCollapseTest,
    ::testing::Values(
        CollapseCase{"ImportOfAnEmptyArchive", false, 0, "holds no active licence"},
        CollapseCase{"ImportOfATenth", false, 2,
                     "would hold 2 records, fewer than half of the 20 in"},
        CollapseCase{"UpdateCancellingMost", true, 2,
                     "would hold 2 records, fewer than half of the 20 in"},
        CollapseCase{"UpdateCancellingAll", true, 0, "holds no active licence"}),
    [](const auto& info) { return std::string(info.param.name); });

// Here there is no earlier database to compare with, so the refusal cannot rest on a loss of
// records. An empty result is turned down for its own sake, and --force still allows it.
TEST_F(SamdbTest, AnEmptyArchiveBuildsNoFirstDatabaseEither) {
  ASSERT_TRUE(WriteUlsZip(dir_.File("l_amat.zip"), Licences{}));
  std::vector<std::string> args = {Binary("samdb"), "import", "--no-cty", "--uls",
                                   dir_.File("l_amat.zip"), "--db", db(), "--zip-dir",
                                   dir_.File("data")};
  ProcessResult r = RunProcess(args, dir_.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("an empty database is never what a BBS wants"));
  EXPECT_FALSE(dir_.Exists("sam.db"));
  EXPECT_FALSE(dir_.Exists("data/ZI.01"));
  args.push_back("--force");
  EXPECT_EQ(RunProcess(args, dir_.path()).exit_code, 0);
  EXPECT_EQ(Query(db(), "SELECT count(*) FROM records"), "0");
}

// Runs samdb with `args` in `cwd` as a child that starts only once `prepare` has run
// with its pid, so that names made from the pid can be planted beforehand.
ProcessResult RunSamdbPrepared(const std::vector<std::string>& args, const std::string& cwd,
                               const std::function<void(pid_t)>& prepare) {
  std::vector<std::string> argv = {Binary("samdb")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = ::calldesk::testing::ChildEnvironment();
  // As in the test that kills an import, the pointer arrays are made before the fork and lead into
  // strings that must stay unchanged until the child has started.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  const std::string err_path = cwd + "/samdb.err";
  // The gate that holds the child back: it waits to read one byte, which the parent sends after
  // `prepare` has returned. The pid stays the same across execve, so names made from it are right
  // for samdb too.
  int go[2];
  ProcessResult result;
  if (::pipe(go) != 0) return result;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(go[1]);
    char c;
    // The child has closed its own writing end, so if the parent goes away without sending the
    // byte the read returns 0 and the child ends instead of waiting for good.
    if (::read(go[0], &c, 1) != 1) _exit(126);
    // Standard error goes to a file and not a pipe, so the parent can simply wait for the child to
    // end and read the text afterwards. Standard output is not captured.
    int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::dup2(fd, 2) < 0 || ::chdir(cwd.c_str()) != 0) _exit(126);
    ::execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  ::close(go[0]);
  // Must come before the write below. Once the byte is sent samdb may create its files at any
  // moment, and the planted names would come too late.
  if (pid > 0) prepare(pid);
  if (::write(go[1], "g", 1) != 1) ADD_FAILURE() << "cannot start samdb";
  ::close(go[1]);
  int status = 0;
  // The exit code is taken over only after a normal exit. A child killed by a signal leaves the
  // default value of ProcessResult in place.
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  }
  std::error_code ec;
  if (std::filesystem::exists(err_path, ec)) {
    std::ifstream in(err_path);
    result.err.assign(std::istreambuf_iterator<char>(in), {});
  }
  return result;
}

// samdb runs as root on directories that the service's user owns: a link planted
// where samdb writes must never lead it to write somewhere else.
TEST_F(SamdbTest, NoFileIsWrittenThroughALinkAtATemporaryNameOrATarget) {
  WriteBasic();
  dir_.Write("victim", "root only\n");
  ::chmod(dir_.File("victim").c_str(), 0600);
  // Puts a symbolic link to the victim at `name`, removing what was there, since symlink fails on
  // an existing name. The ASSERT leaves only this lambda, but still marks the test as failed.
  auto link = [&](const std::string& name) {
    std::error_code ec;
    std::filesystem::remove(dir_.File(name), ec);
    ASSERT_EQ(::symlink(dir_.File("victim").c_str(), dir_.File(name).c_str()), 0) << name;
  };
  // Every name an older samdb wrote through, made from the pid of the run.
  auto plant = [&](pid_t pid) {
    const std::string tmp = ".tmp." + std::to_string(pid);
    link("sam.db" + tmp);
    link("sam.db" + tmp + "-journal");
    for (int p = 0; p < 100; ++p) {
      char name[32];
      std::snprintf(name, sizeof name, "data/ZI.%02d", p);
      link(name + tmp);
    }
    // One index file under its final name is a link as well, not just the temporary ones. The new
    // file has to take the place of the link instead of being written into the file it points to.
    link("data/ZI.05");
  };
  // The order matters: the import builds the database that the update then works on. Each round
  // plants the links anew, with the pid of its own run.
  for (const char* command : {"import", "update"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args;
    if (std::string(command) == "import") {
      // Only for the import, which replaces the database without needing the old one. The update
      // has to read a real database at this name.
      link("sam.db");
      args = {"import", "--no-cty", "--uls", dir_.File("uls"), "--db", db(), "--zip-dir",
              dir_.File("data")};
    } else {
      // The licence file is the one already imported, so the update changes no record and the
      // counts below hold for both commands.
      args = {"update", dir_.File("uls/HD.dat"), "--db", db(), "--zip-dir", dir_.File("data")};
    }
    ProcessResult r = RunSamdbPrepared(args, dir_.path(), plant);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(dir_.Read("victim"), "root only\n");
    struct stat st;
    ASSERT_EQ(::stat(dir_.File("victim").c_str(), &st), 0);
    // The mask keeps the permission bits together with the set-id and sticky bits, so a change of
    // mode made through a link would show even if the content stayed the same.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    for (const char* target : {"sam.db", "data/ZI.05", "data/ZI.01"}) {
      // lstat looks at the name itself, where stat would follow a link left in place. Comparing
      // the whole mode checks two things at once: the name is a regular file, and its permissions
      // are 0644.
      ASSERT_EQ(::lstat(dir_.File(target).c_str(), &st), 0) << target;
      EXPECT_EQ(st.st_mode, S_IFREG | 0644) << target;
    }
    EXPECT_EQ(Query(db(), "SELECT count(*) FROM records"), "3");
    EXPECT_EQ(ZipEntries(dir_, "data/ZI.01", db()).size(), 14u);
  }
}

}  // namespace
}  // namespace samapi::import

namespace samapi::import {
namespace {

// Begins with callsign;first_name;surname, the beginning that samdb names when it refuses a file
// as not being ISED's list. The rows written after it must have 18 fields as well.
constexpr char kIsedHeader[] =
    "callsign;first_name;surname;address_line;city;prov_cd;postal_code;qual_a;qual_b;qual_c;"
    "qual_d;qual_e;club_name;club_name_2;club_address;club_city;club_prov_cd;club_postal_code\r\n";

// A database with Canadian records and county names, and files given for the wrong
// option: each is refused, naming the file and what was expected, and nothing changes.
class SamdbWrongFileTest : public SamdbTest {
 protected:
  void SetUp() override {
    // The base version makes the directories that the steps below write into, so it has to run
    // first.
    SamdbTest::SetUp();
    WriteBasic();
    // The accents are given as UTF-8 bytes. The literal is split after \xA9 because a hex escape
    // takes in as many hex digits as follow, and the "bec" after it would be read as part of the
    // number.
    dir_.Write("ised.txt", std::string(kIsedHeader) +
                               "VA2XCD;H\xC3\xA9l\xC3\xA8ne;C\xC3\xB4t\xC3\xA9;45 rue Principale;"
                               "Qu\xC3\xA9" "bec;QC;G1R2B3;;B;;D;E;;;;;;\r\n");
    dir_.Write("US.txt",
               "US\t01101\tSpringfield\tMassachusetts\tMA\tHampden\t013\t\t\t42.1\t-72.5\t4\n");
    // Leaves 4 records, one of them Canadian, and one zipcode with a county name. The messages
    // expected further down count exactly these. An ASSERT, since no test of this class means
    // anything without them.
    ASSERT_EQ(Import({"--ised", dir_.File("ised.txt"), "--counties", dir_.File("US.txt")})
                  .exit_code,
              0);
    // Two archives that are right in themselves. The cases below hand them to the wrong option, so
    // each refusal has to come from recognising what the file is.
    ASSERT_TRUE(WriteUlsZip(dir_.File("l_amat.zip"), MakeLicences(1, 3)));
    ASSERT_TRUE(WriteZip(dir_.File("amateur_delim.zip"),
                         {{"amateur_delim.txt", std::string(kIsedHeader) +
                                                    "VE3XAB;Bob;Aaron;1 Main St;Ottawa;ON;"
                                                    "K1A0B1;A;;;;;;;;;;\r\n"}}));
  }
  // The caller names just the input files; the database, the index directory and --no-cty are the
  // same for each run. RunProcess hands back the exit code and the error text for the refusals to
  // be checked.
  ProcessResult Run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {Binary("samdb"), "import", "--no-cty", "--db", db(),
                                     "--zip-dir", dir_.File("data")};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, dir_.path());
  }
};

TEST_F(SamdbWrongFileTest, TheAccentedNamesAreStoredAndShownInPlainAscii) {
  ProcessResult look = RunProcess({Binary("samdb"), "lookup", "VA2XCD", "--db", db()}, dir_.path());
  // Letters lose their accents and go to upper case, and the postal code gets its blank. The
  // search after this is typed without accents and must still find the record.
  EXPECT_THAT(look.out, HasSubstr("Name     HELENE COTE\nAddress  45 RUE PRINCIPALE\n"
                                  "City     QUEBEC QC G1R 2B3\n"));
  ProcessResult find = RunProcess({Binary("samdb"), "find", "COTE", "HELENE", "--db", db()},
                                  dir_.path());
  EXPECT_EQ(find.exit_code, 0);
  EXPECT_THAT(find.out, HasSubstr("VA2XCD"));
  // Every text the import stored is 7-bit: the record texts (bytes 0-109; the dates
  // after them are binary) and the kept ISED rows.
  EXPECT_EQ(Query(db(), "SELECT count(*) FROM ised WHERE (first_name || surname || address_line "
                        "|| city) GLOB '*[^' || char(1) || '-' || char(127) || ']*'"),
            "0");
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db().c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(handle, "SELECT record FROM records", -1, &st, nullptr), SQLITE_OK);
  int records = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    ++records;
    const auto* r = static_cast<const unsigned char*>(sqlite3_column_blob(st, 0));
    // A UTF-8 character beyond ASCII consists of bytes from 0x80 up, so testing each byte is
    // enough. The loop stops before the dates, whose bytes may take any value.
    for (int i = 0; i < 110; ++i) EXPECT_LT(r[i], 0x80) << "byte " << i;
  }
  sqlite3_finalize(st);
  sqlite3_close(handle);
  // Three US records and one Canadian. Without this check an empty table would pass the loop above
  // unnoticed.
  EXPECT_EQ(records, 4);
}

// FILE and ULS in `args` are placeholders: the table is built before a test has its temporary
// directory, so the real paths are put in when the test runs.
struct WrongFile {
  const char* name;
  std::vector<std::string> args;  // with FILE for the wrong file
  const char* file;
  const char* message;
};

class SamdbWrongFileCaseTest : public SamdbWrongFileTest,
                               public ::testing::WithParamInterface<WrongFile> {};

TEST_P(SamdbWrongFileCaseTest, IsRefusedNamingTheFileAndWhatWasExpected) {
  const WrongFile& c = GetParam();
  // Made only for the case that uses it. Its HD and AM members are good, so the fault is in EN.dat
  // alone. The E is written as \x45 because a plain E after \x7f would be read as one more hex
  // digit.
  if (std::string(c.file) == "junk.zip") {
    ASSERT_TRUE(WriteZip(dir_.File("junk.zip"), {{"EN.dat", "\x7f\x45LF\x02\x01 binary|x\n"},
                                                {"HD.dat", MakeLicences(1, 3).hd},
                                                {"AM.dat", MakeLicences(1, 3).am}}));
  }
  Untouched before(dir_);
  std::vector<std::string> args;
  for (const std::string& a : c.args) {
    // A bare FILE becomes the path of the wrong file and ULS the good licence directory; other
    // words pass unchanged. With ULS beside it the wrong file is the only thing to object to.
    args.push_back(a == "FILE" ? dir_.File(c.file) : a == "ULS" ? dir_.File("uls") : a);
  }
  ProcessResult r = Run(args);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr(c.file));
  EXPECT_THAT(r.err, HasSubstr(c.message));
  EXPECT_THAT(r.err, HasSubstr("(nothing was replaced)"));
  EXPECT_THAT(r.err, Not(HasSubstr("imported")));
  before.Check();
}

// The cases cover a wrong archive, a wrong plain file and an archive with the right member names
// but foreign content. Each message states what was expected, not just that reading failed.
INSTANTIATE_TEST_SUITE_P(
    Files, SamdbWrongFileCaseTest,
    ::testing::Values(
        WrongFile{"FccArchiveAsTheCanadianList",
                  {"--uls", "ULS", "--ised", "FILE"},
                  "l_amat.zip",
                  "no amateur_delim.txt, so not ISED's amateur list"},
        WrongFile{"FccFileAsTheCanadianList",
                  {"--uls", "ULS", "--ised", "FILE"},
                  "uls/EN.dat",
                  "not ISED's amateur list (amateur_delim.txt): it does not begin with its "
                  "header line callsign;first_name;surname;..."},
        WrongFile{"CanadianListAsTheFccArchive",
                  {"--uls", "FILE"},
                  "amateur_delim.zip",
                  "no EN.dat, so not the FCC's amateur licence file"},
        WrongFile{"OtherContentInEnDat",
                  {"--uls", "FILE"},
                  "junk.zip",
                  "junk.zip:EN.dat: not the FCC's EN.dat: its first line is no EN record"}),
    [](const auto& info) { return std::string(info.param.name); });

// Re-importing without the Canadian list or the county table would drop what the
// database had: refused unless forced, and then said in the summary.
TEST_F(SamdbWrongFileTest, AnImportThatDropsTheCanadianRecordsOrCountyNamesNeedsForce) {
  {
    // Each of the two runs leaves out one input and gives the other, so just one loss can be the
    // reason for the refusal. The block gives each run a snapshot of its own.
    Untouched before(dir_);
    ProcessResult r = Run({"--uls", dir_.File("uls"), "--counties", dir_.File("US.txt")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("the new database would hold no Canadian records, so the 1 of " +
                                 db() + " would go"));
    EXPECT_THAT(r.err, HasSubstr("give --force"));
    before.Check();
  }
  {
    Untouched before(dir_);
    ProcessResult r = Run({"--uls", dir_.File("uls"), "--ised", dir_.File("ised.txt")});
    EXPECT_EQ(r.exit_code, 1);
    // The count is 1 although the US licences lie in two zipcodes: the county file names 01101
    // only, and a zipcode without a name has nothing to lose.
    EXPECT_THAT(r.err, HasSubstr("the new database would name no county, so the county names "
                                 "of 1 zipcodes in " + db() + " would go"));
    before.Check();
  }
  // Both inputs are missing now. The line about replacing quotes the loss of the Canadian records,
  // while the summary lists both losses.
  ProcessResult forced = Run({"--uls", dir_.File("uls"), "--force"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_THAT(forced.err, HasSubstr("samdb: --force: replacing although the new database would "
                                    "hold no Canadian records"));
  EXPECT_THAT(forced.err, HasSubstr("records (US 3, Canada 0)"));
  EXPECT_THAT(forced.err, HasSubstr("samdb: dropped (--force): the 1 Canadian records and the "
                                    "county names of 1 zipcodes that " + db() + " held\n"));
  EXPECT_EQ(Query(db(), "SELECT count(*) FROM records WHERE country=1"), "0");
  // Now that the database has none, an import without them is the usual one.
  ProcessResult again = Run({"--uls", dir_.File("uls")});
  // No --force is needed this time, because the comparison is with what the database holds now,
  // not with what it once held.
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_THAT(again.err, Not(HasSubstr("dropped")));
}

// A database built before the texts were folded holds UTF-8 in its kept rows: it is
// served as it is, and the next update writes its records in plain ASCII.
TEST_F(SamdbWrongFileTest, AnUpdateFoldsTheTextsThatAnOlderBuildKept) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db().c_str(), &handle), SQLITE_OK);
  // Writes accented text straight into the tables of kept rows, past the folding that an import
  // does. The literals are split after the escapes for the same reason as before: the letter a
  // that follows is a hex digit.
  ASSERT_EQ(sqlite3_exec(handle,
                         "UPDATE uls_en SET city='Montr\xC3\xA9" "al' WHERE call_sign='KA1AAA';"
                         "UPDATE ised SET surname='C\xC3\xB4t\xC3\xA9-Tr\xC3\xA9panier';"
                         "UPDATE county_source SET county='Do\xC3\xB1" "a Ana';",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(handle);
  WriteUls("daily", {En(P(4, "KD1NEW", "NEWMAN", "NED"))}, {Hd(4, "KD1NEW", "A")},
           {Am(4, "KD1NEW", "T")});
  RunSamdb({"update", dir_.File("daily"), "--db", db(), "--zip-dir", dir_.File("data")},
           dir_.path());
  auto look = [&](const char* call) {
    return RunProcess({Binary("samdb"), "lookup", call, "--db", db()}, dir_.path()).out;
  };
  // The daily file named neither KA1AAA nor VA2XCD, so these texts show that an update makes its
  // records afresh from all kept rows. The city and the names come out in upper case, while the
  // county loses its accent but keeps its small letters.
  EXPECT_THAT(look("KA1AAA"), HasSubstr("City     MONTREAL MA 01101\n"));
  EXPECT_THAT(look("KA1AAA"), HasSubstr("County   Dona Ana\n"));
  EXPECT_THAT(look("VA2XCD"), HasSubstr("Name     HELENE COTE-TREPANIER\n"));
}

// Of each file and kind of fault the first 20 are shown, then how many more; the
// summary counts them all.
TEST_F(SamdbTest, WarningsAreShownTwentyPerFileAndKind) {
  std::vector<std::string> en = {En(P(1, "KA1AAA", "SMITH", "JOHN"))};
  for (int i = 0; i < 45; ++i) en.push_back("EN|" + std::to_string(100 + i) + "|short");
  std::vector<std::string> hd = {Hd(1, "KA1AAA", "A")};
  for (int i = 0; i < 3; ++i) hd.push_back(Hd(200 + i, "KB1BBB", "A", "99/99/2020"));
  WriteUls("uls", en, hd, {Am(1, "KA1AAA", "E")});
  ProcessResult r = Import();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Counts how often `what` occurs in the error output. The search goes on one character after
  // each hit, so it always moves forward and ends.
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = r.err.find(what); at != std::string::npos; at = r.err.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("EN.dat:"), 21u);  // 20 lines, and the line that counts the rest
  EXPECT_THAT(r.err, HasSubstr("EN.dat:21: wrong field count"));
  EXPECT_THAT(r.err, Not(HasSubstr("EN.dat:22:")));
  EXPECT_THAT(r.err, HasSubstr("samdb: " + dir_.File("uls") + "/EN.dat: 25 more \"wrong field "
                               "count\" lines not shown\n"));
  EXPECT_EQ(count("HD.dat:"), 6u);  // other files and kinds: shown in full
  // The summary counts reports, shown or not: 45 from EN.dat and 6 from HD.dat, where each of the
  // 3 lines with the impossible date gives two.
  EXPECT_THAT(r.err, HasSubstr(", 51 bad lines, 0 repaired lines,"));
}

TEST_F(SamdbTest, RepairedLinesAreReportedOnceAndCounted) {
  std::string stray = En(P(1, "KA1AAA", "SMITH", "JOHN"));
  // Doubles the separator after the zip code, which makes 31 fields out of 30. The 7 is the length
  // of "|01101|", so nothing else on the line changes.
  stray.replace(stray.find("|01101|"), 7, "|01101||");
  WriteUls("uls", {stray, En(P(2, "KB1BBB", "SMITH", "MARY"))},
           {Hd(1, "KA1AAA", "A"), Hd(2, "KB1BBB", "A")},
           {Am(1, "KA1AAA", "E"), Am(2, "KB1BBB", "E")});
  ProcessResult r = Import();
  EXPECT_THAT(r.err, HasSubstr("EN.dat:1: repaired: 31 fields for 30: an empty field between "
                               "the zip code and the FRN\n"));
  // A repaired line is counted apart from the bad ones, and its record is stored. The second
  // licence has an untouched line and must not be reported.
  EXPECT_THAT(r.err, HasSubstr(", 0 bad lines, 1 repaired lines,"));
  ProcessResult look = RunProcess({Binary("samdb"), "lookup", "KA1AAA", "--db", db()}, dir_.path());
  EXPECT_THAT(look.out, HasSubstr("Name     JOHN SMITH\nAddress  1 MAIN ST\n"));
  // The dates as the replies write them.
  EXPECT_THAT(look.out, HasSubstr("Licensed March 15, 2019\nExpires  March 15, 2029\n"));
}

}  // namespace
}  // namespace samapi::import
