#include "common/journal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include <unistd.h>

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

// A slot of another's making whose numbers are too long to be written back (a
// record of the older layout gains " T 0") is no record; and a record of numbers that
// long is written as a slot of its length, never past it.
TEST(JournalRecordTest, NumbersTooLongToWriteBackAreNoRecord) {
  const std::string n = "99999999999";
  std::string body = "CALLDESK-JOURNAL 3 Q " + n + "99999 I " + n + " " + n + " " + n + " P " +
                     n + " 0000000000000000 B " + n + " " + n + " " + n + " " + n + " R " + n +
                     " " + n + " " + n + " L " + n + " " + n + " " + n;
  char sum[24];
  std::snprintf(sum, sizeof sum, " S %016llx",
                static_cast<unsigned long long>(ExtendHash(kHashStart, body)));
  std::string slot = body + sum;
  ASSERT_LE(slot.size(), kJournalSlot - 2);
  ASSERT_GT(slot.size() + 4, kJournalSlot - 2);
  slot.resize(kJournalSlot - 2, ' ');
  slot += "\r\n";
  EXPECT_FALSE(DecodeJournalRecord(slot).has_value());
  // The same numbers one digit shorter are a record, and come back whole.
  JournalRecord r;
  r.sequence = 9999999999;
  r.reply_after = 12;
  ASSERT_TRUE(DecodeJournalRecord(EncodeJournalRecord(r)).has_value());

  JournalRecord huge;
  huge.sequence = huge.incoming.device = huge.incoming.inode = huge.incoming.length = UINT64_MAX;
  huge.offset_before = huge.reply_before = huge.log_before = huge.reply_after = UINT64_MAX;
  huge.reply = FileIdentity{UINT64_MAX, UINT64_MAX, UINT64_MAX};
  huge.log = huge.reply;
  const std::string written = EncodeJournalRecord(huge);
  EXPECT_EQ(written.size(), kJournalSlot);
  EXPECT_FALSE(DecodeJournalRecord(written).has_value());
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
         std::ofstream(d.File("CALLQS.IN"), std::ios::trunc)
             << "SP CALLQS < K9NEW\r\nA\r\n/EX\r\n"
                "SP CALLQS < K9NEW\r\nB\r\n/EX\r\n";
       }},
      {"replaced", [](const ScopedTempDir& d) {
         d.Write("new", std::string(kOne) + kTwo);
         std::filesystem::rename(d.File("new"), d.File("CALLQS.IN"));
       }},
      {"shorter", [](const ScopedTempDir& d) { d.Write("CALLQS.IN", "SP"); }},
      {"torn record",
       [](const ScopedTempDir& d) { d.Write("CALLQS.JNL", "CALLDESK-JOURNAL 1 I"); }},
  };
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

