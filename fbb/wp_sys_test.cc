#include "fbb/wp_sys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "fbb/wp_from_fbb.h"
#include "tests/test_support.h"
#include "whitepages/white_pages.h"

namespace calldesk::fbb {
namespace {

using calldesk::testing::ScopedTempDir;

// A record exactly as a 64-bit xfbbd 7.0.11 wrote it after the WP update line
// "On 261201 N1ABC/U @ N1BBS.#TEST.USA.NOAM zip 12345 John Testtown City".
constexpr char kXfbbdRecordHex[] =
    "4e3141424300004a6f686e00000000000000000000000100000e0e6b00000000"
    "000e0e6b000000004e314242532e23544553542e5553412e4e4f414d00000000"
    "00000000000000000000000000000000004e314242532e23544553542e555341"
    "2e4e4f414d000000000000000000000000000000000000000000313233343500"
    "00000031323334350000000054657374746f776e204369747900000000000000"
    "000000000000000000000054657374746f776e20436974790000000000000000"
    "00000000000000000000";
constexpr int64_t k2026Dec01 = 1796083200;  // 2026-12-01 00:00 UTC

std::string FromHex(const char* hex) {
  std::string out;
  // Takes two digits at a time up to the terminator, so the 404 digits of the record above give
  // 202 bytes.
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  return out;
}

// A 32-bit record built field by field at the offsets of FBB's packed struct with
// 4-byte dates.
std::string Record194(const char* call, const char* home, int32_t date) {
  // Fields not set below stay zero, so the temporary home, zip and location read as empty. The
  // offsets are written out as numbers, not taken from the code under test, and so check its
  // arithmetic independently.
  std::string rec(194, '\0');
  std::memcpy(rec.data() + 0, call, std::strlen(call));
  std::memcpy(rec.data() + 7, "Ann", 3);
  std::memcpy(rec.data() + 24, &date, 4);                  // active date
  std::memcpy(rec.data() + 28, &date, 4);                  // temp date
  std::memcpy(rec.data() + 32, home, std::strlen(home));   // active home BBS
  std::memcpy(rec.data() + 114, "03301", 5);               // active zip
  std::memcpy(rec.data() + 132, "Concord", 7);             // active qth
  return rec;
}

TEST(DecodeWpSysTest, ReadsTheRecordXfbbdWrote) {
  std::string rec = FromHex(kXfbbdRecordHex);
  ASSERT_EQ(rec.size(), 202u);
  std::vector<WpRecord> records;
  std::string error;
  ASSERT_TRUE(DecodeWpSys(rec, kWpRecordSize64, records, error)) << error;
  ASSERT_EQ(records.size(), 1u);
  const WpRecord& r = records[0];
  EXPECT_EQ(r.callsign, "N1ABC");
  EXPECT_EQ(r.name, "John");
  EXPECT_EQ(r.seen, 1);
  EXPECT_EQ(r.active_date, k2026Dec01);
  EXPECT_EQ(r.temp_date, k2026Dec01);
  EXPECT_EQ(r.active_home_bbs, "N1BBS.#TEST.USA.NOAM");
  EXPECT_EQ(r.temp_home_bbs, "N1BBS.#TEST.USA.NOAM");
  EXPECT_EQ(r.active_zip, "12345");
  EXPECT_EQ(r.temp_zip, "12345");
  EXPECT_EQ(r.active_qth, "Testtown City");
  EXPECT_EQ(r.temp_qth, "Testtown City");
  // The fixture writer lays records out the same way.
  EXPECT_EQ(EncodeWpRecord(r), rec);
}

TEST(DecodeWpSysTest, ReadsRecordsWithFourByteDates) {
  // Three slots of 194 bytes make 582 bytes, and the zero-filled one is skipped, so two records
  // are expected.
  std::string image = Record194("W1AW", "W1BBS.#NE.USA.NOAM", 1000000000) +
                      std::string(194, '\0') +  // an unused slot
                      Record194("K1XYZ", "K1BBS", -5);
  std::vector<WpRecord> records;
  std::string error;
  ASSERT_TRUE(DecodeWpSys(image, kWpRecordSize32, records, error)) << error;
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].callsign, "W1AW");
  EXPECT_EQ(records[0].active_date, 1000000000);
  EXPECT_EQ(records[0].active_home_bbs, "W1BBS.#NE.USA.NOAM");
  EXPECT_EQ(records[0].active_zip, "03301");
  EXPECT_EQ(records[0].active_qth, "Concord");
  EXPECT_EQ(records[1].callsign, "K1XYZ");
  EXPECT_EQ(records[1].active_date, -5);  // dates are signed
}

