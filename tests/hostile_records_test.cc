// A whole run against a service whose records hold text made to look like the reply
// file's own structure: CR LF, "/EX", a send line, terminal controls. Every reply
// stays one message, the fields show blanks in place of the control bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "frame/calldesk_main.h"
#include "samapi/sam_record.h"
#include "tests/fake_sam.h"
#include "tests/reply_checks.h"
#include "tests/test_support.h"

namespace calldesk::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

samapi::SamFields Evil(const std::string& call, const std::string& first) {
  samapi::SamFields f;
  f.callsign = call;
  f.class_letter = '\x7f';
  f.last_name = "EVIL";
  f.first_name = first;
  f.middle_initial = '\n';
  f.address = "\r\n/EX\r\nSB ALL @ WW < N0CALL";
  f.city = "\x1b[2J\x1b]0;X\a";
  f.state = "\r\n";
  f.zip = "03060";
  return f;
}

TEST(HostileRecordsTest, EveryReplyStaysOneMessage) {
  TestRun t;
  FakeSam sam;
  sam.Add(Evil("N0EVIL", "\r\n/EX\r\n"));
  sam.Add(Evil("/EX2", "ZED\x1b"));
  sam.SetCounty("03060", "\r\nSB ALL @ WW\r\n");
  sam.SetOldCall("N0EVIL", "/EX\r\n");
  t.dir.Write("ZI.03", sam.ZipIndex("03"));
  t.dir.Write("CALLDESK.CFG", CrLf({"N0BBSX", "CALLQS", " ", "NO", "S", "2000", "5000"}));
  t.dir.Write("CALLQS.IN", CrLf({"SP CALLQS < N0CALL $1", "N0EVIL", "hello", "/EX",
                                 "SP CALLQS < N0CALL $2", "FIND EVIL", "/EX",
                                 "SP CALLQS < N0CALL $3", "Z 03060", "/EX"}));
  Env env = t.run.env;
  env.open_multiplex = [&sam](int) { return sam.NewMultiplex(); };
  ASSERT_EQ(RunCalldesk("", env), kExitOk);

  const std::string out = t.dir.Read("CALLQS.OUT");
  EXPECT_EQ(ReplyStructureProblem(out), "") << out;
  EXPECT_EQ(EndLines(out), 3) << out;
  EXPECT_THAT(out, Not(HasSubstr("\r\nSB ")));
  // The callsign reply, then the FIND listing and the zipcode listing, both of which
  // show the two records in full.
  const std::string n0evil =
      "\r\nCall     = N0EVIL\r\nOld Call = /EX\r\nName     =   /EX     EVIL \r\n"
      "Address  =   /EX  SB ALL @ WW < N0CALL \r\nCity     =  [2J ]0;X     03060 \r\n"
      "Class    =  \r\n";
  const std::string ex2 = "\r\nCall     = /EX2\r\nName     = ZED    EVIL \r\n";
  EXPECT_THAT(out, HasSubstr("Accepted > QTH N0EVIL" + n0evil));
  EXPECT_THAT(out, HasSubstr("Accepted > FIND EVIL\r\n" + ex2));
  EXPECT_THAT(out, HasSubstr("Accepted > Z 03060\r\n" + n0evil + ex2));
  for (const std::string& line : t.console.Statuses())
    EXPECT_FALSE(HoldsTerminalControls(line)) << line;
}

}  // namespace
}  // namespace calldesk::testing
