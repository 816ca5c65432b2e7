/*
 * Checks the crash journal from its text form up to a whole recovery. The first tests encode
 * records, damage or reorder the slots and decode them again. The fixture then lays out an
 * incoming file, a reply file and a log in a scratch directory; the usual path is to book the
 * first message, leave the files as a killed run would, recover, and compare the returned offset
 * and the bytes on disk. Destroying the Journal object plays the kill, so its destructor must
 * leave the journal file in place.
 */
#include "common/journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "common/errors.h"
#include "tests/test_support.h"

namespace calldesk {
namespace {

using calldesk::testing::ScopedTempDir;

TEST(JournalRecordTest, RoundTripsAndRefusesAnythingElse) {
  JournalRecord r;
  r.sequence = 41;
  r.incoming = {2049, 1234567, 4096};
  r.prefix_length = 4096;
  r.prefix_hash = 0xfeedfacecafebeefULL;
  r.reply = FileIdentity{2049, 77, 123456789012ULL};
  std::string text = EncodeJournalRecord(r);
  ASSERT_EQ(text.size(), kJournalSlot);
  std::optional<JournalRecord> back = DecodeJournalRecord(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sequence, 41u);
  EXPECT_TRUE(back->incoming.SameFile(r.incoming));
  EXPECT_EQ(back->incoming.length, 4096u);
  EXPECT_EQ(back->prefix_hash, r.prefix_hash);
  ASSERT_TRUE(back->reply);
  EXPECT_EQ(back->reply->length, 123456789012ULL);
  EXPECT_FALSE(back->log);

  std::string flipped = text;
  // The slot keeps its length and the changed byte is still a digit, so neither size nor number
  // format gives the damage away.
  flipped[text.find("1234567")] = '9';
  for (const std::string& bad : {std::string(), text.substr(0, kJournalSlot - 1), flipped,
                                 text + "x", std::string(kJournalSlot, ' ')})
    EXPECT_FALSE(DecodeJournalRecord(bad)) << bad;
}

TEST(JournalRecordTest, TheLaterWholeSlotWins) {
  JournalRecord older, newer;
  older.sequence = 6;
  older.incoming.length = 100;
  newer.sequence = 7;
  newer.incoming.length = 200;
  std::string a = EncodeJournalRecord(older), b = EncodeJournalRecord(newer);
  // The sequence decides, not the position: 7 beats 6 whether its slot comes first or second.
  EXPECT_EQ(DecodeJournal(b + a)->incoming.length, 200u);
  EXPECT_EQ(DecodeJournal(a + b)->incoming.length, 200u);
  // Killed in the middle of the newer slot: the older one stands.
  std::string torn = b.substr(0, 30) + a.substr(30);
  EXPECT_EQ(DecodeJournal(a + torn)->incoming.length, 100u);
  EXPECT_EQ(DecodeJournal(torn + a)->incoming.length, 100u);
  EXPECT_FALSE(DecodeJournal(torn + torn));
}

TEST(JournalNameTest, BesideTheIncomingFile) {
  EXPECT_EQ(JournalName("CALLQS.IN"), "CALLQS.JNL");
  EXPECT_EQ(JournalName("NODE1"), "NODE1.JNL");
  EXPECT_EQ(JournalName("C:\\BBS.D\\PORT2"), "C:\\BBS.D\\PORT2.JNL");
  // Replacing the extension here would give odd.JNL, which differs from the incoming name only in
  // case.
  EXPECT_EQ(JournalName("odd.jnl"), "odd.jnl.JNL");
}

// A killed run's files: three messages, a journal after the first, and whatever the
// run wrote after that.
class RecoverTest : public ::testing::Test {
 protected:
  RecoverTest() : fs_(dir_.path()) {
    dir_.Write("CALLQS.IN", std::string(kOne) + kTwo);
    dir_.Write("CALLQS.OUT", "old\r\n");
    dir_.Write("CALLDESK.LOG", "head\r\n");
  }
  // Runs the first message's bookkeeping as the run does, then returns the journal.
  std::unique_ptr<Journal> AfterFirstMessage() {
    Resume start;
    auto j = std::make_unique<Journal>(fs_, "CALLQS.JNL", "CALLQS.IN", "CALLQS.OUT",
                                       "CALLDESK.LOG", start);
    fs_.Append("CALLQS.OUT", "reply one\r\n");
    fs_.Append("CALLDESK.LOG", "entry one\r\n");
    // Comes after both appends, so the recorded lengths include them: 5 + 11 = 16 bytes of
    // replies. The argument is the offset behind the first message, 32; the - 1 leaves out the
    // terminating zero.
    j->Record(sizeof kOne - 1);
    return j;
  }
  // Changes the disk as well as returning the offset: it can cut or delete files, so tests inspect
  // them afterwards.
  Resume Recover() {
    return RecoverFromJournal(fs_, "CALLQS.JNL", "CALLQS.IN", "CALLQS.OUT", "CALLDESK.LOG");
  }

