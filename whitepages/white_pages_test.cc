/*
 * Runs the White Pages lookup against real files in a test directory and compares both the text it
 * returns and the file name it records. A test typically sets the path or layout, writes a .WP
 * file, and calls the fixture's helper, which passes an empty result through the lookup. Two
 * value-driven suites cover the choice of file name and the search within a file; the single tests
 * cover field values, failures and files that change during a run. Three outcomes must stay
 * distinct: found text, the no-data line, and an empty string for a result left untouched.
 */
#include "whitepages/white_pages.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/text.h"
#include "tests/test_support.h"

namespace calldesk {
namespace {

using std::string_literals::operator""s;
using testing::CrLf;

// Repeats the text of white_pages.cc, where the constant is local to that file; a change of
// wording has to be made in both.
constexpr char kNoData[] = "Home BBS = No Wpage data on file";

class WhitePagesTest : public ::testing::Test {
 protected:
  WhitePagesTest() {
    // With an empty path the recorded name is just the file name, such as "5L.WP", and it resolves
    // inside the test directory.
    test_.run.settings.wp_path = "";
    test_.run.settings.white_pages_on = true;
    // A marker no lookup would produce: if it is still there afterwards, the lookup returned
    // before it built a name.
    test_.run.last_file_name = "before";
  }

  // Since `result` starts empty, "" means that the lookup never assigned it. The default mode is
  // not "NO", so it asks for the home-BBS line alone.
  std::string Lookup(const std::string& callsign, const std::string& mode = "") {
    std::string result;
    WhitePagesLookup(test_.run, callsign, result, mode);
    return result;
  }