TEST(DecodeWpSysTest, RejectsImagesOfAnotherLayout) {
  std::vector<WpRecord> records;
  std::string error;
  std::string rec = FromHex(kXfbbdRecordHex);
  EXPECT_FALSE(DecodeWpSys(rec + "x", kWpRecordSize64, records, error));
  EXPECT_NE(error.find("203 bytes"), std::string::npos) << error;
  // Four 194-byte records are 776 bytes, not a multiple of 202 either way round.
  std::string four = rec + rec + rec + rec;  // 808 = 194 * 4 + 32
  EXPECT_FALSE(DecodeWpSys(four, kWpRecordSize32, records, error));
  // Right size, wrong layout: the second record's callsign slot holds binary.
  std::string image = rec + rec;
  // Offset 202 is the first callsign byte of the second record. 0x01 is not a NUL, so the slot
  // does not count as unused but is rejected as text.
  image[202] = '\x01';
  EXPECT_FALSE(DecodeWpSys(image, kWpRecordSize64, records, error));
  EXPECT_NE(error.find("record 2"), std::string::npos) << error;
  // Record 1 had already been decoded, so this shows that a failure clears partial results.
  EXPECT_TRUE(records.empty());
  // An empty image is valid here and gives no records; refusing it is left to the command.
  EXPECT_TRUE(DecodeWpSys("", kWpRecordSize64, records, error));
  EXPECT_TRUE(records.empty());
}

struct FileNameCase {
  std::string callsign;
  bool single_group;
  std::string file;
};

class WpFileNameTest : public ::testing::TestWithParam<FileNameCase> {};

TEST_P(WpFileNameTest, FollowsTheLookupsGroups) {
  EXPECT_EQ(WpFileName(GetParam().callsign, GetParam().single_group), GetParam().file);
}

// In N0CALL the next-to-last L gives 5 and the last L completes the name, hence 5L.WP; with a
// single group only the digit changes, to 0L.WP. In W10 the next-to-last 1 gives group 0. N0CAL/
// has the same L next to last, so its final "/" alone rules it out.
INSTANTIATE_TEST_SUITE_P(
    Callsigns, WpFileNameTest,
    ::testing::Values(FileNameCase{"N1ABC", false, "1C.WP"}, FileNameCase{"N0CALL", false, "5L.WP"},
                      FileNameCase{"N0CALL", true, "0L.WP"}, FileNameCase{"W10", false, "00.WP"},
                      FileNameCase{"K1EZ", false, "2Z.WP"}, FileNameCase{"K1HZ", false, "3Z.WP"},
                      FileNameCase{"K1KZ", false, "4Z.WP"}, FileNameCase{"K1QZ", false, "6Z.WP"},
                      FileNameCase{"K1TZ", false, "7Z.WP"}, FileNameCase{"K1WZ", false, "8Z.WP"},
                      FileNameCase{"K1XZ", false, "9Z.WP"}, FileNameCase{"K1zZ", false, "9Z.WP"},
                      FileNameCase{"A", false, "1A.WP"},
                      // No group: the lookup never reads a file for these.
                      FileNameCase{"N0CALL/M", false, ""}, FileNameCase{"N0CALL/M", true, ""},
                      FileNameCase{"K1-Z", false, ""}, FileNameCase{"", false, ""},
                      // A last character that is not a letter or digit.
                      FileNameCase{"N0CAL/", false, ""}, FileNameCase{"N0CA.", false, ""}));

