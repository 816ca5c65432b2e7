/*
 * Runs FindByName end to end against a fake SAM index held in the same process, and checks the
 * reply text, the callsigns listed, the bytes of the requests and the number of index calls. The
 * fixture's Find turns a subject line into the message words, prefix and kind, runs the search and
 * reads the reply file back. On the way the multiplex handler notes the requests before the fake
 * answers them, so that the key and the length of a walk can be judged afterwards. Replies,
 * requests and call counts outlive a search, so a test that searches again first clears whichever
 * of them it goes on to compare.
 */
#include "search/find_by_name.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/text.h"
#include "samapi/sam_record.h"
#include "tests/fake_sam.h"
#include "tests/reply_checks.h"
#include "tests/test_support.h"

namespace calldesk {
namespace {

using testing::FullListing;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Fixes the address and dates, so that a test gives only what the walk judges. The default class E
// is the one EFIND asks for, so a record meant to be passed over by that search must name another
// letter.
samapi::SamFields Person(const std::string& call, const std::string& last, const std::string& first,
                         char middle = ' ', char cls = 'E') {
  samapi::SamFields f;
  f.callsign = call;
  f.class_letter = cls;
  f.last_name = last;
  f.first_name = first;
  f.middle_initial = middle;
  f.address = "12 OAK ST";
  f.city = "NASHUA";
  f.state = "NH";
  f.zip = "03060";
  f.licence_date = 100;
  f.licence_year = 15;
  f.expiry_date = 100;
  f.expiry_year = 35;
  return f;
}

// Splits at white space only: MARY_ANN stays one word, and turning "_" and "-" into blanks is left
// to FindByName. Two blanks in a row give no empty word.
std::vector<std::string> SplitWords(const std::string& subject) {
  std::vector<std::string> words;
  std::istringstream in(subject);
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

// Has to equal kMaxWalkSteps, which sits in an unnamed namespace of find_by_name.cc and cannot be
// used here. WalkEndsAfterItsStepBound compares the two exactly, so change them together.
constexpr int kWalkBound = 100000;  // the documented bound of index steps per walk

class FindByNameTest : public ::testing::Test {
 protected:
  // The greeting takes its name from this record, which is why kGreeting says John.
  FindByNameTest() {
    // The sender: first in the index, so no walk reaches it.
    sam.Add(Person("N0CALL", "AAAAA", "JOHN"));
  }

  // With lying_record empty, a request is noted and passed to the fake. With it set, a function 6
  // request also opens a new counter in walk_steps, while function 7 is answered here and reaches
  // neither requests nor the fake, so Calls(7) does not see those steps. The counter must exist
  // before the first step; FindByName keeps to this by locating a position before it walks.
  std::unique_ptr<Multiplex> Recording() {
    return NewInProcessMultiplex([this](Registers& r, std::string_view req, std::string& buf) {
      // The first byte of a request is its function code, so an empty request must not be indexed.
      if (!lying_record.empty() && !req.empty()) {
        // An index without end: every position holds one more record.
        if (req[0] == 6) walk_steps.push_back(0);
        // Past twice the walk's bound the index ends after all, so that a walk
        // without a bound fails this test instead of hanging it.
        if (req[0] == 7 && walk_steps.back() < 2 * kWalkBound) {
          ++walk_steps.back();
          r.ax = static_cast<uint16_t>(sam.id * 256 + 1);
          samapi::PutRecordAnswer(buf, lying_record);
          return;
        }
      }
      // The request is only a view, so its bytes are copied, and this is done before the fake
      // handles it so that unanswered requests are noted as well.
      requests.emplace_back(req);
      sam.Handle(r, req, buf);
    });
  }

  /// Runs the search for `subject` as the dispatcher hands it over; returns the
  /// reply file.
  std::string Find(const std::string& subject) {
    t.run.msg.subject = subject;
    std::vector<std::string> w = SplitWords(subject);
    // Pads with empty words, which also wipes what an earlier search in the same test left behind.
    // FindByName tells its three name forms apart by which of these words are empty.
    w.resize(5);
    for (int i = 0; i < 5; ++i) t.run.msg.words[i] = w[i];
    const std::string& w1 = t.run.msg.words[0];
    // The prefix is what stands before the last four letters: EFIND gives "E", VEFIND gives "VE"
    // and plain FIND gives nothing.
    t.run.msg.find_prefix = w1.size() > 4 ? w1.substr(0, w1.size() - 4) : "";
    std::string kind = EndsWith(w1, "MORE") ? "FM" : "F";
    // The words go in by reference and may come back with blanks for "_" and "-"; the subject
    // keeps its spelling, as the Accepted line shows.
    FindByName(t.run, t.run.msg.words[1], t.run.msg.words[2], t.run.msg.words[3], kind);
    return t.dir.Read("CALLQS.OUT");
  }

  // Counts only calls the fake handled itself.
  int Calls(int code) const {
    int n = 0;
    for (int c : sam.calls) n += c == code;
    return n;
  }

  /// Requests of function `code`, in order.
  std::vector<std::string> Requests(int code) const {
    std::vector<std::string> out;
    for (const auto& r : requests)
      if (!r.empty() && static_cast<unsigned char>(r[0]) == code) out.push_back(r);
    return out;
  }

  /// The key bytes of the n-th function 6 request.
  std::string Key(size_t n = 0) const {
    // A function 6 request is 6 bytes, the key, then 501 bytes. The key length is worked out from
    // the size because leading blanks shorten it: FIND SMITH has 21 + 12 + 1 + 1 = 35 key bytes in
    // a request of 542. at() throws if fewer searches were made than the test expects.
    std::string r = Requests(6).at(n);
    return r.substr(6, r.size() - 6 - 501);
  }

  testing::FakeSam sam;
  std::vector<std::string> requests;
  std::string lying_record;     ///< when set, the answer to every function 7 call
  std::vector<int> walk_steps;  ///< function 7 calls after each function 6 call
  // Must stay the last member: the handler made by Recording uses the members above through this,
  // so they have to be built before it and destroyed after it.
  testing::TestRun t{Recording()};
};

/// Callsigns of the summary lines of a condensed reply, in order.
std::vector<std::string> CondensedListing(const std::string& reply) {
  std::vector<std::string> calls;
  const std::string head =
      "Condensed reply, re-request desired name by Callsign for added information\r\n\r\n";
  size_t p = reply.find(head);
  // A full reply lacks this heading, so it gives an empty list, not an error.
  if (p == std::string::npos) return calls;
  p += head.size();
  for (;;) {
    size_t e = reply.find("\r\n", p);
    // An empty line closes the listing. The MORE block begins with one, and a listing without that
    // block is followed by one too.
    if (e == std::string::npos || e == p) break;
    std::string line = reply.substr(p, e - p);
    calls.push_back(line.substr(0, line.find(' ')));
    p = e + 2;
  }
  return calls;
}

const char kGreeting[] = "\r\nHello John here is the CallSign information you requested\r\n\r\n";
// Repeats the wording of kNothingFound, so a change to that text has to be made here as well.
const char kNothing[] =
    "Sorry nothing  matching  your  subject search criteria was found.\r\n"
    "You may send another request with an alternate search specification.\r\n";

// The two blanks in "A  JONES" are right: a last name alone is searched with first name A, and the
// middle piece is a zero byte, which BeforeZero drops. EFIND and MORE make no second search, so
// their replies have no header.
TEST_F(FindByNameTest, WholeRepliesWithoutRecordsAreExact) {
  struct Case {
    std::string subject;
    double limit;
    std::string expected;
  } cases[] = {
      {"FIND JONES", 2000,
       "SP N0CALL < CALLQS\r\nAccepted > FIND JONES\r\n" + std::string(kGreeting) +
           "Your data request for A  JONES found nothing\r\n"
           "A second search for Lastname JONES found the following\r\n" +
           kNothing + "\r\n\r\n"},
      {"FIND PAT Q JONES", 2000,
       "SP N0CALL < CALLQS\r\nAccepted > FIND PAT Q JONES\r\n" + std::string(kGreeting) +
           "Your data request for PAT Q JONES found nothing\r\n"
           "A second search for Lastname JONES found the following\r\n" +
           kNothing + "\r\n\r\n"},
      {"EFIND JONES", 2000,
       "SP N0CALL < CALLQS\r\nAccepted > EFIND JONES\r\n" + std::string(kGreeting) + kNothing +
           "Special ?FIND searches check the closest name to your criteria and then will\r\n"
           "continue for 25 more listings looking for the Class you requested. Try again\r\n"
           "\r\n\r\n"},
      {"MORE JONES", 2000,
       "SP N0CALL < CALLQS\r\nAccepted > MORE JONES\r\n" + std::string(kGreeting) + kNothing +
           "\r\n\r\n"},
      {"FIND SMITH", 0,
       "SP N0CALL < CALLQS\r\nUnavailable > FIND SMITH\r\n" + std::string(kGreeting) +
           "Sorry the FIND feature has not been activated by the sysop \r\n\r\n\r\n"},
      {"MORE JOHN SMITH", 0,
       "SP N0CALL < CALLQS\r\nUnavailable > MORE JOHN SMITH\r\n" + std::string(kGreeting) +
           "Sorry the MORE feature has not been activated by the sysop \r\n\r\n\r\n"},
  };
  // Matches the FIND SMITH case, whose limit of 0 must still keep it out of the reply.
  sam.Add(Person("W1AAA", "SMITH", "ADAM"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    t.dir.Write("CALLQS.OUT", "");
    sam.calls.clear();
    t.run.settings.find_size_limit = c.limit;
    EXPECT_EQ(Find(c.subject), c.expected);
  }
}

// The session is still opened when the limit is 0, since the reply greets the sender; only the
// locate and step calls must be absent.
TEST_F(FindByNameTest, FeatureOffMakesNoSearch) {
  t.run.settings.find_size_limit = 0;
  Find("FIND SMITH");
  EXPECT_EQ(Calls(6), 0);
  EXPECT_EQ(Calls(7), 0);
}

// Without a record for the sender the first name stays empty, and the greeting goes together with
// the blank lines around it.
TEST_F(FindByNameTest, NoGreetingForUnknownSender) {
  t.run.msg.sender_callsign = t.run.msg.sender = "K9NONE";
  EXPECT_EQ(Find("MORE JONES"),
            "SP K9NONE < CALLQS\r\nAccepted > MORE JONES\r\n" + std::string(kNothing) + "\r\n\r\n");
}

// A key is the last name in 21 bytes, the first name in 12, the middle initial or a zero byte, and
// a closing zero, all in lower case. EFIND sends zeros for the first name, so that the walk starts
// at the first entry of that last name. In "JOHN _ SMITH" the middle word becomes a blank and is
// trimmed away, leaving 34 bytes instead of 35.
TEST_F(FindByNameTest, KeyBytes) {
  const std::string z(1, '\0');
  auto pad = [](std::string s, size_t n) {
    s.resize(n, '\0');
    return s;
  };
  struct Case {
    std::string subject;
    std::string key;
  } cases[] = {
      {"FIND SMITH", pad("smith", 21) + pad("a", 12) + z + z},
      {"FIND JOHN SMITH", pad("smith", 21) + pad("john", 12) + z + z},
      {"FIND JOHN QUINCY SMITH", pad("smith", 21) + pad("john", 12) + "q" + z},
      {"EFIND JOHN SMI", pad("smi", 21) + pad("", 12) + z + z},
      {"FIND MARY_ANN VAN-DYKE", pad("van dyke", 21) + pad("mary ann", 12) + z + z},
      // Names longer than their fields are cut.
      {"FIND BARTHOLOMEWXAVIER ABCDEFGHIJKLMNOPQRSTUVWXYZ",
       "abcdefghijklmnopqrstu" + std::string("bartholomewx") + z + z},
      // Leading blanks of a piece are removed after padding: the key gets shorter.
      {"FIND _SMITH", pad("smith", 20) + pad("a", 12) + z + z},
      {"FIND JOHN _ SMITH", pad("smith", 21) + pad("john", 12) + z},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    // Key() reads the first function 6 request, and a FIND that lists nothing sends two, so the
    // requests of the case before have to go.
    requests.clear();
    Find(c.subject);
    EXPECT_EQ(Key(), c.key);
  }
}

// The search starts at first name A, behind W1NOF with its empty first name. SMITH JR is listed
// because a blank inside the stored last name passes the last-name test by itself; SMITHSON and
// SMYTHE are the two skips.
TEST_F(FindByNameTest, LastNameAloneListsThatNameFromFirstNameA) {
  sam.Add(Person("W1NOF", "SMITH", ""));  // sorts before first name A
  sam.Add(Person("W1AAA", "SMITH", "ADAM"));
  sam.Add(Person("W1BBB", "SMITH", "BOB", 'Q'));
  sam.Add(Person("W1JR", "SMITH JR", "CARL"));  // stored name with a blank
  sam.Add(Person("W1SON", "SMITHSON", "DAN"));
  sam.Add(Person("W1SMY", "SMYTHE", "EVE"));
  sam.Add(Person("W1SMZ", "SMZ", "FAY"));
  std::string reply = Find("FIND SMITH");
  EXPECT_THAT(FullListing(reply), ElementsAre("W1AAA", "W1BBB", "W1JR"));
  // Listed, then two skips, then the record that ends the walk is fetched.
  EXPECT_EQ(Calls(7), 6);
  EXPECT_EQ(Calls(6), 1);
  EXPECT_THAT(reply, HasSubstr("\r\nInformation source is the Dec 2026  SAM CallSign "
                               "database\r\n\r\n"));
}

// The first name is compared as a beginning, so JOHN also takes JOHNNY and JOHNZ. JOSEPH and KARL
// raise the skips to 2; that count is tested only after the next record is fetched, hence the
// sixth call for LARRY.
TEST_F(FindByNameTest, FirstNameFilterAndTwoSkipsEndTheListing) {
  sam.Add(Person("W1A", "SMITH", "JOHN"));
  sam.Add(Person("W1B", "SMITH", "JOHNNY"));
  sam.Add(Person("W1C", "SMITH", "JOSEPH"));
  sam.Add(Person("W1D", "SMITH", "JOHNZ"));  // sorts after JOHNNY, before JOSEPH
  sam.Add(Person("W1E", "SMITH", "KARL"));
  sam.Add(Person("W1F", "SMITH", "LARRY"));
  EXPECT_THAT(FullListing(Find("FIND JOHN SMITH")), ElementsAre("W1A", "W1B", "W1D"));
  EXPECT_EQ(Calls(7), 6);  // JOHN, JOHNNY, JOHNZ, JOSEPH, KARL, LARRY (ends)
}

// The key holds the initial, so the walk starts at W1Q and never meets W1A. R, S, T and the JOHNNY
// without an initial are then passed over; if they counted, the walk would end after two of them
// and W1NQ would be lost.
TEST_F(FindByNameTest, OtherMiddleInitialsAreNotSkips) {
  sam.Add(Person("W1A", "SMITH", "JOHN", 'A'));
  sam.Add(Person("W1Q", "SMITH", "JOHN", 'Q'));
  sam.Add(Person("W1R", "SMITH", "JOHN", 'R'));
  sam.Add(Person("W1S", "SMITH", "JOHN", 'S'));
  sam.Add(Person("W1T", "SMITH", "JOHN", 'T'));
  sam.Add(Person("W1NQ", "SMITH", "JOHNNY", 'Q'));
  sam.Add(Person("W1N", "SMITH", "JOHNNY"));
  EXPECT_THAT(FullListing(Find("FIND JOHN Q SMITH")), ElementsAre("W1Q", "W1NQ"));
}

// PAUL is a single skip, and it takes two to end the walk, so SMITH SR is still reached.
TEST_F(FindByNameTest, StoredNameWithBlankSkipsOnlyTheLastNameTest) {
  sam.Add(Person("W1A", "SMITH", "JOHN"));
  sam.Add(Person("W1B", "SMITH JR", "JOHN"));
  sam.Add(Person("W1C", "SMITH JR", "PAUL"));  // first-name test still applies
  sam.Add(Person("W1D", "SMITH SR", "JOHN"));
  EXPECT_THAT(FullListing(Find("FIND JOHN SMITH")), ElementsAre("W1A", "W1B", "W1D"));
}

// ZED sorts after ADAM and BOB, so the first walk starts behind both and lists nothing. The second
// search uses first name A and drops the first-name test, which brings both in.
TEST_F(FindByNameTest, SecondSearchByLastNameGetsAHeader) {
  sam.Add(Person("W1A", "SMITH", "ADAM"));
  sam.Add(Person("W1B", "SMITH", "BOB"));
  std::string reply = Find("FIND ZED SMITH");
  EXPECT_THAT(reply, HasSubstr(std::string(kGreeting) +
                               "Your data request for ZED  SMITH found nothing\r\n"
                               "A second search for Lastname SMITH found the following\r\n"
                               "\r\nCall     = W1A\r\n"));
  EXPECT_THAT(FullListing(reply), ElementsAre("W1A", "W1B"));
  ASSERT_EQ(Requests(6).size(), 2u);
  const std::string z(1, '\0');
  EXPECT_EQ(Key(1), "smith" + std::string(16, '\0') + "a" + std::string(11, '\0') + z + z);
}

// Here the last name is compared as a beginning, so SMI takes SMIALL, SMITH and SMITHERS, where a
// plain FIND wants the whole name. W1B fails on its class alone, and a record passed over like
// this is named on the console.
TEST_F(FindByNameTest, SpecialSearchKeepsOnlyItsClass) {
  sam.Add(Person("W1A", "SMIALL", "ANN", ' ', 'E'));
  sam.Add(Person("W1B", "SMITH", "BOB", ' ', 'T'));
  sam.Add(Person("W1C", "SMITH", "CARL", ' ', 'E'));
  sam.Add(Person("W1D", "SMITHERS", "DAN", ' ', 'E'));
  sam.Add(Person("W1E", "SMJ", "EVE", ' ', 'E'));
  std::string reply = Find("EFIND SMI");
  EXPECT_THAT(FullListing(reply), ElementsAre("W1A", "W1C", "W1D"));
  EXPECT_THAT(t.console.Statuses(),
              ::testing::Contains(Left("SRV>:Searching SMITH " + std::string(80, ' '), 80)));
}

// The walk ends once skips exceed 25, tested before a record is judged. With the match at 26 there
// are 25 skips and it is listed; at 27 there are 26 and the walk has ended. All last names match,
// so the miss count plays no part.
TEST_F(FindByNameTest, SpecialSearchEndsAfterTwentyFiveSkips) {
  for (int listed_at : {26, 27}) {
    SCOPED_TRACE(listed_at);
    testing::FakeSam fresh;
    fresh.Add(Person("N0CALL", "AAAAA", "JOHN"));
    for (int i = 1; i <= 30; ++i) {
      // Two digits keep the text order of the first names equal to their number order.
      std::string digits = (i < 10 ? "0" : "") + std::to_string(i);
      fresh.Add(Person("W1P" + digits, "SMITH", "P" + digits, ' ', i == listed_at ? 'E' : 'T'));
    }
    testing::TestRun run(fresh.NewMultiplex());
    run.run.msg.subject = "EFIND SMITH";
    run.run.msg.find_prefix = "E";
    std::string w2 = "SMITH", w3, w4;
    FindByName(run.run, w2, w3, w4, "F");
    std::vector<std::string> listed = FullListing(run.dir.Read("CALLQS.OUT"));
    if (listed_at == 26)
      EXPECT_THAT(listed, ElementsAre("W1P26"));
    else
      EXPECT_THAT(listed, ElementsAre());
  }
}

// The walk ends when misses exceed 3, so a fourth is still counted: TA to TD bring the count to 4
// and TE is fetched only to end it. All these records have class E, which does not save a record
// with another last name.
TEST_F(FindByNameTest, SpecialSearchEndsAfterThreeMisses) {
  sam.Add(Person("W1A", "SMITH", "ANN", ' ', 'E'));
  for (const char* last : {"TA", "TB", "TC", "TD", "TE", "TF"})
    sam.Add(Person(std::string("K1") + last, last, "X", ' ', 'E'));
  Find("EFIND SMITH");
  // SMITH, four misses, then the record that ends the walk.
  EXPECT_EQ(Calls(7), 6);
}

// Twelve records, W1SA JOHNA to W1SL JOHNL, where every second one has the initial Q. The last
// letter of a callsign thus gives both first name and initial, and the tests work out the expected
// MORE line from the last callsign listed. KARL and LEO fail a search for JOHN but belong to a
// MORE listing; SMITHSON belongs to neither.
class FindSizeLimitTest : public FindByNameTest {
 protected:
  FindSizeLimitTest() {
    sam.SetCounty("03060", "HILLSBOROUGH");
    for (int i = 0; i < 12; ++i)
      sam.Add(Person("W1S" + std::string(1, static_cast<char>('A' + i)), "SMITH",
                     "JOHN" + std::string(1, static_cast<char>('A' + i)), i % 2 ? 'Q' : ' '));
    sam.Add(Person("W1K", "SMITH", "KARL"));
    sam.Add(Person("W1L", "SMITH", "LEO"));
    sam.Add(Person("W1M", "SMITHSON", "MAX"));
  }
};

// With a limit of 500 the walk stops once the condensed text passes 300 bytes. The MORE line names
// the record just listed, not the one after it.
TEST_F(FindSizeLimitTest, LimitStopsTheListingWithAMoreLine) {
  t.run.settings.find_size_limit = 500;
  std::string reply = Find("FIND JOHN SMITH");
  std::vector<std::string> listed = CondensedListing(reply);
  ASSERT_FALSE(listed.empty());
  EXPECT_THAT(reply, Not(HasSubstr("Call     = ")));
  const std::string& last = listed.back();
  char letter = last.back();
  std::string middle = (letter - 'A') % 2 ? "Q " : "";
  std::string more_block =
      "\r\nMaximum packet filesize has been reached, to continue listing from this "
      "point\r\nsend another request to CALLQS@N0BBSX, Subject: MORE JOHN" +
      std::string(1, letter) + " " + middle + "SMITH\r\n";
  size_t head = reply.find("Condensed reply");
  size_t block = reply.find(more_block);
  ASSERT_NE(block, std::string::npos) << reply;
  EXPECT_THAT(reply.substr(block + more_block.size()),
              ::testing::StartsWith("\r\nInformation source is the"));
  // The check that stopped the walk saw the condensed text with its 200-byte margin
  // pass 500; the check before it did not.
  std::string before = reply.substr(head, block - head);
  EXPECT_GT(before.size() + 200, 500u);
  // The search starts before the closing CR LF of the last summary line, so it finds the end of
  // the line before. Everything up to there is the text as the previous check saw it.
  size_t prev_line = before.rfind("\r\n", before.size() - 3);
  EXPECT_LE(prev_line + 2 + 200, 500u);
}

// MORE uses the first name and initial only to find its starting place and then drops them as
// tests, so KARL and LEO follow the JOHNs. The record named in the MORE line is listed a second
// time, which is why the expected list starts with the last callsign of the first reply.
TEST_F(FindSizeLimitTest, MoreContinuesFromTheRecordWithEveryFirstName) {
  t.run.settings.find_size_limit = 500;
  std::string first = Find("FIND JOHN SMITH");
  std::vector<std::string> listed = CondensedListing(first);
  ASSERT_FALSE(listed.empty());
  size_t s = first.find("Subject: ");
  ASSERT_NE(s, std::string::npos);
  std::string subject = first.substr(s + 9, first.find("\r\n", s) - s - 9);

  t.dir.Write("CALLQS.OUT", "");
  t.run.settings.find_size_limit = 100000;
  requests.clear();
  std::string second = Find(subject);
  std::vector<std::string> expected;
  for (char c = listed.back().back(); c < 'A' + 12; ++c)
    expected.push_back("W1S" + std::string(1, c));
  expected.push_back("W1K");
  expected.push_back("W1L");
  EXPECT_THAT(FullListing(second), ElementsAreArray(expected));
  EXPECT_EQ(Requests(6).size(), 1u);
}

// The first run, with a limit far out of reach, measures the full text. The test for the full
// reply is size + 100 < limit, so a limit of size + 101 still gives it and size + 100 gives the
// condensed one.
TEST_F(FindSizeLimitTest, FullReplyNeedsHundredBytesToSpare) {
  t.run.settings.find_size_limit = 1e9;
  std::string reply = Find("FIND JOHNA SMITH");
  std::string before =
      "SP N0CALL < CALLQS\r\nAccepted > FIND JOHNA SMITH\r\n" + std::string(kGreeting);
  ASSERT_THAT(reply, ::testing::StartsWith(before));
  size_t end = reply.find("\r\nInformation source");
  ASSERT_NE(end, std::string::npos);
  size_t full_size = end - before.size();  // the CR LF after the text stays outside
  ASSERT_EQ(FullListing(reply).size(), 1u);

  for (double limit : {full_size + 101.0, full_size + 100.0}) {
    SCOPED_TRACE(limit);
    t.dir.Write("CALLQS.OUT", "");
    t.run.settings.find_size_limit = limit;
    std::string r = Find("FIND JOHNA SMITH");
    if (limit == full_size + 101.0) {
      EXPECT_EQ(r, reply);
    } else {
      EXPECT_THAT(FullListing(r), ElementsAre());
      EXPECT_THAT(CondensedListing(r), ElementsAre("W1SA"));
    }
  }
}

// Calls FindByName directly to see the words changed in place. The MORE line joins inner blanks
// with "_", so each name is again one word when sent back; the hyphen of VAN-DYKE therefore
// returns as "_".
TEST_F(FindByNameTest, BlanksAndHyphensStandForBlanks) {
  t.run.settings.find_size_limit = 500;
  for (int i = 0; i < 8; ++i)
    sam.Add(Person("K1V" + std::string(1, static_cast<char>('A' + i)), "VAN DYKE", "MARY ANN",
                   i == 7 ? 'Q' : ' '));
  std::string w1 = "FIND", w2 = "MARY_ANN", w3 = "VAN-DYKE", w4;
  t.run.msg.subject = "FIND MARY_ANN VAN-DYKE";
  t.run.msg.find_prefix = "";
  FindByName(t.run, w2, w3, w4, "F");
  EXPECT_EQ(w2, "MARY ANN");
  EXPECT_EQ(w3, "VAN DYKE");
  std::string reply = t.dir.Read("CALLQS.OUT");
  EXPECT_FALSE(CondensedListing(reply).empty());
  EXPECT_THAT(reply, HasSubstr(", Subject: MORE MARY_ANN VAN_DYKE\r\n"));
}

// Only a limit of exactly 0 turns the feature off. A negative one still searches, and as the full
// text can never fit, the condensed reply is written.
TEST_F(FindByNameTest, MoreLineWritesTheMiddleInitial) {
  t.run.settings.find_size_limit = -5;  // every check fails: the first record stops it
  sam.Add(Person("K1VQ", "VAN DYKE", "MARY ANN", 'Q'));
  EXPECT_THAT(Find("FIND MARY_ANN VAN_DYKE"), HasSubstr(", Subject: MORE MARY_ANN Q VAN_DYKE\r\n"));
}

TEST_F(FindByNameTest, FirstNameFieldWithoutZeroByteReadsEmpty) {
  t.run.settings.find_size_limit = -5;  // the first record judged writes the MORE line
  std::string record = samapi::EncodeSamRecord(Person("W1RAW", "SMITH", ""));
  // Bytes 30 to 41 are the first-name field. Twelve letters leave no zero byte in it, and WalkName
  // then gives an empty name; the last name cannot end up so, because ReadWalkRecord adds a zero
  // byte to it.
  record.replace(30, 12, "ABCDEFGHIJKL");
  sam.AddRaw(record);
  std::string reply = Find("FIND SMITH");
  EXPECT_THAT(CondensedListing(reply), ElementsAre("W1RAW"));
  EXPECT_THAT(reply, HasSubstr(", Subject: MORE  SMITH\r\n"));
  t.dir.Write("CALLQS.OUT", "");
  // With a first name asked for, the empty first name fails the test: only the
  // second search, by last name, lists it.
  t.run.settings.find_size_limit = 2000;
  EXPECT_THAT(Find("FIND ABC SMITH"), HasSubstr("Your data request for ABC  SMITH found nothing"
                                                "\r\nA second search for Lastname SMITH found "
                                                "the following\r\n\r\nCall     = W1RAW\r\n"));
}

// An all-zero field is read as a single zero byte, not as an empty string, and MoreName has to
// drop it. The blank in SMITH ARC puts the record behind the key for SMITH with first name A, so
// the walk meets it.
TEST_F(FindByNameTest, MoreLineWritesAnEmptyFirstNameAsNothing) {
  t.run.settings.find_size_limit = -5;  // the first record judged writes the MORE line
  sam.Add(Person("W1CLB", "SMITH ARC", ""));  // a club: its first-name field is all zero bytes
  std::string reply = Find("FIND SMITH");
  EXPECT_THAT(CondensedListing(reply), ElementsAre("W1CLB"));
  EXPECT_THAT(reply, HasSubstr(", Subject: MORE  SMITH_ARC\r\n"));
  EXPECT_EQ(reply.find('\0'), std::string::npos);
}

// W1US has the same name in the other index, so a search of the wrong one would show in the
// listing. VE has two letters and is therefore not taken for a class search.
TEST_F(FindByNameTest, CanadianPrefixSelectsTheCanadianIndex) {
  t.run.settings.find_size_limit = 500;
  sam.Add(Person("W1US", "TREMBLAY", "ANDRE"));
  for (int i = 0; i < 8; ++i) {
    samapi::SamFields f =
        Person("VE2A" + std::string(1, static_cast<char>('A' + i)), "TREMBLAY", "ANDRE");
    f.canadian = true;
    f.zip = "H2X1Y4 ";
    sam.Add(f);
  }
  std::string reply = Find("VEFIND ANDRE TREMBLAY");
  EXPECT_THAT(CondensedListing(reply), ::testing::Each(::testing::StartsWith("VE2A")));
  EXPECT_THAT(reply, HasSubstr(", Subject: VEMORE ANDRE TREMBLAY\r\n"));
  for (int code : {6, 7})
    for (const std::string& r : Requests(code)) {
      ASSERT_GE(r.size(), 6u);
      // The explicit length is needed, because the literal would otherwise end at its first zero
      // byte.
      EXPECT_EQ(r.substr(1, 5), std::string("\0\0\1\0\0", 5));  // byte 3 = 1
    }
}

// The first step lists ZZTOP and the second gets the blank answer that ends the walk, hence two
// calls.
TEST_F(FindByNameTest, WalkEndsAtTheEndOfTheIndex) {
  sam.Add(Person("W1A", "ZZTOP", "ADAM"));  // the last entry of the index
  EXPECT_THAT(FullListing(Find("FIND ZZTOP")), ElementsAre("W1A"));
  EXPECT_EQ(Calls(7), 2);
  t.dir.Write("CALLQS.OUT", "");
  sam.calls.clear();
  // Every record of a MORE past the end would pass its tests; the blank answer of
  // the first position past the index ends the walk at once.
  EXPECT_THAT(Find("MORE ZZZZZ"), HasSubstr(kNothing));
  EXPECT_EQ(Calls(7), 1);
}

// A service whose index never ends cannot keep the run busy. Every step here answers
// a record that FIND JOHN Q SMITH passes over without counting a skip (another
// middle initial): the walk ends after its bound as at the end of the index, and the
// second search by last name then lists the records up to the size limit.
TEST_F(FindByNameTest, WalkEndsAfterItsStepBound) {
  lying_record = samapi::EncodeSamRecord(Person("W1LIE", "SMITH", "JOHN", 'X'));
  std::string reply = Find("FIND JOHN Q SMITH");
  ASSERT_EQ(walk_steps.size(), 2u);
  // Exact because one pass of the loop makes one step, and neither the skips nor the condensed
  // text grow while all records are passed over.
  EXPECT_EQ(walk_steps[0], kWalkBound);
  EXPECT_LT(walk_steps[1], 100);
  EXPECT_THAT(reply, HasSubstr("Your data request for JOHN Q SMITH found nothing\r\n"
                               "A second search for Lastname SMITH found the following\r\n"));
  EXPECT_THAT(CondensedListing(reply), ::testing::Each("W1LIE"));
  EXPECT_THAT(reply, HasSubstr(", Subject: MORE JOHN X SMITH\r\n"));
  EXPECT_THAT(reply, ::testing::EndsWith(" SAM CallSign database\r\n\r\n"));
}

// Index text is data: the record's fields, its MORE line and the console lines of
// the walk hold no control byte of the record.
TEST_F(FindByNameTest, ControlBytesOfRecordsAreBlanksInTheReply) {
  t.run.settings.find_size_limit = -5;  // the first record judged writes the MORE line
  // The MORE line has three blanks before SMITH: the one after the first name, the initial 7F
  // turned into a blank, and the blank that follows an initial.
  sam.Add(Person("W1ESC", "SMITH", "JO\x1b[2JHN", '\x7f'));
  sam.edition = "Dec\r\n/EX\x1b";
  std::string reply = Find("FIND SMITH");
  EXPECT_EQ(testing::ReplyStructureProblem(reply), "");
  EXPECT_THAT(CondensedListing(reply), ElementsAre("W1ESC"));
  EXPECT_THAT(reply, HasSubstr("\r\nW1ESC JO [2JHN   SMITH 12 OAK ST NASHUA NH 03060 \r\n"));
  EXPECT_THAT(reply, HasSubstr(", Subject: MORE JO [2JHN   SMITH\r\n"));

  t.dir.Write("CALLQS.OUT", "");
  t.run.settings.find_size_limit = 2000;
  // The literal is split after \x9b because the digit 2 would otherwise be read as part of the hex
  // escape. The last name still begins with SMITH, so class G alone makes the walk pass the record
  // over and show its name on the console.
  sam.Add(Person("W1CSI", "SMITH\x9b" "2J\r\n/EX", "ZED", ' ', 'G'));  // passed over
  reply = Find("EFIND SMITH");
  EXPECT_EQ(testing::ReplyStructureProblem(reply), "");
  EXPECT_THAT(FullListing(reply), ElementsAre("W1ESC"));
  EXPECT_THAT(reply, HasSubstr("\r\nName     = JO [2JHN   SMITH \r\n"));
  EXPECT_THAT(reply, HasSubstr("\r\nInformation source is the Dec  /EX  SAM CallSign database"));
  std::vector<std::string> statuses = t.console.Statuses();
  EXPECT_THAT(statuses, ::testing::Contains(
                            Left("SRV>:Searching SMITH?2J??" "/EX " + std::string(80, ' '), 80)));
  for (const std::string& line : statuses)
    EXPECT_FALSE(testing::HoldsTerminalControls(line)) << line;
}

// With no answer to function 6 there are no 12 bytes to take a position from, and the length check
// must raise the error before Le32 reads bytes 8 to 11. The exception is caught by hand so that
// its number can be compared too.
TEST_F(FindByNameTest, UnansweredPositionIsAnExecutionError) {
  sam.answering = false;
  std::string w2 = "SMITH", w3, w4;
  t.run.msg.subject = "FIND SMITH";
  try {
    FindByName(t.run, w2, w3, w4, "F");
    ADD_FAILURE() << "no error";
  } catch (const ExecutionError& e) {
    EXPECT_EQ(e.number(), kErrInvalidArgument);
  }
}

}  // namespace
}  // namespace calldesk