  static constexpr char kOne[] = "SP CALLQS < N0CALL\r\nK1ABC\r\n/EX\r\n";
  static constexpr char kTwo[] = "SP CALLQS < N1CALL\r\nW1AW\r\n/EX\r\n";
  ScopedTempDir dir_;
  DosFs fs_;
};

TEST_F(RecoverTest, CutsBackToTheLastWholeMessage) {
  auto j = AfterFirstMessage();
  fs_.Append("CALLQS.OUT", "half of reply t");  // killed inside the second message
  fs_.Append("CALLDESK.LOG", "entry t");
  // The incoming file may grow after the kill. The journal must still match, because the first 32
  // bytes are unchanged.
  std::ofstream(dir_.File("CALLQS.IN"), std::ios::app) << "SP CALLQS < N2CALL\r\nX\r\n/EX\r\n";
  j.reset();  // killed: the journal stays
  Resume r = Recover();
  EXPECT_EQ(r.offset, sizeof kOne - 1);
  EXPECT_EQ(dir_.Read("CALLQS.OUT"), "old\r\nreply one\r\n");
  EXPECT_EQ(dir_.Read("CALLDESK.LOG"), "head\r\nentry one\r\n");
  EXPECT_TRUE(dir_.Exists("CALLQS.JNL"));
  // Going on from there gives the same journal state again.
  Journal again(fs_, "CALLQS.JNL", "CALLQS.IN", "CALLQS.OUT", "CALLDESK.LOG", r);
  EXPECT_EQ(again.last().incoming.length, sizeof kOne - 1);
}

TEST_F(RecoverTest, AJournalOfAnotherBatchIsDropped) {
  auto j = AfterFirstMessage();
  j.reset();
  struct Case {
    const char* name;
    std::function<void(const ScopedTempDir&)> between;
  } cases[] = {
      // The run deleted its batch, the BBS wrote a new one (maybe on the same inode).
      {"rewritten in place", [](const ScopedTempDir& d) {
         // At 54 bytes the new batch is longer than the recorded 32, so length alone cannot expose
         // it; the prefix bytes differ.
         std::ofstream(d.File("CALLQS.IN"), std::ios::trunc) << "SP CALLQS < K9NEW\r\nA\r\n/EX\r\n"
                                                                 "SP CALLQS < K9NEW\r\nB\r\n/EX\r\n";
       }},
      {"replaced", [](const ScopedTempDir& d) {
         // The same bytes in another file: both exist before the rename, so they cannot share an
         // inode.
         d.Write("new", std::string(kOne) + kTwo);
         std::filesystem::rename(d.File("new"), d.File("CALLQS.IN"));
       }},
      {"shorter", [](const ScopedTempDir& d) { d.Write("CALLQS.IN", "SP"); }},
      {"torn record", [](const ScopedTempDir& d) { d.Write("CALLQS.JNL", "CALLDESK-JOURNAL 1 I"); }},
  };
  // Recovery deletes the journal in each case and some cases change the incoming file, so the loop
  // puts both back.
  const std::string journal = dir_.Read("CALLQS.JNL");
  const std::string incoming = dir_.Read("CALLQS.IN");
  for (const Case& c : cases) {
    dir_.Write("CALLQS.JNL", journal);
    dir_.Write("CALLQS.IN", incoming);
    dir_.Write("CALLQS.OUT", "old\r\nreply one\r\nhalf");
    c.between(dir_);
    Resume r = Recover();
    EXPECT_EQ(r.offset, 0u) << c.name;
    EXPECT_FALSE(dir_.Exists("CALLQS.JNL")) << c.name;
    // Lengths from a journal that does not match mean nothing here, so even the half reply stays.
    EXPECT_EQ(dir_.Read("CALLQS.OUT"), "old\r\nreply one\r\nhalf") << c.name;
  }
}

TEST_F(RecoverTest, RepliesTheBbsTookAwayAreLeftAlone) {
  auto j = AfterFirstMessage();
  j.reset();
  std::filesystem::remove(dir_.File("CALLQS.OUT"));
  // A missing reply file does not undo the first message; going on at 0 would answer it twice.
  EXPECT_EQ(Recover().offset, sizeof kOne - 1);
  EXPECT_FALSE(dir_.Exists("CALLQS.OUT"));
  EXPECT_EQ(dir_.Read("CALLDESK.LOG"), "head\r\nentry one\r\n");
}

TEST_F(RecoverTest, AReplyFileMadeAfterTheLastRecordIsRemoved) {
  std::filesystem::remove(dir_.File("CALLQS.OUT"));
  {
    // Opened while there is no reply file. Record is not called, so the constructor itself must
    // store that absence for recovery to delete the file.
    Journal j(fs_, "CALLQS.JNL", "CALLQS.IN", "CALLQS.OUT", "CALLDESK.LOG", Resume{});
    fs_.Append("CALLQS.OUT", "half of the first rep");
  }
  EXPECT_EQ(Recover().offset, 0u);
  EXPECT_FALSE(dir_.Exists("CALLQS.OUT"));
}

TEST_F(RecoverTest, AReplyRecordedButNotWrittenWholeIsAnsweredAgain) {
  auto j = AfterFirstMessage();
  fs_.Append("CALLDESK.LOG", "entry two\r\n");
  const std::string reply = "reply two\r\n";
  // Recorded before the reply is written, announcing its 11 bytes. A finished write would make 16
  // + 11 = 27; the 4 bytes below make 20, so recovery returns to the first record, offset 32
  // instead of 63, and drops the second log entry too.
  j->Record(sizeof kOne - 1 + sizeof kTwo - 1, reply.size());
  fs_.Append("CALLQS.OUT", reply.substr(0, 4));  // killed inside the write
  j.reset();
  EXPECT_EQ(Recover().offset, sizeof kOne - 1);
  EXPECT_EQ(dir_.Read("CALLQS.OUT"), "old\r\nreply one\r\n");
  EXPECT_EQ(dir_.Read("CALLDESK.LOG"), "head\r\nentry one\r\n");
}

TEST_F(RecoverTest, AReplyRecordedAndWrittenIsNotAnsweredAgain) {
  for (bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "the BBS took the reply file" : "the reply file stayed");
    // The fixture's constructor runs once for both passes, so each pass restores the files itself.
    dir_.Write("CALLQS.OUT", "old\r\n");
    dir_.Write("CALLDESK.LOG", "head\r\n");
    std::filesystem::remove(dir_.File("CALLQS.JNL"));
    auto j = AfterFirstMessage();
    fs_.Append("CALLDESK.LOG", "entry two\r\n");
    const std::string reply = "reply two\r\n";
    j->Record(sizeof kOne - 1 + sizeof kTwo - 1, reply.size());
    fs_.Append("CALLQS.OUT", reply);  // killed right after the write
    j.reset();
    if (taken) std::filesystem::remove(dir_.File("CALLQS.OUT"));
    // Both endings count as delivered: all 27 bytes present, or no reply file at all. The run goes
    // on at 32 + 31 = 63.
    EXPECT_EQ(Recover().offset, sizeof kOne - 1 + sizeof kTwo - 1);
    EXPECT_EQ(dir_.Read("CALLDESK.LOG"), "head\r\nentry one\r\nentry two\r\n");
    if (!taken) {
      EXPECT_EQ(dir_.Read("CALLQS.OUT"), "old\r\nreply one\r\nreply two\r\n");
    }
  }
}

TEST_F(RecoverTest, RemoveLeavesNoJournal) {
  auto j = AfterFirstMessage();
  j->Sync();
  j->Remove();
  EXPECT_FALSE(dir_.Exists("CALLQS.JNL"));
  EXPECT_EQ(Recover().offset, 0u);
}

}  // namespace
}  // namespace calldesk
