// Runs the real `samdb` on licence files written by each test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "samapi/import/test_rows.h"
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
using ::testing::HasSubstr;
using testing::Hd;
using ::testing::Not;
using testing::Person;

Person P(int usi, std::string call, std::string last, std::string first,
         std::string zip = "01101") {
  Person p{usi, std::move(call), std::move(last), std::move(first), ""};
  p.zip = std::move(zip);
  return p;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

// One value from the database.
std::string Query(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out = t ? reinterpret_cast<const char*>(t) : "";
    } else {
      out = std::string("error: ") + sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

class SamdbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.File("uls"));
    std::filesystem::create_directories(dir_.File("data"));
  }
  void WriteUls(const std::string& sub, const std::vector<std::string>& en,
                const std::vector<std::string>& hd, const std::vector<std::string>& am) {
    std::filesystem::create_directories(dir_.File(sub));
    dir_.Write(sub + "/EN.dat", Lines(en));
    dir_.Write(sub + "/HD.dat", Lines(hd));
    dir_.Write(sub + "/AM.dat", Lines(am));
  }
  void WriteBasic() {
    WriteUls("uls",
             {En(P(1, "KA1AAA", "SMITH", "JOHN")), En(P(2, "KB1BBB", "SMITH", "MARY")),
              En(P(3, "KC1CCC", "JONES", "ALICE", "06101"))},
             {Hd(1, "KA1AAA", "A"), Hd(2, "KB1BBB", "A"), Hd(3, "KC1CCC", "A")},
             {Am(1, "KA1AAA", "E"), Am(2, "KB1BBB", "G"), Am(3, "KC1CCC", "T")});
  }
  ProcessResult Import(std::vector<std::string> extra = {}) {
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
  dir_.Write("US.txt",
             "US\t01101\tSpringfield\tMassachusetts\tMA\tHampden\t013\t\t\t42.1\t-72.5\t4\n");
  ProcessResult r = Import({"--ised", dir_.File("ised.txt"), "--counties", dir_.File("US.txt"),
                            "--edition", "Test 2026"});
  EXPECT_THAT(r.err, HasSubstr("4 records (US 3, Canada 1), 0 bad lines"));
  EXPECT_EQ(Query(db(), "SELECT count(*) FROM records WHERE country=0"), "3");
  EXPECT_EQ(Query(db(), "SELECT callsign FROM records WHERE country=1"), "VE3XAB");
  EXPECT_EQ(Query(db(), "SELECT value FROM meta WHERE key='edition'"), "Test 2026");
  EXPECT_EQ(Query(db(), "SELECT value FROM meta WHERE key='features'"), "14");
  EXPECT_EQ(Query(db(), "SELECT group_concat(zip || '=' || county) FROM counties"),
            "01101=Hampden,06101=");
  EXPECT_EQ(Query(db(), "SELECT group_concat(position) FROM name_index WHERE country=0"), "1,2,3");
  EXPECT_EQ(Query(db(), "SELECT count(*) FROM name_index WHERE country=1"), "1");
  for (int p = 0; p < 100; ++p) {
    char name[16];
    std::snprintf(name, sizeof name, "data/ZI.%02d", p);
    ASSERT_TRUE(dir_.Exists(name)) << name;
  }
  EXPECT_EQ(dir_.Read("data/ZI.01").size(), 14u);
  EXPECT_EQ(dir_.Read("data/ZI.06").size(), 7u);
  EXPECT_EQ(dir_.Read("data/ZI.02"), "");
  // Nothing temporary is left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".tmp.")));
  }
}