TEST(WpEntryLineTest, WritesEveryFieldWithTheLocationLast) {
  std::vector<WpRecord> records;
  std::string error;
  ASSERT_TRUE(DecodeWpSys(FromHex(kXfbbdRecordHex), kWpRecordSize64, records, error));
  // From 2026-12-01, 90 days are 31 for December, 31 for January and 28 for February, which lands
  // on 2027-03-01. The location is the one value that may hold blanks.
  EXPECT_EQ(WpEntryLine(records[0], 90),
            "C~N1ABC N~John Q~N1BBS.#TEST.USA.NOAM Z~12345 O~2026-12-01 E~2027-03-01 "
            "L~Testtown City\n");
}

TEST(WpEntryLineTest, KeepsEveryValueReadableWhole) {
  WpRecord r;
  r.callsign = "N2XYZ";
  r.name = "Mary Ann";             // blank inside a one-word value
  r.temp_home_bbs = "N2BBS~X";     // "~" would start a field; active part empty
  r.active_zip = "12\t345";
  r.active_qth = "  New York City ";
  r.temp_date = 86400;             // the later date counts
  // The active date is 0, so the temporary one counts: 86400 seconds is 1970-01-02, and with 0
  // days the expiry is the same day.
  EXPECT_EQ(WpEntryLine(r, 0),
            "C~N2XYZ N~Mary_Ann Q~N2BBS-X Z~12345 O~1970-01-02 E~1970-01-02 "
            "L~New York City\n");
  WpRecord undated;
  undated.callsign = "N3Q";
  EXPECT_EQ(WpEntryLine(undated, 90), "C~N3Q N~ Q~ Z~ O~ E~ L~\n");
}

// `name` becomes part of the generated test name, so it must be unique and made of letters, digits
// or underscores.
struct DateCase {
  const char* name;
  int64_t active_date, temp_date;
  int expire_days;
  std::string dates;  ///< the O~ and E~ fields of the line
};

class WpEntryDateTest : public ::testing::TestWithParam<DateCase> {};

// wp.sys dates are any 8 bytes: the arithmetic on them must not overflow, and real
// dates keep their text.
TEST_P(WpEntryDateTest, StaysWithinTheCalendar) {
  WpRecord r;
  r.callsign = "N1ABC";
  r.active_date = GetParam().active_date;
  r.temp_date = GetParam().temp_date;
  std::string line = WpEntryLine(r, GetParam().expire_days);
  // The blanks around the expected text make the match cover both date fields whole.
  EXPECT_NE(line.find(GetParam().dates), std::string::npos) << line;
}

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The 100 years to 2126-12-01 have 36524 days, so 36500 days end 24 days earlier, on 2126-11-07. A
// time of -5 falls on 1969-12-31, and one day later is 86395, still 1970-01-01. Values beyond the
// calendar land on its ends and stay there after the days are added; the year 1 is printed without
// leading zeros.
INSTANTIATE_TEST_SUITE_P(
    Dates, WpEntryDateTest,
    ::testing::Values(
        DateCase{"Real", k2026Dec01, 0, 90, " O~2026-12-01 E~2027-03-01 "},
        DateCase{"RealTempDateLongExpiry", 0, k2026Dec01, 36500, " O~2026-12-01 E~2126-11-07 "},
        DateCase{"BeforeTheEpoch", -5, -5, 1, " O~1969-12-31 E~1970-01-01 "},
        DateCase{"Largest", kMax, 0, 90, " O~9999-12-31 E~9999-12-31 "},
        DateCase{"LargestWithLargestExpiry", kMax, kMax, std::numeric_limits<int>::max(),
                 " O~9999-12-31 E~9999-12-31 "},
        DateCase{"NearlyLargest", kMax - 86400 * 10, k2026Dec01, 36500,
                 " O~9999-12-31 E~9999-12-31 "},
        DateCase{"SmallestBesideNone", kMin, 0, 90, " O~ E~ "},  // the later date: none
        DateCase{"SmallestWithSmallestExpiry", kMin, kMin, std::numeric_limits<int>::min(),
                 " O~1-01-01 E~1-01-01 "}),
    [](const auto& info) { return std::string(info.param.name); });