  testing::TestRun test_;
};

struct NameCase {
  std::string callsign;
  std::string file;  // "" when the callsign gets no lookup
};

class WhitePagesFileNameTest : public WhitePagesTest,
                               public ::testing::WithParamInterface<NameCase> {};

// The file name is recorded before the open; a callsign without a group, or with a
// last character that cannot end a file name, is not looked up at all.
TEST_P(WhitePagesFileNameTest, GroupDigitFromTheNextToLastCharacter) {
  std::string result = Lookup(GetParam().callsign);
  if (GetParam().file.empty()) {
    EXPECT_EQ(test_.run.last_file_name, "before");
    EXPECT_EQ(result, "");
  } else {
    EXPECT_EQ(test_.run.last_file_name, GetParam().file);
    EXPECT_EQ(result, kNoData);  // no such file in the directory
  }
}

// Pairs such as K1AZ and K1BZ sit on the edges of the group ranges. Group 9 runs from 'X' to 'z'
// in character order, so it takes in '[', '`' and all lower-case letters: "n0call" gives 9l.WP.
// '@' and '{' lie just outside the ranges. A lone "A" serves as both group and last letter. The
// NUL case needs the s suffix, or the string would end before its NUL.
INSTANTIATE_TEST_SUITE_P(
    Characters, WhitePagesFileNameTest,
    ::testing::Values(
        NameCase{"N0CALL", "5L.WP"}, NameCase{"W10", "00.WP"}, NameCase{"W19", "09.WP"},
        NameCase{"K1AZ", "1Z.WP"}, NameCase{"K1BZ", "1Z.WP"}, NameCase{"K1CZ", "2Z.WP"},
        NameCase{"K1EZ", "2Z.WP"}, NameCase{"K1FZ", "3Z.WP"}, NameCase{"K1HZ", "3Z.WP"},
        NameCase{"K1IZ", "4Z.WP"}, NameCase{"K1KZ", "4Z.WP"}, NameCase{"K1LZ", "5Z.WP"},
        NameCase{"K1NZ", "5Z.WP"}, NameCase{"K1OZ", "6Z.WP"}, NameCase{"K1QZ", "6Z.WP"},
        NameCase{"K1RZ", "7Z.WP"}, NameCase{"K1TZ", "7Z.WP"}, NameCase{"K1UZ", "8Z.WP"},
        NameCase{"K1WZ", "8Z.WP"}, NameCase{"K1XZ", "9Z.WP"}, NameCase{"K1ZZ", "9Z.WP"},
        NameCase{"K1[Z", "9Z.WP"}, NameCase{"K1`Z", "9Z.WP"}, NameCase{"n0call", "9l.WP"},
        NameCase{"K1zZ", "9Z.WP"}, NameCase{"A", "1A.WP"},
        NameCase{"N0CALL ", "5.WP"},  // trailing blank: group from L, no last letter
        NameCase{"K1@Z", ""}, NameCase{"K1{Z", ""}, NameCase{"K1-Z", ""},
        NameCase{"N0CALL/M", ""}, NameCase{"K1\xC4Z", ""}, NameCase{"", ""},
        NameCase{"   ", ""},
        // Last characters that would take the name out of the directory.
        NameCase{"N0CAL/", ""}, NameCase{"N0CAL\\", ""}, NameCase{"N0CAL\x01", ""},
        NameCase{"N0CAL\x7F", ""}, NameCase{"N0CAL\0"s, ""}));

TEST_F(WhitePagesTest, LayoutSPutsEveryGroupInZero) {
  test_.run.settings.wp_layout = "S";
  test_.run.settings.wp_path = "C:\\BBS\\WP\\";
  Lookup("N0CALL");
  EXPECT_EQ(test_.run.last_file_name, "C:\\BBS\\WP\\0L.WP");
  test_.run.last_file_name = "before";
  // The group is checked before layout S replaces it, so a callsign without one is still turned
  // away.
  EXPECT_EQ(Lookup("N0CALL/M"), "");
  EXPECT_EQ(test_.run.last_file_name, "before");
}

// The location is read to the end of its line, which keeps its blanks, and its trailing CR is
// trimmed. The neighbouring entries show that values come from the matching line.
TEST_F(WhitePagesTest, FullBlockForModeNo) {
  test_.dir.Write("5L.WP",
                  "C~W1AW N~HIRAM Q~W1AW\n"
                  "C~N0CALL N~JOHN Q~N0BBS.NH.USA Z~03060 O~940101 E~950101 "
                  "L~NEW YORK CITY\r\n"
                  "C~K1ABC N~X\n");
  EXPECT_EQ(Lookup("N0CALL", "NO"),
            CrLf({"Information found in Wpages is:", "Call     = N0CALL", "Name     = JOHN",
                  "Home BBS = N0BBS.NH.USA", "Zipcode  = 03060", "Location = NEW YORK CITY",
                  "Last on  = 940101", "Expires  = 950101"}));
  EXPECT_EQ(Lookup("N0CALL"), "Home BBS = N0BBS.NH.USA");
}

TEST_F(WhitePagesTest, MissingFieldsGiveEmptyValues) {
  // The tab is not a blank, so it is read as part of the name and then trimmed off.
  test_.dir.Write("5L.WP", "C~N0CALL N~JOHN\t\n");
  EXPECT_EQ(Lookup("N0CALL", "NO"),
            CrLf({"Information found in Wpages is:", "Call     = N0CALL", "Name     = JOHN",
                  "Home BBS = ", "Zipcode  = ", "Location = ", "Last on  = ",
                  "Expires  = "}));
}

// Q~ stands last here, so its value runs up to the CR; unlike the name or zipcode it is not
// trimmed.
TEST_F(WhitePagesTest, HomeBbsKeepsTheCarriageReturnOfItsLine) {
  test_.dir.Write("5L.WP", "C~N0CALL N~JOHN Q~N0BBS\r\n");
  EXPECT_EQ(Lookup("N0CALL"), "Home BBS = N0BBS\r");
}

struct ContentCase {
  // Becomes the last part of the test's name, so it must be unique and free of blanks and
  // punctuation.
  const char* name;
  std::string content;
  std::string callsign;
  std::string home_bbs_result;  // mode "": what the lookup gives
};

class WhitePagesContentTest : public WhitePagesTest,
                              public ::testing::WithParamInterface<ContentCase> {};

TEST_P(WhitePagesContentTest, FindsTheEntryOrSaysSo) {
  // For the one-letter callsign X, the same letter gives group 9 and the last letter.
  const std::string file = GetParam().callsign == "X" ? "9X.WP" : "5L.WP";
  test_.dir.Write(file, GetParam().content);
  EXPECT_EQ(Lookup(GetParam().callsign), GetParam().home_bbs_result);
  // The lookup only reads.
  EXPECT_EQ(test_.dir.Read(file), GetParam().content);
}

// Content under four bytes is not searched. "C~X " just reaches that length and matches, but has
// no Q~, hence the empty home BBS. A callsign followed directly by CR does not match, as the
// search wants a blank after it.
INSTANTIATE_TEST_SUITE_P(
    Files, WhitePagesContentTest,
    ::testing::Values(
        ContentCase{"Empty", "", "N0CALL", kNoData},
        ContentCase{"ThreeBytes", "C~X", "X", kNoData},
        ContentCase{"FourBytesAreSearched", "C~X ", "X", "Home BBS = "},
        ContentCase{"NoEntry", "C~W1AW Q~W1AW\n", "N0CALL", kNoData},
        ContentCase{"CallsignAloneOnItsLine", "C~N0CALL\r\nC~W1AW Q~W1AW\n", "N0CALL",
                    kNoData},
        ContentCase{"ShorterCallDoesNotMatch", "C~N0CALL Q~N0BBS\n", "N0CAL", kNoData},
        ContentCase{"SearchIsCaseSensitive", "C~N0CALL Q~N0BBS\n", "n0call", kNoData},
        ContentCase{"LastLineWithoutLineFeed", "C~W1AW Q~W1AW\nC~N0CALL Q~N0BBS", "N0CALL",
                    "Home BBS = N0BBS"},
        ContentCase{"OnlyEntryWithoutLineFeed", "C~N0CALL Q~N0BBS", "N0CALL",
                    "Home BBS = N0BBS"},
        ContentCase{"LargeFile",
                    std::string(40000, 'x') + "\nC~N0CALL Q~N0BBS\n" + std::string(9000, 'y'),
                    "N0CALL", "Home BBS = N0BBS"}),
    [](const ::testing::TestParamInfo<ContentCase>& info) { return info.param.name; });

TEST_F(WhitePagesTest, MissingFileIsNotCreated) {
  EXPECT_EQ(Lookup("N0CALL", "NO"), kNoData);
  EXPECT_TRUE(std::filesystem::is_empty(test_.dir.path()));
}

TEST_F(WhitePagesTest, ShortFileIsKept) {
  test_.dir.Write("5L.WP", "ab\n");
  EXPECT_EQ(Lookup("N0CALL", "NO"), kNoData);
  EXPECT_EQ(test_.dir.Read("5L.WP"), "ab\n");
}

TEST_F(WhitePagesTest, DosPathAndNamesInAnyCase) {
  test_.run.settings.wp_path = "Bbs\\WP\\";
  test_.dir.Write("bbs/wp/5l.wp", "C~N0CALL Q~N0BBS\n");
  EXPECT_EQ(Lookup("N0CALL"), "Home BBS = N0BBS");
}

TEST_F(WhitePagesTest, MissingDirectoryGivesNoText) {
  // The path ends in a backslash because the lookup appends the file name without adding a
  // separator.
  test_.run.settings.wp_path = "NOSUCH\\";
  EXPECT_EQ(Lookup("N0CALL", "NO"), "");
  EXPECT_EQ(test_.run.last_file_name, "NOSUCH\\5L.WP");
}

TEST_F(WhitePagesTest, HugeFileGivesNoText) {
  test_.dir.Write("5L.WP", "C~N0CALL Q~N0BBS\n");
  // One byte over the limit of 67108864; the length is checked before any reading, so the valid
  // entry at the front is not found.
  std::filesystem::resize_file(test_.dir.File("5L.WP"), (uint64_t{64} << 20) + 1);
  EXPECT_EQ(Lookup("N0CALL"), "");
}

// Files with these literal names and matching entries exist, so the empty result shows that the
// lookup stops before opening them.
TEST_F(WhitePagesTest, WildcardLastCharacterGivesNoText) {
  test_.dir.Write("5?.WP", "C~N0CAL? Q~N0BBS\n");
  test_.dir.Write("5*.WP", "C~N0CAL* Q~N0BBS\n");
  EXPECT_EQ(Lookup("N0CAL?"), "");
  EXPECT_EQ(Lookup("N0CAL*"), "");
}

// The file layer remembers a directory or file only when it was left alone for a
// moment before: lets the files of a test settle (no timing is measured).
void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(80)); }

