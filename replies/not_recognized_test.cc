/*
 * Checks the complete reply that ReplyNotRecognized appends to CALLQS.OUT, down to its blank
 * lines. The sender is looked up in a fake database that holds N0CALL as JOHN SMITH, which decides
 * whether a "Sorry" line appears. The explanation goes in as the diagnosis and comes back as the
 * outcome, so tests that look at it afterwards find "Not recognized ".
 */
#include "replies/not_recognized.h"

#include <gtest/gtest.h>

#include <string>

#include "samapi/sam_record.h"
#include "tests/fake_sam.h"
#include "tests/test_support.h"

namespace calldesk {
namespace {

using testing::CrLf;

constexpr char kNoCallsFound[] =
    "{ Error Diagnosis is }\r\n"
    "No calls found in either Subject or text\r\n"
    "The word FIND must prefix any search by name requests\r\n"
    "All FIND requests must be in the message Subject\r\n";

class NotRecognizedTest : public ::testing::Test {
 protected:
  NotRecognizedTest() : test_(fake_.NewMultiplex()) {
    samapi::SamFields f;
    f.callsign = "N0CALL";
    f.first_name = "JOHN";
    f.last_name = "SMITH";
    fake_.Add(f);
    test_.run.msg.subject = "HELLO";
    banner_ = test_.run.banner_line;
  }

  std::string Reply() { return test_.dir.Read("CALLQS.OUT"); }

  // Must stay declared ahead of test_: members are built in this order, and test_ is built from
  // fake_.NewMultiplex().
  testing::FakeSam fake_;
  testing::TestRun test_;
  std::string banner_;
};

TEST_F(NotRecognizedTest, ReplyToAMessageWithoutCallsigns) {
  test_.run.msg.status = kNoCallsFound;
  // The explanation is msg.status itself, passed by reference. The reply still shows the diagnosis
  // because the function copies it before overwriting it.
  ReplyNotRecognized(test_.run, "", "", test_.run.msg.status);
  // Two empty lines precede the banner: the diagnosis ends in CR LF, Line() adds a second one, and
  // the reply adds a third.
  EXPECT_EQ(Reply(),
            CrLf({"SP N0CALL < CALLQS", "Not recognized > HELLO", "Sorry John :", "",
                  "CALLQS@N0BBSX has found a message from you we cannot process ",
                  "Possibly your request was not formatted properly, please try again",
                  "or use Subject: I or INFO for help.", "{ Error Diagnosis is }",
                  "No calls found in either Subject or text",
                  "The word FIND must prefix any search by name requests",
                  "All FIND requests must be in the message Subject", "", "", banner_, "",
                  "/EX"}));
  EXPECT_EQ(test_.run.msg.status, "Not recognized ");
  EXPECT_EQ(test_.run.last_file_name, "CALLQS.OUT");
}

TEST_F(NotRecognizedTest, UnknownSenderGetsNoSorryLine) {
  test_.run.msg.sender_callsign = test_.run.msg.sender = "K1ABC";
  std::string explanation = "{ Error Diagnosis is }\r\nSubject was Blank, no calls found in "
                            "message text\r\n";
  test_.run.msg.subject = "";
  // The given tag replaces "Not recognized > ", and with a blank subject nothing follows it. K1ABC
  // has no record, so the "Sorry" line and its empty line are both left out.
  ReplyNotRecognized(test_.run, "", "No Callsigns > ", explanation);
  EXPECT_EQ(Reply(),
            CrLf({"SP K1ABC < CALLQS", "No Callsigns > ",
                  "CALLQS@N0BBSX has found a message from you we cannot process ",
                  "Possibly your request was not formatted properly, please try again",
                  "or use Subject: I or INFO for help.", "{ Error Diagnosis is }",
                  "Subject was Blank, no calls found in message text", "", "", banner_, "",
                  "/EX"}));
  EXPECT_EQ(explanation, "Not recognized ");
}

TEST_F(NotRecognizedTest, ExplanationIsWrittenAsGiven) {
  test_.run.msg.subject = "Z 0306";
  // The leading CR LF shows up as an empty line above the diagnosis. With none at the end, one
  // empty line is left before the banner instead of two.
  std::string explanation = "\r\n{ Error diagnosis is }\r\nInvalid Zipcode Specified, length";
  ReplyNotRecognized(test_.run, "0306", "Invalid > ", explanation);
  EXPECT_EQ(Reply(),
            CrLf({"SP N0CALL < CALLQS", "Invalid > Z 0306", "Sorry John :", "",
                  "CALLQS@N0BBSX has found a message from you we cannot process ",
                  "Possibly your request was not formatted properly, please try again",
                  "or use Subject: I or INFO for help.", "", "{ Error diagnosis is }",
                  "Invalid Zipcode Specified, length", "", banner_, "", "/EX"}));
}

TEST_F(NotRecognizedTest, EmptyExplanationAddsNothing) {
  std::string explanation;
  // An empty diagnosis is skipped altogether; passing it through Line() would put a second empty
  // line before the banner.
  ReplyNotRecognized(test_.run, "", "", explanation);
  EXPECT_TRUE(Reply().ends_with(
      "or use Subject: I or INFO for help.\r\n\r\n" + banner_ + "\r\n\r\n/EX\r\n"))
      << Reply();
}

TEST_F(NotRecognizedTest, CarriesNoTrailerFileAndLeavesTheRotationAlone) {
  test_.dir.Write("CALLQS.OUT", "earlier\r\n");
  test_.dir.Write("CALLDESK.TRL", "73 de N0BBS\r\n");
  test_.dir.Write("ROTATE.TRL", "2   \r\nRotating\r\n");
  std::string explanation = "x";
  ReplyNotRecognized(test_.run, "", "", explanation);
  std::string reply = Reply();
  EXPECT_TRUE(reply.starts_with("earlier\r\nSP N0CALL < CALLQS\r\n"));
  EXPECT_EQ(reply.find("73 de"), std::string::npos);
  EXPECT_EQ(reply.find("Rotating"), std::string::npos);
  // The file must be unchanged as well as unquoted: this reply ends with run.trailer_text and
  // takes no turn in the rotation.
  EXPECT_EQ(test_.dir.Read("ROTATE.TRL"), "2   \r\nRotating\r\n");
}

TEST_F(NotRecognizedTest, SamapiSilentStillWritesTheReply) {
  // N0CALL still has its record, so the missing "Sorry John" comes from the silence alone.
  fake_.answering = false;
  std::string explanation;
  ReplyNotRecognized(test_.run, "", "", explanation);
  EXPECT_TRUE(Reply().starts_with("SP N0CALL < CALLQS\r\nNot recognized > HELLO\r\n"
                                  "CALLQS@N0BBSX has found"));
}

}  // namespace
}  // namespace calldesk
