#include "replies/reply_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "tests/test_support.h"

namespace calldesk {
namespace {

using testing::CrLf;

class ReplyFileTest : public ::testing::Test {
 protected:
  // Copied before a test runs, so the expected endings do not depend on what FinishReply later
  // does to the run.
  ReplyFileTest() { banner_ = test_.run.banner_line; }

  calldesk::Run& run() { return test_.run; }
  std::string Reply() { return test_.dir.Read("CALLQS.OUT"); }
  // The ending FinishReply appends with an empty trailer file.
  std::string Ending(const std::string& trailer_text) {
    // The first CR LF is the empty line that FinishReply puts between the trailer file's lines and
    // the trailer text; it is there even when the trailer file is empty.
    return "\r\n" + trailer_text + "\r\n/EX\r\n";
  }
  // Runs FinishReply on a fresh reply file; returns what it appended.
  std::string Finish() {
    // Removing the old reply first makes Reply() return this call's output alone; FinishReply's
    // empty append creates the file again.
    std::filesystem::remove(test_.dir.File("CALLQS.OUT"));
    FinishReply(run());
    return Reply();
  }

  testing::TestRun test_;
  std::string banner_;
};

TEST_F(ReplyFileTest, EnvelopeLineNamesSenderAndReplySender) {
  EXPECT_EQ(EnvelopeLine(run()), "SP N0CALL < CALLQS");
  run().msg.sender = "N0CALL@N0BBS";
  EXPECT_EQ(EnvelopeLine(run()), "SP N0CALL@N0BBS < CALLQS");
}

// Number puts a blank before a non-negative number, so "#" + Number(2) reads "# 2", and the second
// marker counts back to "# 1".
TEST_F(ReplyFileTest, ContinuationBlockOfPartTwo) {
  EXPECT_EQ(ContinuationBlock(run(), 2, "Split # 2 > #940315 1423"),
            CrLf({"", "Continued in Split # 2", "/EX", "SP N0CALL < CALLQS",
                  "Split # 2 > #940315 1423", "Continued from Split # 1", ""}));
}

// The last file name is set to something else first, so the final check proves that AppendReply
// records it.
TEST_F(ReplyFileTest, AppendReplyOnlyAppends) {
  test_.dir.Write("CALLQS.OUT", "earlier reply\r\n");
  run().last_file_name = "other";
  AppendReply(run(), "one\r\n");
  AppendReply(run(), "two\r\n");
  EXPECT_EQ(Reply(), "earlier reply\r\none\r\ntwo\r\n");
  EXPECT_EQ(run().last_file_name, "CALLQS.OUT");
}

TEST_F(ReplyFileTest, StandardEndingWithTrailerFileAndRotatingLine) {
  test_.dir.Write("CALLQS.OUT", "SP N0CALL < CALLQS\r\nAccepted > QTH N0CALL\r\n");
  // The second line ends in a bare line feed. FinishReply ends each trailer line anew, so it comes
  // out with CR LF like the others.
  test_.dir.Write("CALLDESK.TRL", "73 de N0BBS\r\nGood DX\n");
  test_.dir.Write("ROTATE.TRL", "2   \r\nLine A\r\nLine B\r\n");
  FinishReply(run());
  EXPECT_EQ(Reply(), CrLf({"SP N0CALL < CALLQS", "Accepted > QTH N0CALL", "73 de N0BBS",
                           "Good DX", "", "Line A", banner_, "/EX"}));
  EXPECT_EQ(run().trailer_text, "Line A\r\n" + banner_);
}

// A data directory that another account may write (the package's, which the
// download job shares): the trailers are read only when root or this account owns
// them, never one that the other account put there in place of a missing one.
TEST_F(ReplyFileTest, TrailersOfAnotherAccountInASharedDirectoryArePassedOver) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the files to another account";
  constexpr uid_t kOther = 65534;
  run().settings.data_path = test_.dir.File("data") + "/";
  struct Case {
    const char* name;
    uid_t owner;
    mode_t dir_mode;
    bool read;
  } cases[] = {
      {"the sysop's, in the shared directory", 0, 01770, true},
      {"this account's, in the shared directory", geteuid(), 01777, true},
      {"another account's, in the shared directory", kOther, 01770, false},
      {"another account's, in a directory only its owner writes", kOther, 0755, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(test_.dir.File("data"));
    test_.dir.Write("data/CALLDESK.TRL", "planted text\r\n");
    test_.dir.Write("data/ROTATE.TRL", "2   \r\nplanted line\r\n");
    for (const char* f : {"data/CALLDESK.TRL", "data/ROTATE.TRL"})
      ASSERT_EQ(chown(test_.dir.File(f).c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chmod(test_.dir.File("data").c_str(), c.dir_mode), 0);
    run().fs().BeginRun();  // each case is a run of its own: the directory's mode is new
    test_.dir.Write("CALLQS.OUT", "SP N0CALL < CALLQS\r\n");
    FinishReply(run());
    EXPECT_EQ(Reply(), c.read ? CrLf({"SP N0CALL < CALLQS", "planted text", "", "planted line",
                                      banner_, "/EX"})
                              : CrLf({"SP N0CALL < CALLQS", "", banner_, "/EX"}));
    // Nothing is written into the other account's files.
    if (!c.read) {
      EXPECT_EQ(test_.dir.Read("data/ROTATE.TRL"), "2   \r\nplanted line\r\n");
    }
  }
}

// Counter 2 means the line right behind the counter line. After Line A the counter becomes " 3",
// padded to the old four characters; after Line C, the last line, it restarts at " 2". Were the
// length to change, the rewrite would run into the lines behind it.
TEST_F(ReplyFileTest, RotatesThroughTheLinesAndRewritesTheCounterInPlace) {
  test_.dir.Write("CALLDESK.TRL", "");
  const std::string lines = "Line A\r\nLine B\r\nLine C\r\n";
  test_.dir.Write("ROTATE.TRL", "2   \r\n" + lines);
  const std::vector<std::string> used = {"Line A", "Line B", "Line C", "Line A",
                                         "Line B", "Line C", "Line A"};
  const std::vector<std::string> counters = {" 3  ", " 4  ", " 2  ", " 3  ",
                                             " 4  ", " 2  ", " 3  "};
  for (size_t i = 0; i < used.size(); ++i) {
    EXPECT_EQ(Finish(), Ending(used[i] + "\r\n" + banner_)) << "reply " << i;
    EXPECT_EQ(test_.dir.Read("ROTATE.TRL"), counters[i] + "\r\n" + lines) << "reply " << i;
  }
}

// One starting content of ROTATE.TRL, with the trailer text it must give and the content it must
// have after a single reply.
struct RotateCase {
  const char* name;
  std::string content;
  std::string trailer_text;  // {banner} stands for the banner line
  std::string content_after;
};

class RotateFileTest : public ReplyFileTest,
                       public ::testing::WithParamInterface<RotateCase> {};

TEST_P(RotateFileTest, ChoosesTheLineAndAdvancesTheCounter) {
  test_.dir.Write("ROTATE.TRL", GetParam().content);
  std::string trailer = GetParam().trailer_text;
  // The 8 is the length of "{banner}". Each case must contain that mark, because replace throws
  // when find returns npos.
  trailer.replace(trailer.find("{banner}"), 8, banner_);
  EXPECT_EQ(Finish(), Ending(trailer));
  EXPECT_EQ(test_.dir.Read("ROTATE.TRL"), GetParam().content_after);
}

// The new counter is the old one plus 1, but 1 plus 1 once the last line was read. So "9" over two
// lines stops at B and becomes " 2", while "1" reads A and also becomes " 2", giving A again next
// time. Text and negative numbers count as 2 and become " 3". A file that ends before any line is
// read leaves the banner alone and the counter untouched.
INSTANTIATE_TEST_SUITE_P(
    Files, RotateFileTest,
    ::testing::Values(
        // No room behind the counter: the counter never moves.
        RotateCase{"CounterWithoutRoom", "2\r\nA\r\nB\r\n", "A\r\n{banner}", "2\r\nA\r\nB\r\n"},
        RotateCase{"CounterBeyondTheLines", "9   \r\nA\r\nB\r\n", "B\r\n{banner}",
                   " 2  \r\nA\r\nB\r\n"},
        RotateCase{"CounterOne", "1   \r\nA\r\nB\r\n", "A\r\n{banner}", " 2  \r\nA\r\nB\r\n"},
        RotateCase{"CounterNotANumber", "x   \r\nA\r\nB\r\nC\r\n", "A\r\n{banner}",
                   " 3  \r\nA\r\nB\r\nC\r\n"},
        RotateCase{"NegativeCounter", "-5  \r\nA\r\nB\r\n", "A\r\n{banner}",
                   " 3  \r\nA\r\nB\r\n"},
        RotateCase{"EmptyLineUsesTheOneBefore", "3   \r\nFIRST\r\n\r\nTHIRD\r\n",
                   "FIRST\r\n{banner}", " 4  \r\nFIRST\r\n\r\nTHIRD\r\n"},
        RotateCase{"LastLineWithoutLineEnd", "3   \r\nA\r\nB", "B\r\n{banner}",
                   " 2  \r\nA\r\nB"},
        RotateCase{"LineFeedsOnly", "2 \nA\nB\n", "A\r\n{banner}", " 3\nA\nB\n"},
        // Nothing chosen yet in this run: an empty line above the banner line.
        RotateCase{"OnlyEmptyLines", "2   \r\n\r\n", "\r\n{banner}", " 2  \r\n\r\n"},
        RotateCase{"OnlyTheCounter", "2   \r\n", "{banner}", "2   \r\n"},
        RotateCase{"EmptyFile", "", "{banner}", ""}),
    [](const ::testing::TestParamInfo<RotateCase>& info) { return info.param.name; });

// The chosen line lives in the run, not in the file: a pass that meets only empty lines leaves the
// A of the previous reply in place.
TEST_F(ReplyFileTest, EmptyLinesReuseTheLineOfThePreviousReply) {
  test_.dir.Write("ROTATE.TRL", "2   \r\nA\r\nB\r\n");
  Finish();
  test_.dir.Write("ROTATE.TRL", "2   \r\n\r\n");
  EXPECT_EQ(Finish(), Ending("A\r\n" + banner_));
}

TEST_F(ReplyFileTest, WithoutRotatingFileTheBannerLineStandsAlone) {
  test_.dir.Write("CALLDESK.TRL", "73\r\n");
  // The stale text must vanish, as ChooseRotatingLine resets the trailer text to the banner line
  // before it looks for the file.
  run().trailer_text = "left over\r\n" + banner_;
  EXPECT_EQ(Finish(), "73\r\n" + Ending(banner_));
  EXPECT_FALSE(test_.dir.Exists("ROTATE.TRL"));
}

TEST_F(ReplyFileTest, MissingTrailerFileIsCreatedEmpty) {
  EXPECT_EQ(Finish(), Ending(banner_));
  ASSERT_TRUE(test_.dir.Exists("CALLDESK.TRL"));
  EXPECT_EQ(test_.dir.Read("CALLDESK.TRL"), "");
}

// The trailer file is read for every reply (from memory while it is unchanged): an
// edit, even one that keeps its length, shows in the next reply.
TEST_F(ReplyFileTest, TrailerFileEditShowsInTheNextReply) {
  test_.dir.Write("CALLDESK.TRL", "73 de N0BBS\r\n");
  // Left alone for a moment, as a sysop's file is: the file layer may then keep it.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(Finish(), "73 de N0BBS\r\n" + Ending(banner_));
  EXPECT_EQ(Finish(), "73 de N0BBS\r\n" + Ending(banner_));
  test_.dir.Write("CALLDESK.TRL", "73 de K1BBS\r\n");
  EXPECT_EQ(Finish(), "73 de K1BBS\r\n" + Ending(banner_));
  // Deleting the file must count as a change too: FinishReply creates it again empty, and no
  // remembered line may show.
  std::filesystem::remove(test_.dir.File("CALLDESK.TRL"));
  EXPECT_EQ(Finish(), Ending(banner_));
}

// The data path is put straight before the file names, so it must bring its own separator. The
// lower-case names on disk show that the lookup ignores case. A single rotating line is also the
// last one, hence the counter " 2".
TEST_F(ReplyFileTest, TrailerFilesComeFromTheDataPath) {
  run().settings.data_path = "Data\\";
  test_.dir.Write("data/calldesk.trl", "from data\r\n");
  test_.dir.Write("data/rotate.trl", "2   \r\nRotating\r\n");
  EXPECT_EQ(Finish(), "from data\r\n" + Ending("Rotating\r\n" + banner_));
  EXPECT_EQ(test_.dir.Read("data/rotate.trl"), " 2  \r\nRotating\r\n");
  EXPECT_FALSE(test_.dir.Exists("CALLDESK.TRL"));
}

// The counter is rewritten only in the file itself, never through a link; the line
// is still taken from what the link names.
TEST_F(ReplyFileTest, RotatingFileBehindALinkIsReadNotWritten) {
  test_.dir.Write("lines.txt", "2   \r\nA\r\nB\r\n");
  ASSERT_EQ(symlink("lines.txt", test_.dir.File("ROTATE.TRL").c_str()), 0);
  EXPECT_EQ(Finish(), Ending("A\r\n" + banner_));
  EXPECT_EQ(test_.dir.Read("lines.txt"), "2   \r\nA\r\nB\r\n");
}

// A directory under that name can be neither read nor rewritten. The banner line was set before
// the attempt and survives the swallowed error.
TEST_F(ReplyFileTest, RotatingFileErrorsAreSilent) {
  std::filesystem::create_directory(test_.dir.File("ROTATE.TRL"));
  EXPECT_EQ(Finish(), Ending(banner_));
}

// ChooseRotatingLine leaves ROTATE.TRL as the last file name. The empty append that follows must
// replace it before it fails, or the error would be blamed on the wrong file.
TEST_F(ReplyFileTest, ReplyFileFailureIsAnExecutionErrorNamingIt) {
  run().reply_file = "NOSUCH\\CALLQS.OUT";
  EXPECT_THROW(FinishReply(run()), ExecutionError);
  EXPECT_EQ(run().last_file_name, "NOSUCH\\CALLQS.OUT");
}

// Here the reply file opens well, and the name moves on to the trailer file before that is
// touched. The exception leaves FinishReply before the ending is appended.
TEST_F(ReplyFileTest, TrailerFileFailureIsAnExecutionErrorNamingIt) {
  std::filesystem::create_directory(test_.dir.File("CALLDESK.TRL"));
  EXPECT_THROW(FinishReply(run()), ExecutionError);
  EXPECT_EQ(run().last_file_name, "CALLDESK.TRL");
}

}  // namespace
}  // namespace calldesk