// All four records share one callsign, so BuildWpFiles has to compare their extreme dates as well
// as format one of them. The first, dated kMax, clamps to 9999-12-31; none can be later, so it is
// kept, and its expiry stays at the same end.
TEST(BuildWpFilesTest, ExtremeDatesFromWpSysBuildFiles) {
  WpRecord r;
  r.callsign = "N1ABC";
  std::string image;
  for (int64_t date : {kMax, kMin, kMax - 1, int64_t{-1}}) {
    r.active_date = date;
    r.temp_date = -date - 1;
    image += EncodeWpRecord(r);
  }
  std::vector<WpRecord> records;
  std::string error;
  ASSERT_TRUE(DecodeWpSys(image, kWpRecordSize64, records, error)) << error;
  int skipped = 0, dropped = 0;
  auto files = BuildWpFiles(records, false, 36500, kWpMaxFileBytes, skipped, dropped);
  ASSERT_EQ(files.count("1C.WP"), 1u);
  EXPECT_NE(files.at("1C.WP").find(" O~9999-12-31 E~9999-12-31 "), std::string::npos);
}

TEST(BuildWpFilesTest, GroupsSortsAndKeepsTheLatestRecordPerCallsign) {
  auto rec = [](const char* call, const char* home, int64_t date) {
    WpRecord r;
    r.callsign = call;
    r.active_home_bbs = home;
    r.active_date = date;
    return r;
  };
  // N1ABC comes twice with the newer record second, so the first one must be replaced. N0CALL/P
  // has "/" next to last and thus no group, which accounts for the one skipped. The remaining
  // callsigns fall into 1C.WP and 1W.WP.
  std::vector<WpRecord> records = {rec("N1ABC", "OLD", 100), rec("K1ABC", "K", 50),
                                   rec("N1ABC", "NEW", 200), rec("N0CALL/P", "X", 1),
                                   rec("W1AW", "W", 10)};
  int skipped = 0, dropped = 0;
  auto files = BuildWpFiles(records, false, 0, kWpMaxFileBytes, skipped, dropped);
  EXPECT_EQ(skipped, 1);
  EXPECT_EQ(dropped, 0);
  ASSERT_EQ(files.size(), 2u);
  const std::string& c = files.at("1C.WP");
  EXPECT_LT(c.find("C~K1ABC "), c.find("C~N1ABC "));
  EXPECT_NE(c.find("Q~NEW "), std::string::npos);
  EXPECT_EQ(c.find("Q~OLD "), std::string::npos);
  EXPECT_EQ(files.count("1W.WP"), 1u);  // W1AW: next-to-last "A"
  auto single = BuildWpFiles(records, true, 0, kWpMaxFileBytes, skipped, dropped);
  EXPECT_EQ(single.size(), 2u);
  EXPECT_EQ(single.count("0C.WP"), 1u);
  EXPECT_EQ(single.count("0W.WP"), 1u);
}

