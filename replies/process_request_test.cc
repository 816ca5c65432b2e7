/*
 * Drives ProcessRequest against a fake callsign database and compares the text it appends to
 * CALLQS.OUT. Single() makes a call as a subject request does, with status "OK"; ListItem() makes
 * one as a text list does, with status "B", where mode 1 opens the reply, higher numbers continue
 * it and 0 closes it. Calls on the same run add to the same file and share greeting, part number
 * and byte count, so their order matters. The second half repeats the not-found cases with a
 * service that can also name countries.
 */
#include "replies/process_request.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fake_sam.h"
#include "tests/test_support.h"

namespace calldesk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::CrLf;
using testing::FakeSam;
using testing::TestRun;

samapi::SamFields Person(const std::string& call, char cls, const std::string& first,
                         const std::string& last, const std::string& address,
                         const std::string& city, const std::string& state,
                         const std::string& zip) {
  samapi::SamFields f;
  f.callsign = call;
  f.class_letter = cls;
  f.first_name = first;
  f.last_name = last;
  f.address = address;
  f.city = city;
  f.state = state;
  f.zip = zip;
  return f;
}

// What the renderer makes of the records below (no county for K1ABC: its lookup
// fails and takes the dates with it).
const char kK1abcLines[] =
    "Call     = K1ABC\r\n"
    "Name     = MARY JONES \r\n"
    "Address  = 5 ELM ST \r\n"
    "City     = KEENE NH 03431 \r\n"
    "Class    = General\r\n";
const char kW1awLines[] =
    "Call     = W1AW\r\n"
    "Name     = ARRL \r\n"
    "Address  = 225 MAIN ST \r\n"
    "City     = NEWINGTON CT 06111 \r\n"
    "County   = HARTFORD \r\n"
    "Class    = Club\r\n"
    "Licensed = March 3, 1995\r\n"
    "Expires  = March 3, 2035\r\n";
// The leading CR LF is the empty line below the subject; a reply without greeting therefore has no
// empty line there.
const char kGreeting[] =
    "\r\nHello John here is the CallSign information you requested\r\n\r\n";
const char kSource[] = "Information source is the Dec 2026  SAM CallSign database\r\n\r\n";

std::string NotFoundLine(const std::string& call) {
  return "Call     = " + call + " Not in the SAM CallSign database at this time \r\n";
}

class ProcessRequestTest : public ::testing::Test {
 protected:
  ProcessRequestTest() : t_(sam_.NewMultiplex()) {
    sam_.Add(Person("N0CALL", 'E', "JOHN", "SMITH", "12 MAIN ST", "NASHUA", "NH", "03060"));
    sam_.Add(Person("K1ABC", 'G', "MARY", "JONES", "5 ELM ST", "KEENE", "NH", "03431"));
    samapi::SamFields w1aw =
        Person("W1AW", 'C', "", "ARRL", "225 MAIN ST", "NEWINGTON", "CT", "06111");
    // Day 62 of the year: 31 days of January and 28 of February make 59, which leaves March 3.
    // Year 95 is shown as 1995 and 35 as 2035.
    w1aw.licence_date = 62;
    w1aw.licence_year = 95;
    w1aw.expiry_date = 62;
    w1aw.expiry_year = 35;
    sam_.Add(w1aw);
    sam_.SetCounty("06111", "HARTFORD");
  }

  // One call as a subject request makes it: status "OK", mode = subject word 4.
  void Single(std::string item, const std::string& mode = "") {
    // `item` is a copy here, so tests that check the successor put into it call ProcessRequest
    // directly.
    std::string status = "OK";
    ProcessRequest(t_.run, item, mode, status);
    EXPECT_EQ(status, "OK");
  }
  // One item of a text list.
  void ListItem(std::string item, const std::string& mode) {
    // Needed for each item, because ProcessRequest leaves "OK" behind and "B" is what marks a list
    // item.
    std::string status = "B";
    ProcessRequest(t_.run, item, mode, status);
    EXPECT_EQ(status, "OK");
  }
  std::string Reply() { return t_.dir.Read("CALLQS.OUT"); }