// The window between the record of a reply and its write: the run killed before the
// write, inside it or right after, and the BBS taking the reply file before the next
// run (or not). Only an emptied file hides what the write did; its message is then
// answered again rather than perhaps never.
TEST_F(RecoverTest, APendingReplyIsJudgedByTheFileWhateverTheBbsDidWithIt) {
  enum Kill { kBeforeWrite, kInsideWrite, kAfterWrite, kAfterSettled };
  enum Bbs { kLeft, kDeleted, kRenamed, kEmptied };
  struct Case {
    Kill kill;
    Bbs bbs;
    bool answered_again;
  } cases[] = {
      {kBeforeWrite, kLeft, true},     {kBeforeWrite, kDeleted, true},
      {kBeforeWrite, kRenamed, true},  {kBeforeWrite, kEmptied, true},
      {kInsideWrite, kLeft, true},     {kInsideWrite, kDeleted, true},
      {kInsideWrite, kRenamed, true},  {kInsideWrite, kEmptied, true},
      {kAfterWrite, kLeft, false},     {kAfterWrite, kDeleted, false},
      {kAfterWrite, kRenamed, false},  {kAfterWrite, kEmptied, true},
      {kAfterSettled, kLeft, false},   {kAfterSettled, kDeleted, false},
      {kAfterSettled, kRenamed, false}, {kAfterSettled, kEmptied, false},
  };
  const std::string reply = "reply two\r\n";
  const uint64_t after_one = sizeof kOne - 1, after_two = after_one + sizeof kTwo - 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kill " << c.kill << ", bbs " << c.bbs);
    for (const char* f : {"CALLQS.JNL", "CALLQS.RPL", "CALLQS.TAK"})
      std::filesystem::remove(dir_.File(f));
    dir_.Write("CALLQS.OUT", "old\r\n");
    dir_.Write("CALLDESK.LOG", "head\r\n");
    auto j = AfterFirstMessage();
    fs_.Append("CALLDESK.LOG", "entry two\r\n");
    j->Record(after_two, reply.size());
    if (c.kill == kInsideWrite) fs_.Append("CALLQS.OUT", reply.substr(0, 4));
    if (c.kill >= kAfterWrite) fs_.Append("CALLQS.OUT", reply);
    if (c.kill == kAfterSettled) j->Settled();
    j.reset();
    if (c.bbs == kDeleted) std::filesystem::remove(dir_.File("CALLQS.OUT"));
    if (c.bbs == kRenamed)
      std::filesystem::rename(dir_.File("CALLQS.OUT"), dir_.File("CALLQS.TAK"));
    if (c.bbs == kEmptied) std::filesystem::resize_file(dir_.File("CALLQS.OUT"), 0);

    Resume r = Recover();
    EXPECT_EQ(r.offset, c.answered_again ? after_one : after_two);
    EXPECT_EQ(dir_.Read("CALLDESK.LOG"),
              c.answered_again ? "head\r\nentry one\r\n" : "head\r\nentry one\r\nentry two\r\n");
    if (c.bbs == kLeft) {
      EXPECT_EQ(dir_.Read("CALLQS.OUT"), c.answered_again ? "old\r\nreply one\r\n"
                                                           : "old\r\nreply one\r\nreply two\r\n");
    }
    // The next run's first record ends what the second name was kept for.
    Journal next(fs_, "CALLQS.JNL", "CALLQS.IN", "CALLQS.OUT", "CALLDESK.LOG", r);
    std::optional<FileIdentity> link = fs_.Identity("CALLQS.RPL");
    std::optional<FileIdentity> out = fs_.Identity("CALLQS.OUT");
    EXPECT_EQ(link.has_value(), out.has_value());
    if (link && out) {
      EXPECT_TRUE(link->SameFile(*out));
    }
  }
}

TEST_F(RecoverTest, TheReplyFileHasTheRunsSecondNameWhileTheRunGoes) {
  std::filesystem::remove(dir_.File("CALLQS.OUT"));
  Journal j(fs_, "CALLQS.JNL", "CALLQS.IN", "CALLQS.OUT", "CALLDESK.LOG", Resume{});
  EXPECT_FALSE(dir_.Exists("CALLQS.RPL"));  // no reply file yet
  // Planted by someone else: replaced, never written through.
  dir_.Write("CALLQS.RPL", "planted");
  fs_.OpenAppend("CALLQS.OUT");
  j.Record(sizeof kOne - 1, 11);
  ASSERT_TRUE(fs_.Identity("CALLQS.RPL"));
  EXPECT_TRUE(fs_.Identity("CALLQS.RPL")->SameFile(*fs_.Identity("CALLQS.OUT")));
  // The BBS takes the file during the run; the next reply makes it anew.
  std::filesystem::remove(dir_.File("CALLQS.OUT"));
  fs_.Append("CALLQS.OUT", "reply one\r\n");
  j.Record(sizeof kOne - 1 + sizeof kTwo - 1, 0);
  EXPECT_TRUE(fs_.Identity("CALLQS.RPL")->SameFile(*fs_.Identity("CALLQS.OUT")));
  j.Sync();
  j.Remove();
  EXPECT_FALSE(dir_.Exists("CALLQS.RPL"));
  EXPECT_FALSE(dir_.Exists("CALLQS.JNL"));
}