// The many lookups of a run read the White Pages files once, yet every change the
// BBS makes shows: a changed or removed file at once, a new file from the next run.
TEST_F(WhitePagesTest, ChangesOfTheBbsShow) {
  test_.run.settings.wp_path = "WP\\";
  test_.dir.Write("wp/5l.wp", "C~N0CALL Q~AAAAA\n");
  Settle();
  EXPECT_EQ(Lookup("N0CALL"), "Home BBS = AAAAA");
  EXPECT_EQ(Lookup("K1ABC"), kNoData);  // 1C.WP: no such file
  // The equal length means that a comparison of file sizes alone would miss this change.
  test_.dir.Write("wp/5l.wp", "C~N0CALL Q~BBBBB\n");  // as long as before
  EXPECT_EQ(Lookup("N0CALL"), "Home BBS = BBBBB");
  test_.dir.Write("wp/1c.wp", "C~K1ABC Q~K1BBS\n");
  EXPECT_EQ(Lookup("K1ABC"), kNoData);  // added during the run
  std::filesystem::remove(test_.dir.File("wp/5l.wp"));
  EXPECT_EQ(Lookup("N0CALL"), kNoData);
  // Starts the next run in the file layer, from which the added 1C.WP counts.
  test_.fs.BeginRun();
  EXPECT_EQ(Lookup("K1ABC"), "Home BBS = K1BBS");
  EXPECT_EQ(Lookup("N0CALL"), kNoData);
}

TEST_F(WhitePagesTest, UnreadableFileGivesNoText) {
  test_.dir.Write("5L.WP", "C~N0CALL Q~N0BBS\n");
  std::filesystem::permissions(test_.dir.File("5L.WP"), std::filesystem::perms::none);
  // Permission bits do not stop root, so the read would succeed and the expectation below would
  // fail.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  EXPECT_EQ(Lookup("N0CALL"), "");
}

}  // namespace
}  // namespace calldesk