  // Declared before t_, whose constructor argument comes from sam_.
  FakeSam sam_;
  TestRun t_;
};

TEST_F(ProcessRequestTest, SubjectCallsignFoundGivesTheSingleItemLayout) {
  std::string item = "K1ABC";
  std::string status = "OK";
  ProcessRequest(t_.run, item, "", status);

  EXPECT_EQ(Reply(), "SP N0CALL < CALLQS\r\n"
                     "Accepted > QTH K1ABC\r\n" +
                         std::string(kGreeting) + kK1abcLines + "\r\n" + kSource);
  EXPECT_EQ(item, "K1ABC");
  EXPECT_EQ(status, "OK");
  EXPECT_EQ(t_.run.last_file_name, "CALLQS.OUT");
  // Every item repeats the preamble (3, 2, 22, the sender) before its own lookup.
  ASSERT_GE(sam_.calls.size(), 5u);
  // The first 4 looks up the sender for the greeting, the second looks up the item. The size check
  // above keeps begin() + 5 within the list.
  EXPECT_THAT(std::vector<int>(sam_.calls.begin(), sam_.calls.begin() + 5),
              ElementsAre(3, 2, 22, 4, 4));
}

TEST_F(ProcessRequestTest, TextListOfThreeWritesOpeningOnceAndSourceLineLast) {
  ListItem("K1ABC", "1");
  ListItem("X1XX", "2");
  // Mode 0 closes the list: one CR LF after the item and then the source line, where the earlier
  // items end in two.
  ListItem("W1AW", "0");

  EXPECT_EQ(Reply(), "SP N0CALL < CALLQS\r\n"
                     "Accepted > CallSign request\r\n" +
                         std::string(kGreeting) + kK1abcLines + "\r\n\r\n" +
                         NotFoundLine("X1XX") + "\r\n\r\n" + kW1awLines + "\r\n" + kSource);
}

TEST_F(ProcessRequestTest, ListWhoseOnlyCallIsTheFirstHasNoSourceLine) {
  // An item with a mode above 0 returns before the source line, so a list that gets no item with
  // mode 0 ends without it.
  ListItem("K1ABC", "1");
  EXPECT_EQ(Reply(), "SP N0CALL < CALLQS\r\nAccepted > CallSign request\r\n" +
                         std::string(kGreeting) + kK1abcLines + "\r\n\r\n");
}

TEST_F(ProcessRequestTest, LowerCaseItemIsLookedUpAndShownInUpperCase) {
  std::string item = "k1abc";
  std::string status = "OK";
  ProcessRequest(t_.run, item, "", status);
  EXPECT_EQ(item, "K1ABC");
  // The subject shows upper case because it is put together after LookUp has changed the item.
  EXPECT_THAT(Reply(), HasSubstr("Accepted > QTH K1ABC\r\n"));
  EXPECT_THAT(Reply(), HasSubstr(kK1abcLines));
}

TEST_F(ProcessRequestTest, UnknownSenderGetsNoGreeting) {
  t_.run.msg.sender_callsign = "N9ZZZ";
  // The envelope line shows this full address, not the bare callsign above.
  t_.run.msg.sender = "N9ZZZ@N0BBSX.#NH.USA.NA";
  Single("X1XX");
  EXPECT_EQ(Reply(), "SP N9ZZZ@N0BBSX.#NH.USA.NA < CALLQS\r\n"
                     "Accepted > QTH X1XX\r\n" +
                         NotFoundLine("X1XX") + "\r\n" + kSource);
  // Set even though no name was found, so a later item of the message does not greet either.
  EXPECT_TRUE(t_.run.msg.greeting_done);
}