TEST_F(RecoverTest, ARewoundMessageIsAnsweredAgainAlthoughItsReplyFileWent) {
  auto j = AfterFirstMessage();
  fs_.Append("CALLDESK.LOG", "entry two\r\n");
  j->Record(sizeof kOne - 1 + sizeof kTwo - 1, 11);
  fs_.Append("CALLQS.OUT", "repl");  // the disk filled inside the write
  // What the error handler does: the reply cut away (here: the whole file, made by
  // this message), the journal put back; the incoming file could not be rewritten.
  std::filesystem::remove(dir_.File("CALLQS.OUT"));
  j->Rewind(sizeof kOne - 1);
  j.reset();
  EXPECT_EQ(Recover().offset, sizeof kOne - 1);
  EXPECT_EQ(dir_.Read("CALLDESK.LOG"), "head\r\nentry one\r\n");

  // A rewind for a message the journal does not count yet changes nothing.
  std::filesystem::remove(dir_.File("CALLQS.JNL"));
  j = AfterFirstMessage();
  j->Rewind(sizeof kOne - 1);
  j.reset();
  EXPECT_EQ(Recover().offset, sizeof kOne - 1);
}

TEST_F(RecoverTest, AByteIdenticalBatchOnAReusedInodeIsNotTheOldOne) {
  auto j = AfterFirstMessage();
  j.reset();
  const std::string content = dir_.Read("CALLQS.IN");
  // The run deleted its batch; the BBS wrote the same bytes into a new file. Its
  // inode number is given to the old record, as a reused inode would have it.
  std::filesystem::remove(dir_.File("CALLQS.IN"));
  usleep(2000);
  dir_.Write("CALLQS.IN", content);
  if (!fs_.BirthTime("CALLQS.IN")) GTEST_SKIP() << "this file system keeps no birth times";
  std::optional<JournalRecord> record = DecodeJournal(dir_.Read("CALLQS.JNL"));
  ASSERT_TRUE(record);
  record->incoming.device = fs_.Identity("CALLQS.IN")->device;
  record->incoming.inode = fs_.Identity("CALLQS.IN")->inode;
  std::string slot = EncodeJournalRecord(*record);
  dir_.Write("CALLQS.JNL", slot + slot);
  EXPECT_EQ(Recover().offset, 0u);
  EXPECT_FALSE(dir_.Exists("CALLQS.JNL"));
}

TEST(JournalRecordTest, ARecordOfTheVersionBeforeBirthTimesIsRead) {
  JournalRecord r;
  r.sequence = 3;
  r.incoming = {7, 8, 9};
  r.incoming_birth = 1234;
  r.reply = FileIdentity{7, 10, 11};
  std::string v4 = EncodeJournalRecord(r);
  // The same record as the earlier version wrote it: no birth time.
  std::string body = v4.substr(0, v4.rfind(" S "));
  body.replace(body.find("JOURNAL 4"), 9, "JOURNAL 3");
  body.erase(body.find(" T 1234"), 7);
  char sum[20];
  std::snprintf(sum, sizeof sum, " S %016llx",
                static_cast<unsigned long long>(ExtendHash(kHashStart, body)));
  std::string v3 = body + sum;
  v3.resize(kJournalSlot - 2, ' ');
  v3 += "\r\n";
  std::optional<JournalRecord> back = DecodeJournalRecord(v3);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->incoming_birth, 0);
  EXPECT_EQ(back->incoming.inode, 8u);
  ASSERT_TRUE(back->reply);
  EXPECT_EQ(back->reply->inode, 10u);
  EXPECT_EQ(DecodeJournalRecord(v4)->incoming_birth, 1234);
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