TEST(BuildWpFilesTest, LeavesOutTheOldestEntriesOfAFileTooLargeToRead) {
  std::vector<WpRecord> records;
  for (int i = 0; i < 3; ++i) {
    WpRecord r;
    // All three callsigns end in AB and so share 1B.WP. Their dates lie one second apart, which
    // fixes the order but leaves the printed day the same.
    r.callsign = "N" + std::to_string(i) + "AB";
    r.active_date = 1000 + i;  // N2AB is the newest
    records.push_back(r);
  }
  // The three lines are equally long, so twice this size holds exactly two entries; reaching the
  // limit exactly is still allowed.
  size_t line = WpEntryLine(records[0], 0).size();
  int skipped = 0, dropped = 0;
  auto files = BuildWpFiles(records, false, 0, 2 * line, skipped, dropped);
  EXPECT_EQ(dropped, 1);
  const std::string& b = files.at("1B.WP");
  EXPECT_EQ(b.size(), 2 * line);
  EXPECT_EQ(b.find("C~N0AB "), std::string::npos);
  EXPECT_NE(b.find("C~N2AB "), std::string::npos);
}

// The command writes files that the White Pages lookup reads back.
class WpFromFbbCommandTest : public ::testing::Test {
 protected:
  int Run(std::vector<std::string> args) {
    // `args` is a by-value copy that owns the strings for the whole call. The program name goes in
    // before the pointers are collected, since inserting moves the strings and would leave earlier
    // pointers dangling.
    args.insert(args.begin(), "wp-from-fbb");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return RunWpFromFbb(static_cast<int>(argv.size()), argv.data());
  }
  std::string Lookup(const std::string& wp_dir, const std::string& layout,
                     const std::string& callsign, const std::string& mode) {
    test_.run.settings.wp_path = wp_dir + "/";
    test_.run.settings.wp_layout = layout;
    test_.run.settings.white_pages_on = true;
    std::string result;
    WhitePagesLookup(test_.run, callsign, result, mode);
    return result;
  }
  std::string WpDir() const { return test_.dir.path() + "/wp"; }
  // Each call writes the same path, so a path returned earlier then names the new content.
  std::string WriteWpSys(const std::string& image) {
    test_.dir.Write("wp.sys", image);
    return test_.dir.File("wp.sys");
  }
  calldesk::testing::TestRun test_;
};

TEST_F(WpFromFbbCommandTest, TheLookupFindsWhatFbbKnows) {
  WpRecord other;
  other.callsign = "N2XYZ";
  other.name = "Mary";
  other.active_home_bbs = "N2BBS.#TEST.USA.NOAM";
  other.active_date = k2026Dec01;
  std::string wp_sys = WriteWpSys(FromHex(kXfbbdRecordHex) + EncodeWpRecord(other));
  ASSERT_EQ(Run({wp_sys, "--to", WpDir()}), 0);
  EXPECT_TRUE(std::filesystem::exists(WpDir() + "/1C.WP"));
  EXPECT_EQ(Lookup(WpDir(), "", "N1ABC", ""), "Home BBS = N1BBS.#TEST.USA.NOAM");
  EXPECT_EQ(Lookup(WpDir(), "", "N1ABC", "NO"),
            "Information found in Wpages is:\r\n"
            "Call     = N1ABC\r\n"
            "Name     = John\r\n"
            "Home BBS = N1BBS.#TEST.USA.NOAM\r\n"
            "Zipcode  = 12345\r\n"
            "Location = Testtown City\r\n"
            "Last on  = 2026-12-01\r\n"
            "Expires  = 2027-03-01\r\n");
  EXPECT_EQ(Lookup(WpDir(), "", "N2XYZ", ""), "Home BBS = N2BBS.#TEST.USA.NOAM");

  // Again with layout S: everything in group 0, and the old group files go.
  ASSERT_EQ(Run({wp_sys, "--to", WpDir(), "--layout", "S"}), 0);
  // The second run writes only group 0 names. 1C.WP from the first run fits the White Pages name
  // pattern but is not among the new files, so it is removed.
  EXPECT_FALSE(std::filesystem::exists(WpDir() + "/1C.WP"));
  EXPECT_TRUE(std::filesystem::exists(WpDir() + "/0C.WP"));
  EXPECT_TRUE(std::filesystem::exists(WpDir() + "/0Z.WP"));
  EXPECT_EQ(Lookup(WpDir(), "S", "N1ABC", ""), "Home BBS = N1BBS.#TEST.USA.NOAM");
}