TEST_F(ProcessRequestTest, GreetingIsWrittenOncePerMessage) {
  ListItem("K1ABC", "1");
  ListItem("W1AW", "0");
  std::string reply = Reply();
  EXPECT_EQ(reply.find("Hello John"), reply.rfind("Hello John"));
  // Two failed searches would compare equal above, so the greeting must also be shown to exist.
  EXPECT_NE(reply.find("Hello John"), std::string::npos);
}

TEST_F(ProcessRequestTest, ModeYLeavesOutTheSubjectLine) {
  Single("K1ABC", "Y");
  EXPECT_EQ(Reply(), "SP N0CALL < CALLQS\r\n" + std::string(kGreeting) + kK1abcLines +
                         "\r\n" + kSource);
}

TEST_F(ProcessRequestTest, ModeOneOutsideAListGivesTheCallSignRequestSubject) {
  // The subject depends on the number 1 alone, but the source line is left out only for list
  // items, so this reply has both.
  Single("K1ABC", "1");
  EXPECT_EQ(Reply(), "SP N0CALL < CALLQS\r\nAccepted > CallSign request\r\n" +
                         std::string(kGreeting) + kK1abcLines + "\r\n" + kSource);
}

TEST_F(ProcessRequestTest, ReplacedCallsignIsFollowedToItsSuccessor) {
  sam_.SetNewCall("WA1OLD", "K1ABC");
  std::string item = "WA1OLD";
  std::string status = "OK";
  ProcessRequest(t_.run, item, "", status);

  std::string record = kK1abcLines;
  // Both labels are 11 characters long, so the rest of the record stays in place.
  record.replace(0, 11, "New Call = ");
  EXPECT_EQ(Reply(), "SP N0CALL < CALLQS\r\n"
                     "Accepted > QTH WA1OLD < New call > K1ABC\r\n" +
                         std::string(kGreeting) + record + "\r\n" + kSource);
  EXPECT_EQ(item, "K1ABC");
  // Already off again once the record is rendered, which is why LookUp copies it beforehand.
  EXPECT_FALSE(t_.run.new_call_indicator);
}

TEST_F(ProcessRequestTest, RecordAfterASuccessorRendersAsPlainCall) {
  sam_.SetNewCall("WA1OLD", "K1ABC");
  ListItem("WA1OLD", "1");
  ListItem("W1AW", "0");
  EXPECT_THAT(Reply(), HasSubstr("New Call = K1ABC\r\n"));
  EXPECT_THAT(Reply(), HasSubstr(kW1awLines));
}

TEST_F(ProcessRequestTest, SuccessorNotInDatabaseIsReportedUnderTheSuccessor) {
  sam_.SetNewCall("WA1OLD", "WA1MID");
  Single("WA1OLD");
  // NotFound leaves under_successor false, so the subject names WA1MID without the "< New call >"
  // form.
  EXPECT_EQ(Reply(), "SP N0CALL < CALLQS\r\nAccepted > QTH WA1MID\r\n" +
                         std::string(kGreeting) + NotFoundLine("WA1MID") + "\r\n" + kSource);
}

TEST_F(ProcessRequestTest, SuccessorChainThatComesBackEndsAsNotFound) {
  // WA1AAA -> WA1BBB -> WA1AAA: the second successor was already tried.
  sam_.SetNewCall("WA1AAA", "WA1BBB");
  sam_.SetNewCall("WA1BBB", "WA1AAA");
  std::string item = "WA1AAA";
  std::string status = "OK";
  ProcessRequest(t_.run, item, "", status);

  EXPECT_EQ(item, "WA1AAA");
  EXPECT_EQ(Reply(), "SP N0CALL < CALLQS\r\nAccepted > QTH WA1AAA\r\n" +
                         std::string(kGreeting) + NotFoundLine("WA1AAA") + "\r\n" + kSource);
  // The abandoned chain must not mark the next record as a new call.
  EXPECT_FALSE(t_.run.new_call_indicator);
  // Runs on the same reply file, which still holds the first reply, hence the search for a
  // substring.
  Single("W1AW");
  EXPECT_THAT(Reply(), HasSubstr(kW1awLines));
}

