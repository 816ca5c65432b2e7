/*
 * Checks how the two configuration files become settings and split sizes. The line tests pass text
 * straight to ApplyConfigLine and MsgcutLineMatch, so parsing rules show up without a file; the
 * file tests write into a TestRun's directory, call ReadConfiguration or ChooseSplitSize on its
 * run, and look at what changed in the run. Table tests build a fresh Settings or TestRun for each
 * row, so rows do not affect one another.
 */
#include "common/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "tests/test_support.h"

namespace calldesk {
namespace {

using calldesk::testing::CrLf;
using calldesk::testing::TestRun;

// Lower-case input is expected back in upper case, Linux paths included. The row " /var/bbs/"
// shows that the leading blank goes before the path is judged to be absolute.
TEST(ApplyConfigLineTest, TextSettings) {
  struct Case {
    int line;
    std::string text;
    std::string want;
  } cases[] = {
      {1, "  n0bbsx  ", "N0BBSX"},
      {2, "callqs", "CALLQS"},
      {3, "c:\\bbs\\data\\", "C:\\BBS\\DATA\\"},
      {3, "BBS\\DATA\\", ""},  // no drive: emptied
      {3, "   ", ""},
      {3, "/var/bbs/data/", "/VAR/BBS/DATA/"},  // an absolute Linux path is kept
      {3, " /var/bbs/", "/VAR/BBS/"},
      {3, "var/bbs/", ""},
      {4, "no", "NO"},
      {4, "c:\\fbb\\wp\\", "C:\\FBB\\WP\\"},
  };
  for (const Case& c : cases) {
    Settings s;
    ApplyConfigLine(s, c.line, c.text);
    const std::string& got = c.line == 1   ? s.host_bbs
                             : c.line == 2 ? s.reply_sender
                             : c.line == 3 ? s.data_path
                                           : s.wp_path;
    EXPECT_EQ(got, c.want) << c.line << ": " << c.text;
  }
}

// The expected values fit dropping the leading blanks and then keeping the last character: "  m"
// gives "M" and blanks alone give nothing, but "S " gives a blank because trailing blanks count.
TEST(ApplyConfigLineTest, WhitePagesLayoutKeepsTheLastCharacter) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {{"s", "S"}, {"SINGLE", "E"}, {"S ", " "}, {"   ", ""}, {"  m", "M"}, {"", ""}};
  for (const Case& c : cases) {
    Settings s;
    ApplyConfigLine(s, 5, c.text);
    EXPECT_EQ(s.wp_layout, c.want) << "'" << c.text << "'";
  }
}

TEST(ApplyConfigLineTest, Numbers) {
  struct Case {
    int line;
    std::string text;
    double want;
  } cases[] = {
      {6, "100", 500},         {6, "0", 0},         {6, "-5", -5},   {6, "2500", 2500},
      {6, "1200 bytes", 1200}, {6, "499.5", 500},   {6, "500", 500}, {6, "abc", 0},
      {6, "  0.5", 500},       {7, "3000", 3000},   {7, "100", 100}, {7, "0", 0},
      {7, "-1", -1},           {7, "1.5e3x", 1500},
  };
  for (const Case& c : cases) {
    Settings s;
    ApplyConfigLine(s, c.line, c.text);
    EXPECT_EQ(c.line == 6 ? s.find_size_limit : s.default_split_size, c.want)
        << c.line << ": " << c.text;
  }
}

// An empty line is passed over, but a line of blanks takes up a position, here that of the third
// value. The file is written under a lower-case name and still has to be found as CALLDESK.CFG.
TEST(ReadConfigurationTest, ReadsSevenValuesSkippingEmptyLines) {
  TestRun t;
  t.dir.Write("calldesk.cfg", CrLf({"", "n0bbsx", "", "callqs", "", "   ", "", "no", "s", "", "100",
                                    "3000", "ignored", ""}));
  // Clears whatever TestRun put into the settings, so the values checked below can only come from
  // the file.
  t.run.settings = Settings{};
  ASSERT_TRUE(ReadConfiguration(t.run));
  const Settings& s = t.run.settings;
  EXPECT_EQ(s.host_bbs, "N0BBSX");
  EXPECT_EQ(s.reply_sender, "CALLQS");
  EXPECT_EQ(s.data_path, "");  // the line of blanks is the value
  EXPECT_EQ(s.wp_path, "NO");
  EXPECT_EQ(s.wp_layout, "S");
  EXPECT_EQ(s.find_size_limit, 500);
  EXPECT_EQ(s.default_split_size, 3000);
  EXPECT_EQ(t.run.last_file_name, "CALLDESK.CFG");
  // `s` refers to the run's own settings, so the check after this call sees the newly derived
  // switch.
  DeriveWhitePagesSwitch(t.run);
  EXPECT_FALSE(s.white_pages_on);
}

// The rows are no file, an empty file, six values, and one value followed by empty lines, which do
// not count towards the seven. The last file name must be set even though reading fails.
TEST(ReadConfigurationTest, MissingOrShortFileFails) {
  for (const std::string& content :
       {std::string("<none>"), std::string(), CrLf({"N0BBSX", "CALLQS", " ", "NO", "S", "2000"}),
        CrLf({"N0BBSX", "", "", "", "", "", "", ""})}) {
    TestRun t;
    if (content != "<none>") t.dir.Write("CALLDESK.CFG", content);
    EXPECT_FALSE(ReadConfiguration(t.run)) << content;
    EXPECT_EQ(t.run.last_file_name, "CALLDESK.CFG");
  }
}

TEST(ReadConfigurationTest, SeventhValueWithoutLineEndCounts) {
  TestRun t;
  t.dir.Write("CALLDESK.CFG", "A\r\nB\r\n \r\nNO\r\nS\r\n0\r\n1800");
  ASSERT_TRUE(ReadConfiguration(t.run));
  EXPECT_EQ(t.run.settings.default_split_size, 1800);
}

// The comparison is exact: a trailing blank, as in "NO ", or an empty path leaves the switch on.
TEST(DeriveWhitePagesSwitchTest, OffOnlyForExactlyNo) {
  for (auto [path, on] : {std::pair{"NO", false}, {"NO ", true}, {"", true}, {"C:\\WP\\", true}}) {
    TestRun t;
    t.run.settings.wp_path = path;
    DeriveWhitePagesSwitch(t.run);
    EXPECT_EQ(t.run.settings.white_pages_on, on) << path;
  }
}

// A result of 0 differs from no result: 0 means the line matched but gave no number, and such a
// match still ends the search in ChooseSplitSize. In the tab row no blank splits the line, so the
// pattern is empty and the whole line is read as the number; it starts with a letter and gives 0.
TEST(MsgcutLineMatchTest, Patterns) {
  const std::string local = "N0CALL@N0BBSX";
  const std::string full = "N0CALL@N0BBSX.#NH.USA.NA";
  struct Case {
    std::string line;
    std::string sender;
    std::optional<double> want;
  } cases[] = {
      {"LOCAL 1500", local, 1500},
      {"LOCAL 1500", "N0CALL", 1500},
      {"LOCAL 1500", full, std::nullopt},
      {"local 1500", local, 1500},   // the pattern is upper-cased
      {"#NH. 1200", full, 1200},     // ends with ".": anywhere
      {".USA.NA 1000", full, 1000},  // the sender ends with it
      {".USA 1000", full, std::nullopt},
      {"N0BBSX 1800", local, 1800},
      {"N0BBSX 1800", full, std::nullopt},
      {"N0BBSX 1800 for the local node", local, 1800},
      {"2000", full, 2000},  // no blank: empty pattern, whole line
      {"", full, 0},         // empty line: matches, no number
      {" 900", full, 900},   // starts with a blank: empty pattern
      {"; LOCAL 1500", local, std::nullopt},
      {"   ;comment", local, std::nullopt},
      {"N0BBSX\t1800", local, 0},                               // a tab is no blank
      {"#nh. 1200", "N0CALL@N0BBSX.#nh.USA.NA", std::nullopt},  // the sender side is exact
      {"N0BBSX abc", local, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MsgcutLineMatch(c.line, c.sender), c.want) << c.line << " / " << c.sender;
}

struct SplitCase {
  // Becomes the last part of the test's name, so it must be unique within the suite and hold only
  // letters, digits and underscores.
  std::string name;
  std::string msgcut;  // "<none>": no file
  std::string sender;
  double want;
};

class ChooseSplitSizeTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ChooseSplitSizeTest, ChoosesFromMsgcut) {
  TestRun t;
  // No row's MSGCUT.CFG contains 5000, so a result of 5000 proves that the default was used.
  t.run.settings.default_split_size = 5000;
  if (GetParam().msgcut != "<none>") t.dir.Write("msgcut.cfg", GetParam().msgcut);
  t.run.msg.sender = GetParam().sender;
  ChooseSplitSize(t.run);
  EXPECT_EQ(t.run.msg.split_size, GetParam().want);
}

// In EmptyLineFirst and MatchWithoutNumber the first line matches without giving a size, so the
// default applies and the usable second line is not reached. In NumberOnly the first line does not
// match, and the bare 2000 then fits any sender.
INSTANTIATE_TEST_SUITE_P(
    Files, ChooseSplitSizeTest,
    ::testing::Values(SplitCase{"NoFile", "<none>", "N0CALL", 5000},
                      SplitCase{"CommentAndLocalLocal", CrLf({"; split sizes", "LOCAL 1500"}),
                                "N0CALL@N0BBSX", 1500},
                      SplitCase{"CommentAndLocalFull", CrLf({"; split sizes", "LOCAL 1500"}),
                                "N0CALL@N0BBSX.#NH.USA.NA", 5000},
                      SplitCase{"FirstMatchWins", CrLf({".NA 1000", "#NH. 1200"}),
                                "N0CALL@N0BBSX.#NH.USA.NA", 1000},
                      SplitCase{"EmptyLineFirst", CrLf({"", "LOCAL 1500"}), "N0CALL", 5000},
                      SplitCase{"MatchWithoutNumber", CrLf({"LOCAL none", "2000"}), "N0CALL", 5000},
                      SplitCase{"NumberOnly", CrLf({"N9XX 100", "2000"}), "N0CALL", 2000},
                      SplitCase{"LastLineWithoutLineEnd", "; x\r\nLOCAL 700", "N0CALL", 700}),
    [](const auto& info) { return info.param.name; });

TEST(ChooseSplitSizeOtherTest, TwoSendersInARun) {
  TestRun t;
  t.dir.Write("MSGCUT.CFG", CrLf({"LOCAL 1500"}));
  t.run.msg.sender = "N0CALL";
  ChooseSplitSize(t.run);
  EXPECT_EQ(t.run.msg.split_size, 1500);
  EXPECT_EQ(t.run.last_file_name, "MSGCUT.CFG");
  // The second sender matches nothing and must get the default again, not the 1500 left in run.msg
  // by the first.
  t.run.msg.sender = "N1CALL@N1BBS.#MA.USA.NA";
  ChooseSplitSize(t.run);
  EXPECT_EQ(t.run.msg.split_size, 5000);
}

// The file is read for every message (from memory while it is unchanged): an edit,
// even one that keeps its length, counts from the next message on, and so does its
// removal.
TEST(ChooseSplitSizeOtherTest, AnEditCountsFromTheNextMessage) {
  TestRun t;
  t.dir.Write("MSGCUT.CFG", CrLf({"LOCAL 1500"}));
  // Left alone for a moment, as a sysop's file is: the file layer may then keep it.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  t.run.msg.sender = "N0CALL";
  // Each step changes the file, or does nothing, before one message is handled. The second idle
  // step asks again with the file unchanged; the step to 2500 keeps the length, so comparing
  // lengths alone would miss it.
  const std::vector<std::pair<std::function<void()>, double>> steps = {
      {[] {}, 1500},
      {[] {}, 1500},
      {[&] { t.dir.Write("MSGCUT.CFG", CrLf({"LOCAL 2500"})); }, 2500},
      {[&] { std::filesystem::remove(t.dir.File("MSGCUT.CFG")); }, 5000},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    steps[i].first();
    ChooseSplitSize(t.run);
    EXPECT_EQ(t.run.msg.split_size, steps[i].second) << "message " << i;
  }
}

// A directory called msgcut.cfg counts as no file. The last file name is set beforehand so that an
// unwanted change to it would show.
TEST(ChooseSplitSizeOtherTest, LastFileNameOnlyWhenTheFileExists) {
  for (bool as_directory : {false, true}) {
    TestRun t;
    if (as_directory) std::filesystem::create_directory(t.dir.File("msgcut.cfg"));
    t.run.last_file_name = "CALLQS.IN";
    t.run.msg.sender = "N0CALL";
    ChooseSplitSize(t.run);
    EXPECT_EQ(t.run.msg.split_size, 5000);
    EXPECT_EQ(t.run.last_file_name, "CALLQS.IN") << as_directory;
  }
}

// Needs Linux's /proc, where a process's own memory can be opened as a file although reading at
// its start fails.
TEST(ChooseSplitSizeOtherTest, ReadFailureGivesTheDefault) {
  TestRun t;
  // Opens, but every read fails (EIO): not reported, the default applies.
  ASSERT_EQ(symlink("/proc/self/mem", t.dir.File("MSGCUT.CFG").c_str()), 0);
  t.run.msg.sender = "N0CALL";
  ChooseSplitSize(t.run);
  EXPECT_EQ(t.run.msg.split_size, 5000);
}

}  // namespace
}  // namespace calldesk
