/*
 * Runs InformationBranch against real files in a scratch directory and compares the text, status
 * and counters it leaves behind. The fixture owns one run and the two output strings, and its
 * helper presets both outputs before a call, so a value the branch leaves alone can be told from
 * one it sets. Tests write the information and trailer files, set the split size or trailer text,
 * call the helper and then look at the outputs, the run's message counters or the files. Expected
 * part breaks come from a block builder that spells out the continuation text independently of the
 * production code.
 */
#include "replies/information.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/test_support.h"

namespace calldesk {
namespace {

using ::testing::HasSubstr;

// The database edition text as the session leaves it: the whole function 3 answer.
const std::string kEdition = std::string(4, '\0') + "Dec 2026 " + std::string(87, ' ');

// Number puts a blank before a positive number, hence "# 2" here although the production strings
// end in "#".
std::string Block(int n) {
  return "\r\nContinued in Split # " + std::to_string(n) +
         "\r\n/EX\r\nSP N0CALL < CALLQS\r\nMsgcut # " + std::to_string(n) +
         " > Information\r\nContinued from Split # " + std::to_string(n - 1) + "\r\n\r\n";
}

class InformationTest : public ::testing::Test {
 protected:
  InformationResult Branch() {
    status = "OK";
    // A successful call must clear this, since the branch builds its text by appending.
    text = "stale";
    return InformationBranch(t.run, text, status, kEdition);
  }