TEST_F(ProcessRequestTest, SuccessorChainEndsUnderTheSuccessorTriedTwice) {
  // WA1AAA -> WA1BBB -> WA1CCC -> WA1BBB: reported under WA1BBB, not the request.
  sam_.SetNewCall("WA1AAA", "WA1BBB");
  sam_.SetNewCall("WA1BBB", "WA1CCC");
  sam_.SetNewCall("WA1CCC", "WA1BBB");
  std::string item = "WA1AAA";
  std::string status = "OK";
  ProcessRequest(t_.run, item, "", status);

  // WA1BBB is already in the tried set when WA1CCC names it, and LookUp hands back that repeated
  // callsign.
  EXPECT_EQ(item, "WA1BBB");
  EXPECT_EQ(Reply(), "SP N0CALL < CALLQS\r\nAccepted > QTH WA1BBB\r\n" +
                         std::string(kGreeting) + NotFoundLine("WA1BBB") + "\r\n" + kSource);
}

TEST_F(ProcessRequestTest, SuccessorChainLoopingOnItselfEnds) {
  // The shortest loop: a callsign enters the tried set before its successor is compared, so it is
  // caught after one lookup.
  sam_.SetNewCall("WA1AAA", "WA1AAA");
  Single("WA1AAA");
  EXPECT_THAT(Reply(), HasSubstr(NotFoundLine("WA1AAA")));
}

TEST_F(ProcessRequestTest, WithoutCallChangeFlagNoSuccessorIsAskedFor) {
  // Leaves run.flag_call_change off, so LookUp reports not found before it reaches NewCallLookup,
  // and code 23 must not be among the calls.
  sam_.features = 0x06;
  sam_.SetNewCall("WA1OLD", "K1ABC");
  Single("WA1OLD");
  EXPECT_THAT(Reply(), HasSubstr(NotFoundLine("WA1OLD")));
  EXPECT_THAT(sam_.calls, Not(::testing::Contains(23)));
}

TEST_F(ProcessRequestTest, SplitStartsAPartBeforeTheItemThatReachesTheSplitSize) {
  // The second item brings the count exactly to the split size; the third starts
  // counting afresh and stays below it.
  const double len = static_cast<double>(NotFoundLine("X1AA").size());
  // Each not-found line is 64 bytes, so the limit is 128. The count goes 64, then 128, which
  // splits because the test is >=, and then 64 again. Envelope, subject and greeting are not
  // counted.
  t_.run.msg.split_size = 2 * len;
  ListItem("X1AA", "1");
  ListItem("X1AB", "2");
  ListItem("X1AC", "0");

  EXPECT_EQ(Reply(), "SP N0CALL < CALLQS\r\nAccepted > CallSign request\r\n" +
                         std::string(kGreeting) + NotFoundLine("X1AA") + "\r\n\r\n" +
                         CrLf({"", "Continued in Split # 2", "/EX", "SP N0CALL < CALLQS",
                               "Split # 2 > #261224 1531", "Continued from Split # 1", ""}) +
                         NotFoundLine("X1AB") + "\r\n\r\n" + NotFoundLine("X1AC") + "\r\n" +
                         kSource);
  EXPECT_EQ(t_.run.msg.part_number, 2);
  // The third item alone: the second one opens part 2, but its bytes went with the count that was
  // reset.
  EXPECT_EQ(t_.run.msg.part_byte_count, len);
}

TEST_F(ProcessRequestTest, SplitSizeBelowTheFirstItemSplitsAfterTheGreeting) {
  // The record passes 10 at once. The greeting is already in the output by then, so it stays in
  // part 1.
  t_.run.msg.split_size = 10;
  Single("K1ABC");
  EXPECT_EQ(Reply(), "SP N0CALL < CALLQS\r\nAccepted > QTH K1ABC\r\n" +
                         std::string(kGreeting) +
                         CrLf({"", "Continued in Split # 2", "/EX", "SP N0CALL < CALLQS",
                               "Split # 2 > #261224 1531", "Continued from Split # 1", ""}) +
                         kK1abcLines + "\r\n" + kSource);
}