TEST_F(SamdbTest, ReadsZipArchivesAndTakesTheEditionFromTheCountsFile) {
  std::string en = Lines({En(P(1, "KA1AAA", "SMITH", "JOHN"))});
  std::string hd = Lines({Hd(1, "KA1AAA", "A")});
  std::string am = Lines({Am(1, "KA1AAA", "E")});
  std::string counts = "File Creation Date: Sun Oct  3 17:59:04 EDT 2021\r\n";
  int code = 0;
  zip_t* z = zip_open(dir_.File("l_amat.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(z, nullptr);
  for (auto [name, text] : {std::pair<const char*, std::string*>{"EN.dat", &en},
                            {"HD.dat", &hd},
                            {"AM.dat", &am},
                            {"counts", &counts}}) {
    zip_source_t* s = zip_source_buffer(z, text->data(), text->size(), 0);
    ASSERT_GE(zip_file_add(z, name, s, ZIP_FL_OVERWRITE), 0);
  }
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
  RunSamdb({"import", "--uls", dir_.File("l_amat.zip"), "--ised", dir_.File("amateur_delim.zip"),
            "--db", db(), "--zip-dir", dir_.File("data")},
           dir_.path());
  EXPECT_EQ(Query(db(), "SELECT value FROM meta WHERE key='edition'"), "Oct 2021 ");
  EXPECT_EQ(Query(db(), "SELECT group_concat(callsign) FROM records"), "KA1AAA,VE3XAB");
  EXPECT_EQ(Query(db(), "SELECT zip FROM records WHERE country=1"), "K1A 0B1");
}

TEST_F(SamdbTest, BadLinesAreReportedWithFileAndLineAndTheImportGoesOn) {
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
  const char* header =
      "\xEF\xBB\xBFOID_ZCTA5_20|GEOID_ZCTA5_20|NAMELSAD_ZCTA5_20|AREALAND_ZCTA5_20|"
      "AREAWATER_ZCTA5_20|MTFCC_ZCTA5_20|CLASSFP_ZCTA5_20|FUNCSTAT_ZCTA5_20|OID_COUNTY_20|"
      "GEOID_COUNTY_20|NAMELSAD_COUNTY_20|AREALAND_COUNTY_20|AREAWATER_COUNTY_20|"
      "MTFCC_COUNTY_20|CLASSFP_COUNTY_20|FUNCSTAT_COUNTY_20|AREALAND_PART|AREAWATER_PART\r\n";
  auto row = [](const char* zcta, const char* county, const char* area) {
    return std::string("1|") + zcta + "|ZCTA5 " + zcta + "|1|0|G6350|B5|S|2|25013|" + county +
           "|1|0|G4020|H1|A|" + area + "|0\r\n";
  };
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
  EXPECT_EQ(dir_.Read("data/ZI.06").size(), 7u);
  // The daily file: KC1CCC moves to 02134, KB1BBB is cancelled, KD1NEW is new.
  WriteUls("daily",
           {En(P(3, "KC1CCC", "JONES", "ALICE", "02134")), En(P(2, "KB1BBB", "SMITH", "MARY")),
            En(P(4, "KD1NEW", "NEWMAN", "NED"))},
           {Hd(3, "KC1CCC", "A"), Hd(2, "KB1BBB", "C"), Hd(4, "KD1NEW", "A", "12/01/2026")},
           {Am(3, "KC1CCC", "G"), Am(2, "KB1BBB", "G"), Am(4, "KD1NEW", "T", "KB1BBB")});
  ProcessResult r = RunSamdb(
      {"update", dir_.File("daily"), "--db", db(), "--zip-dir", dir_.File("data")}, dir_.path());
  EXPECT_THAT(r.err, HasSubstr("updated 4 licences: 3 records"));
  EXPECT_EQ(Query(db(), "SELECT group_concat(callsign) FROM records ORDER BY number"),
            "KA1AAA,KC1CCC,KD1NEW");
  EXPECT_EQ(Query(db(), "SELECT zip FROM records WHERE callsign='KC1CCC'"), "02134");
  EXPECT_EQ(Query(db(), "SELECT count(*) FROM uls_en WHERE usi=3"), "1");
  EXPECT_EQ(Query(db(), "SELECT new_call FROM new_calls WHERE old_call='KB1BBB'"), "KD1NEW");
  EXPECT_EQ(Query(db(), "SELECT value FROM meta WHERE key='edition'"), "Dec 2026 ");
  EXPECT_EQ(dir_.Read("data/ZI.06"), "");
  EXPECT_EQ(dir_.Read("data/ZI.02").size(), 7u);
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

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string bin = Binary("samdb");
    execl(bin.c_str(), bin.c_str(), "import", "--uls", dir_.File("big").c_str(), "--db",
          db().c_str(), "--zip-dir", dir_.File("data").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Kill it once it has begun to write the new database.
  const std::string temp = db() + ".tmp." + std::to_string(pid);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::error_code ec;
  while (
      std::chrono::steady_clock::now() < deadline &&
      !(std::filesystem::exists(temp, ec) && std::filesystem::file_size(temp, ec) > (256u << 10))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(std::filesystem::exists(temp));
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the import ended before it was killed";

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
  EXPECT_EQ(none.exit_code, 1);
  ProcessResult find =
      RunProcess({Binary("samdb"), "find", "SMITH", "MA", "--db", db()}, dir_.path());
  EXPECT_EQ(find.exit_code, 0);
  EXPECT_THAT(find.out, HasSubstr("MARY SMITH"));
  EXPECT_THAT(find.out, Not(HasSubstr("JOHN SMITH")));
  ProcessResult stats = RunProcess(
      {Binary("samdb"), "stats", "--db", db(), "--zip-dir", dir_.File("data")}, dir_.path());
  EXPECT_THAT(stats.out, HasSubstr("zip index              100 files, 3 entries"));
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
  EXPECT_FALSE(dir_.Exists("sam.db"));
}

// A mistyped daily file must not be reported as applied.
TEST_F(SamdbTest, UpdateRefusesAFileThatIsNoDailyFile) {
  WriteBasic();
  Import();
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

TEST_F(SamdbTest, TheBundledSampleImportsCleanly) {
  // The source tree as the build knows it, in case the environment does not name it.
  const char* env = std::getenv("CALLDESK_SOURCE_DIR");
  const std::string s = std::string(env ? env : SAMDB_SOURCE_DIR) + "/sample";
  ProcessResult r =
      RunSamdb({"import", "--uls", s + "/uls", "--ised", s + "/ised/amateur_delim.txt",
                "--counties", s + "/counties/US.txt", "--db", db(), "--zip-dir", dir_.File("data")},
               dir_.path());
  EXPECT_THAT(r.err, HasSubstr(" 0 bad lines"));
  EXPECT_EQ(Query(db(), "SELECT new_call FROM new_calls WHERE old_call='KD1DDD'"), "KE1EE");
  EXPECT_EQ(Query(db(), "SELECT new_call FROM new_calls WHERE old_call='KE1EE'"), "AA1A");
}

}  // namespace
}  // namespace samapi::import