  testing::TestRun t;
  std::string text;
  std::string status;
};

TEST_F(InformationTest, SplitsWhereTrailerRoomRunsOut) {
  // Split size 1000, empty trailer file, 60-character trailer text, twenty lines of
  // 60: lines 1-14 fill part 1 (60 + 80 + 14 * 60 = 980), line 15 passes it (1040)
  // and begins part 2, whose count restarts at 0.
  t.dir.Write("CALLDESK.TRL", "");
  t.run.trailer_text = std::string(60, 'B');
  t.run.msg.split_size = 1000;
  std::vector<std::string> lines;
  // 58 letters, one digit and a full stop make 60 characters; the line end is not part of the
  // count.
  for (int i = 1; i <= 20; ++i)
    lines.push_back(std::string(58, 'a' + i % 26) + std::to_string(i % 10) + ".");
  t.dir.Write("CALLDESK.REP", testing::CrLf(lines));

  ASSERT_EQ(Branch(), InformationResult::kText);
  std::string expected;
  for (int i = 0; i < 20; ++i) {
    if (i == 14) expected += Block(2);
    expected += lines[i] + "\r\n";
  }
  EXPECT_EQ(text, expected);
  EXPECT_EQ(t.run.msg.part_number, 2);
  EXPECT_EQ(t.run.msg.part_byte_count, 5 * 60);
  EXPECT_EQ(status, "OK");
  EXPECT_EQ(t.dir.Read("CALLQS.OUT"), "");  // the caller writes the text
}

// The comparison is strict: 80 + 100 + 220 = 400 still fits, while 221 gives 401 and splits,
// however the allowance is shared between file and text.
TEST_F(InformationTest, TrailerFileAndTrailerTextAreAllowedFor) {
  // One 100-byte line: 80 + 100 + allowance against split size 400.
  struct Case {
    size_t trailer_file;
    size_t trailer_text;
    bool splits;
  } cases[] = {
      {0, 220, false}, {0, 221, true}, {200, 20, false}, {201, 20, true}, {220, 0, false},
  };
  t.run.msg.split_size = 400;
  t.dir.Write("CALLDESK.REP", std::string(100, 'x') + "\r\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::CrLf({std::to_string(c.trailer_file), std::to_string(c.trailer_text)}));
    t.dir.Write("CALLDESK.TRL", std::string(c.trailer_file, 't'));
    t.run.trailer_text = std::string(c.trailer_text, 'b');
    // The branch raises the part number but never resets it; without this a later splitting case
    // would produce Block(3).
    t.run.msg.part_number = 1;
    ASSERT_EQ(Branch(), InformationResult::kText);
    EXPECT_EQ(text, (c.splits ? Block(2) : "") + std::string(100, 'x') + "\r\n");
  }
}

// The first line already exceeds zero through the head allowance; after the reset to 0, the three
// bytes of "two" are enough to exceed it again.
TEST_F(InformationTest, SplitSizeZeroStartsAPartForEveryLine) {
  t.run.msg.split_size = 0;
  t.dir.Write("CALLDESK.REP", "one\r\ntwo\r\n");
  ASSERT_EQ(Branch(), InformationResult::kText);
  EXPECT_EQ(text, Block(2) + "one\r\n" + Block(3) + "two\r\n");
}

// A line feed ends a line with or without a carriage return, a lone carriage return stays inside
// it, and the last line gains the CR LF it lacked.
TEST_F(InformationTest, LinesAreCopiedUnchanged) {
  t.dir.Write("CALLDESK.REP", "  indented  \r\nlf only\nbare\rcr\r\n\r\nlast without end");
  ASSERT_EQ(Branch(), InformationResult::kText);
  EXPECT_EQ(text, "  indented  \r\nlf only\r\nbare\rcr\r\n\r\nlast without end\r\n");
}

TEST_F(InformationTest, EmptyFileGivesEmptyText) {
  t.dir.Write("CALLDESK.REP", "");
  ASSERT_EQ(Branch(), InformationResult::kText);
  EXPECT_EQ(text, "");
  // With no line read, just the head allowance is left in the count.
  EXPECT_EQ(t.run.msg.part_byte_count, 80);
}

TEST_F(InformationTest, MissingTrailerFileIsCreatedEmpty) {
  t.dir.Write("CALLDESK.REP", "x\r\n");
  ASSERT_FALSE(t.dir.Exists("CALLDESK.TRL"));
  Branch();
  ASSERT_TRUE(t.dir.Exists("CALLDESK.TRL"));
  EXPECT_EQ(t.dir.Read("CALLDESK.TRL"), "");
}

// The edition's nine characters end in a blank, which gives the two blanks before "SAM".
TEST_F(InformationTest, MissingFileIsAnsweredWithFileNotAvailable) {
  t.dir.Write("CALLQS.OUT", "SP N0CALL < CALLQS\r\n");
  EXPECT_EQ(Branch(), InformationResult::kMissing);
  EXPECT_EQ(status, "File not found ");
  EXPECT_EQ(t.dir.Read("CALLQS.OUT"),
            "SP N0CALL < CALLQS\r\n"
            "File not available\r\n"
            "The Information file has not been provided by the sysop at this time\r\n"
            "Information source will be the Dec 2026  SAM CallSign database\r\n"
            "\r\n");
}

// The information text of another account, in a data directory it may write, is not
// the sysop's: the request is answered as if there were none.
TEST_F(InformationTest, AnotherAccountsFileInASharedDirectoryIsNotTheSysops) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another account";
  t.run.settings.data_path = t.dir.path() + "/data/";
  t.dir.Write("data/CALLDESK.REP", "planted\r\n");
  // Group write permission is what makes this a directory that others may write.
  ASSERT_EQ(chmod(t.dir.File("data").c_str(), 01770), 0);
  ASSERT_EQ(chown(t.dir.File("data/CALLDESK.REP").c_str(), 65534, 65534), 0);
  t.dir.Write("CALLQS.OUT", "");
  EXPECT_EQ(Branch(), InformationResult::kMissing);
  EXPECT_EQ(status, "File not found ");
  // With the directory mode unchanged, giving the file back to root is enough for it to be read,
  // so the owner decides.
  ASSERT_EQ(chown(t.dir.File("data/CALLDESK.REP").c_str(), 0, 0), 0);
  EXPECT_EQ(Branch(), InformationResult::kText);
  EXPECT_EQ(text, "planted\r\n");
}

TEST_F(InformationTest, FilesComeFromTheDataPath) {
  t.run.settings.data_path = t.dir.path() + "/data/";
  t.dir.Write("CALLDESK.REP", "wrong place\r\n");
  t.dir.Write("data/CALLDESK.REP", "right place\r\n");
  ASSERT_EQ(Branch(), InformationResult::kText);
  EXPECT_EQ(text, "right place\r\n");
  EXPECT_TRUE(t.dir.Exists("data/CALLDESK.TRL"));
  // The information file is named after the trailer file, and a successful call appends nothing to
  // the reply that would replace the name.
  EXPECT_EQ(t.run.last_file_name, t.dir.path() + "/data/CALLDESK.REP");
}

}  // namespace
}  // namespace calldesk