TEST_F(ProcessRequestTest, CanadianItemSelectsTheCanadianLayoutForItsRecordOnly) {
  std::string status = "B";
  std::string item = "VE3XYZ";
  ProcessRequest(t_.run, item, "1", status);
  EXPECT_EQ(t_.run.msg.find_prefix, "VE");
  item = "K1ABC";
  // Without this the status would still be "OK", and mode 0 would write a second envelope line as
  // a single request.
  status = "B";
  ProcessRequest(t_.run, item, "0", status);
  EXPECT_EQ(t_.run.msg.find_prefix, "");
}

TEST_F(ProcessRequestTest, EmptyListItemWritesAnEmptyLine) {
  ListItem("K1ABC", "1");
  // No lookup is made for an empty item; LookUp would take it as found, since an empty string
  // occurs in any response. What remains is the item's closing CR LF.
  ListItem("", "0");
  EXPECT_EQ(Reply(), "SP N0CALL < CALLQS\r\nAccepted > CallSign request\r\n" +
                         std::string(kGreeting) + kK1abcLines + "\r\n\r\n" + "\r\n" + kSource);
}

TEST_F(ProcessRequestTest, UnansweredSamapiReportsNotFoundWithBlankEdition) {
  sam_.answering = false;
  Single("K1ABC");
  // The edition is padded to nine blanks, which with the blank on either side makes eleven. The
  // sender lookup fails too, so there is no greeting.
  EXPECT_EQ(Reply(), "SP N0CALL < CALLQS\r\nAccepted > QTH K1ABC\r\n" + NotFoundLine("K1ABC") +
                         "\r\nInformation source is the           SAM CallSign database\r\n\r\n");
}

TEST_F(ProcessRequestTest, ConsoleShowsTheItemBeingProcessed) {
  Single("K1ABC");
  ASSERT_FALSE(t_.console.Statuses().empty());
  const std::string line = t_.console.Statuses().back();
  // The pieces add up to 5 + 16 + 12 + 12 + 16 + 25 = 86 characters and are cut to 80.
  EXPECT_EQ(line.size(), 80u);
  EXPECT_EQ(line.substr(0, 5 + 16 + 12 + 12),
            "SRV>:" + t_.run.banner_line.substr(0, 16) + " processing " + "K1ABC       ");
}

}  // namespace
}  // namespace calldesk