// Run as root, the command reads a root-only wp.sys and writes the files as the
// account that owns the directory they go to; a directory no one account holds is
// refused with nothing written. Each run in a child process, which may become that
// account for good.
TEST_F(WpFromFbbCommandTest, AsRootItWritesAsTheOwnerOfTheDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kScratch = 65534;  // nobody
  const std::string wp_sys = WriteWpSys(FromHex(kXfbbdRecordHex));
  ASSERT_EQ(::chmod(wp_sys.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(test_.dir.path().c_str(), 0755), 0);
  struct Case {
    const char* name;
    mode_t mode;
    int status;
    uid_t owner;  // of 1C.WP
  };
  const Case cases[] = {{"owned", 0755, 0, kScratch}, {"group_writable", 0775, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(WpDir());
    ASSERT_EQ(::mkdir(WpDir().c_str(), c.mode), 0);
    ASSERT_EQ(::chmod(WpDir().c_str(), c.mode), 0);
    ASSERT_EQ(::chown(WpDir().c_str(), kScratch, kScratch), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::FILE* devnull = std::freopen("/dev/null", "w", stderr);
      const int rc = Run({wp_sys, "--to", WpDir()});
      std::fflush(stdout);
      ::_exit(devnull == nullptr ? 99 : rc);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    struct stat st;
    const bool made = ::lstat((WpDir() + "/1C.WP").c_str(), &st) == 0;
    EXPECT_EQ(made, c.status == 0);
    if (made) {
      EXPECT_EQ(st.st_uid, c.owner);
    }
  }
}

// The lookup reads a White Pages file of 32 KiB and more like any other: a large
// group keeps all its entries, the least recently seen one included.
TEST_F(WpFromFbbCommandTest, AGroupFileOver32KiBKeepsEveryEntry) {
  std::string image;
  for (int i = 0; i < 500; ++i) {
    WpRecord r;
    r.callsign = "N" + std::to_string(100 + i) + "AB";  // all in group 1, file 1B.WP
    r.name = "Name";
    r.active_home_bbs = "N" + std::to_string(i) + "BBS.#TEST.USA.NOAM";
    r.active_qth = "Some Town";
    r.active_date = k2026Dec01 + i;
    image += EncodeWpRecord(r);
  }
  std::string wp_sys = WriteWpSys(image);
  ASSERT_EQ(Run({wp_sys, "--to", WpDir()}), 0);
  // Each line is about 80 bytes, so 500 of them come to roughly 40,000 bytes, past the 32768 mark
  // and far below the 64 MiB limit.
  EXPECT_GT(std::filesystem::file_size(WpDir() + "/1B.WP"), 32768u);
  // The first and last entries by callsign are also the oldest and the newest, so a cut at either
  // end would show here.
  EXPECT_EQ(Lookup(WpDir(), "", "N100AB", ""), "Home BBS = N0BBS.#TEST.USA.NOAM");
  EXPECT_EQ(Lookup(WpDir(), "", "N599AB", ""), "Home BBS = N499BBS.#TEST.USA.NOAM");
}

TEST_F(WpFromFbbCommandTest, BadInputChangesNothing) {
  std::string wp_sys = WriteWpSys(FromHex(kXfbbdRecordHex));
  ASSERT_EQ(Run({wp_sys, "--to", WpDir()}), 0);
  std::string before = test_.dir.Read("wp/1C.WP");
  // Written after the good run, so only the failing runs below could remove it.
  test_.dir.Write("wp/README", "kept");
  // Seven extra bytes make 209, not a multiple of 202, and the run ends before the target
  // directory is opened.
  WriteWpSys(FromHex(kXfbbdRecordHex) + "partial");
  EXPECT_EQ(Run({wp_sys, "--to", WpDir()}), 1);
  EXPECT_EQ(test_.dir.Read("wp/1C.WP"), before);
  EXPECT_EQ(Run({test_.dir.File("missing.sys"), "--to", WpDir()}), 1);
  // Decoding accepts an empty image; the command itself refuses it, so the existing files are not
  // removed as stale.
  WriteWpSys("");
  EXPECT_EQ(Run({wp_sys, "--to", WpDir()}), 1);
  EXPECT_EQ(Run({wp_sys}), 106);  // CLI11: required --to missing
  EXPECT_EQ(Run({wp_sys, "--to", WpDir(), "--record-size", "200"}), 105);
  EXPECT_EQ(test_.dir.Read("wp/1C.WP"), before);
  EXPECT_EQ(test_.dir.Read("wp/README"), "kept");
}

// Root runs the command on a directory that the BBS's user may own: a link put in
// place of DIR or of a file in it never leads a write or a removal elsewhere.
TEST_F(WpFromFbbCommandTest, NeverWritesOrRemovesThroughALink) {
  std::string wp_sys = WriteWpSys(FromHex(kXfbbdRecordHex));
  // The run writes the name 1C.WP and would remove 2Z.WP as stale, so a write or a removal that
  // followed a link would show.
  const std::string outside = test_.dir.File("outside");
  std::filesystem::create_directories(outside);
  test_.dir.Write("outside/1C.WP", "outside 1C");
  test_.dir.Write("outside/2Z.WP", "outside 2Z");
  // The count of 2 also catches a temporary file left behind, which the content checks would miss.
  auto outside_untouched = [&] {
    EXPECT_EQ(test_.dir.Read("outside/1C.WP"), "outside 1C");
    EXPECT_EQ(test_.dir.Read("outside/2Z.WP"), "outside 2Z");
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(outside)) n += !e.path().empty();
    EXPECT_EQ(n, 2u);
  };
  // DIR itself a link, with and without a trailing slash.
  ASSERT_EQ(symlink(outside.c_str(), WpDir().c_str()), 0);
  EXPECT_EQ(Run({wp_sys, "--to", WpDir()}), 1);
  // With the slash in place the system would resolve the link; OpenWpDir strips it first, so the
  // link itself is seen and refused.
  EXPECT_EQ(Run({wp_sys, "--to", WpDir() + "/"}), 1);
  outside_untouched();

  // Links in a real DIR: one at a file the run writes, one at a stale file it removes.
  ASSERT_TRUE(std::filesystem::remove(WpDir()));
  std::filesystem::create_directories(WpDir());
  // The new 1C.WP is renamed over this link, which replaces the link and leaves its target alone.
  ASSERT_EQ(symlink((outside + "/1C.WP").c_str(), (WpDir() + "/1C.WP").c_str()), 0);
  // N1ABC needs only 1C.WP, so this name is stale, and unlinking it removes the link itself.
  ASSERT_EQ(symlink((outside + "/2Z.WP").c_str(), (WpDir() + "/2Z.WP").c_str()), 0);
  EXPECT_EQ(Run({wp_sys, "--to", WpDir()}), 0);
  outside_untouched();
  struct stat st;
  // lstat looks at the entry itself, so a surviving link would show as a link and not as a regular
  // file.
  ASSERT_EQ(lstat((WpDir() + "/1C.WP").c_str(), &st), 0);
  // Compares the whole mode: the command sets 0644 with fchmod after creating the file, so the
  // umask of the test run has no effect.
  EXPECT_EQ(st.st_mode, S_IFREG | 0644);
  EXPECT_NE(test_.dir.Read("wp/1C.WP").find("C~N1ABC "), std::string::npos);
  EXPECT_NE(lstat((WpDir() + "/2Z.WP").c_str(), &st), 0);  // the stale link went
}

}  // namespace
}  // namespace calldesk::fbb