namespace calldesk {
namespace {

class CountryLineTest : public ProcessRequestTest {
 protected:
  CountryLineTest() {
    // Set after the base class has built t_ but before a request opens the session.
    sam_.features = samapi::kFeatureByte | samapi::kFeatureCountry;
    sam_.SetCountry("DL1ABC", {"Fed. Rep. of Germany", "DL", "EU", 14, 28});
    sam_.SetCountry("X1XX", {"Nowhere Land", "X1", "OC", 5, 60});
    sam_.SetCountry("N9ZZZ", {"United States", "K", "NA", 5, 8});
    sam_.SetCountry("VE9ZZZ", {"Canada", "VE", "NA", 5, 9});
    sam_.SetCountry("KH6ZZZ", {"Hawaii", "KH6", "OC", 31, 61});
  }
};

TEST_F(CountryLineTest, NamesTheCountryOfADxCallsignAfterTheNotFoundLine) {
  Single("DL1ABC");
  EXPECT_EQ(Reply(), "SP N0CALL < CALLQS\r\nAccepted > QTH DL1ABC\r\n" + std::string(kGreeting) +
                         NotFoundLine("DL1ABC") +
                         "Country  = Fed. Rep. of Germany (DL), EU, CQ zone 14, ITU zone 28\r\n"
                         "\r\n" + kSource);
}

TEST_F(CountryLineTest, AddsNothingForHomeCountriesUnknownPrefixesOrFoundRecords) {
  struct Case {
    const char* call;
    bool country_line;
  };
  // N9ZZZ and VE9ZZZ do have country answers, so their missing line is a choice and not a lack of
  // data. KH6ZZZ gets one although Hawaii is a US state. K1ABC is found and never reaches the
  // not-found text.
  for (const Case& c : {Case{"N9ZZZ", false}, Case{"VE9ZZZ", false}, Case{"KH6ZZZ", true},
                        Case{"ZZ9ZZ", false}, Case{"K1ABC", false}}) {
    SCOPED_TRACE(c.call);
    // A fresh run for each case, or the Country line of KH6ZZZ would still be in the file for the
    // cases after it.
    TestRun t(sam_.NewMultiplex());
    std::string item = c.call, status = "OK";
    ProcessRequest(t.run, item, "", status);
    EXPECT_EQ(t.dir.Read("CALLQS.OUT").find("Country  = ") != std::string::npos,
              c.country_line);
  }
}

TEST_F(CountryLineTest, ServiceWithoutTheBitIsNeverAskedAndRepliesAsBefore) {
  std::string with_bit;
  Single("DL1ABC");
  with_bit = Reply();
  sam_.features = samapi::kFeatureByte;
  // Drops the codes of the first request, which was made with the country bit on.
  sam_.calls.clear();
  TestRun t(sam_.NewMultiplex());
  std::string item = "DL1ABC", status = "OK";
  ProcessRequest(t.run, item, "", status);
  EXPECT_EQ(t.dir.Read("CALLQS.OUT"), "SP N0CALL < CALLQS\r\nAccepted > QTH DL1ABC\r\n" +
                                          std::string(kGreeting) + NotFoundLine("DL1ABC") +
                                          "\r\n" + kSource);
  for (int code : sam_.calls) EXPECT_NE(code, 25);
  // Proves that the bit made a difference, so the check for code 25 is not passed by a fake that
  // had no country to give.
  EXPECT_NE(with_bit, t.dir.Read("CALLQS.OUT"));
}

TEST_F(CountryLineTest, CountryTextFromTheServiceIsDataAndCountsInTheSplit) {
  // CR and LF each come out as a blank, so "/EX" stays inside the Country line; on a line of its
  // own it closes a message in these replies.
  sam_.SetCountry("X1XY", {"Evil\r\n/EX\r\nSP ALL", "X1", "OC", 5, 60});
  Single("X1XY");
  EXPECT_THAT(Reply(),
              HasSubstr("Country  = Evil  /EX  SP ALL (X1), OC, CQ zone 5, ITU zone 60\r\n"));

  // The Country line counts in the split like the item's other lines: a split size
  // that three bare items reach only with the third is reached by two with it.
  TestRun t(sam_.NewMultiplex());
  // 2 * 64 + 1 = 129. Bare items would count 64, 128, 192 and split at the third. The Country line
  // adds 58 bytes, so the count goes 122, 244 and the second item splits.
  t.run.msg.split_size = 2.0 * static_cast<double>(NotFoundLine("X1XX").size()) + 1;
  for (const char* mode : {"1", "2", "0"}) {
    std::string item = "X1XX", status = "B";
    ProcessRequest(t.run, item, mode, status);
  }
  const std::string reply = t.dir.Read("CALLQS.OUT");
  // If no split was made, find() gives npos and this is the whole reply, which the size check
  // below rejects.
  const std::string before_split = reply.substr(0, reply.find("Continued in Split # 2"));
  ASSERT_NE(before_split.size(), reply.size());
  size_t items = 0;
  for (size_t at = before_split.find(NotFoundLine("X1XX")); at != std::string::npos;
       at = before_split.find(NotFoundLine("X1XX"), at + 1)) {
    ++items;
  }
  EXPECT_EQ(items, 1u) << reply;
}

}  // namespace
}  // namespace calldesk
