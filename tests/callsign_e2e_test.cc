// Callsign requests end to end: the real `calldesk` answering a real `samapid` that
// serves a database built by the real `samdb` from licence files written here.
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frame/run.h"
#include "tests/e2e_support.h"
#include "tests/test_support.h"

namespace calldesk::testing {
namespace {

// One licence of the FCC files: its EN, HD and AM lines.
struct Licence {
  std::string usi;
  std::string call;
  char status = 'A';
  std::string applicant = "I";  // I individual, B club
  std::string entity, first, mi, last;
  std::string street, city, state, zip;
  std::string grant, expires, cancelled;
  std::string operator_class;
  std::string previous_call;
};

std::string Join(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) out += (i ? "|" : "") + fields[i];
  return out + "\r\n";
}

std::string EnLine(const Licence& l) {
  std::vector<std::string> f(30);
  f[0] = "EN", f[1] = l.usi, f[4] = l.call, f[5] = "L", f[6] = "L0" + l.usi;
  f[7] = l.entity, f[8] = l.first, f[9] = l.mi, f[10] = l.last;
  f[15] = l.street, f[16] = l.city, f[17] = l.state, f[18] = l.zip;
  f[21] = "000", f[22] = "000" + l.usi, f[23] = l.applicant;
  return Join(f);
}

std::string HdLine(const Licence& l) {
  std::vector<std::string> f(59);
  f[0] = "HD", f[1] = l.usi, f[2] = "000" + l.usi, f[4] = l.call;
  f[5] = std::string(1, l.status), f[6] = "HA", f[7] = l.grant, f[8] = l.expires;
  f[9] = l.cancelled, f[18] = "N", f[28] = "N", f[30] = l.first, f[32] = l.last;
  f[42] = l.grant, f[43] = l.cancelled.empty() ? l.grant : l.cancelled;
  return Join(f);
}

std::string AmLine(const Licence& l) {
  std::vector<std::string> f(18);
  f[0] = "AM", f[1] = l.usi, f[4] = l.call, f[5] = l.operator_class, f[15] = l.previous_call;
  return Join(f);
}

std::vector<Licence> Licences() {
  return {
      {"3200001", "N0CALL", 'A', "I", "SMITH, JOHN Q", "JOHN", "Q", "SMITH", "12 MAIN ST",
       "NASHUA", "NH", "03060", "03/15/2019", "03/15/2029", "", "E", ""},
      {"3200002", "K1ABC", 'A', "I", "JONES, MARY", "MARY", "", "JONES", "5 ELM ST", "KEENE", "NH",
       "03431", "07/04/2020", "07/04/2030", "", "G", ""},
      {"3200003", "W1AW", 'A', "B", "ARRL INC", "", "", "", "225 MAIN ST", "NEWINGTON", "CT",
       "06111", "01/02/2018", "01/02/2028", "", "", ""},
      // A vanity change: KD1OLD was given up for AA1NEW.
      {"3200004", "KD1OLD", 'C', "I", "BROWN, DAVID", "DAVID", "", "BROWN", "88 PINE AVE",
       "NASHUA", "NH", "03060", "02/10/2010", "02/10/2020", "03/01/2019", "T", ""},
      {"3200005", "AA1NEW", 'A', "I", "BROWN, DAVID", "DAVID", "", "BROWN", "88 PINE AVE",
       "NASHUA", "NH", "03060", "03/01/2019", "03/01/2029", "", "E", "KD1OLD"},
  };
}

std::string CountyFile() {
  return "US\t03060\tNashua\tNew Hampshire\tNH\tHillsborough\t011\t\t\t42.7\t-71.4\t4\n"
         "US\t03431\tKeene\tNew Hampshire\tNH\tCheshire\t005\t\t\t42.9\t-72.3\t4\n"
         "US\t06111\tNewington\tConnecticut\tCT\tHartford\t003\t\t\t41.7\t-72.7\t4\n";
}

// Replaces every time-dependent text with a fixed mark: the request stamps of split
// subjects and the date and time lines of the run log.
std::string Timeless(const std::string& text) {
  std::string out = std::regex_replace(text, std::regex("#[0-9]{6} [0-9]{4}"), "#STAMP");
  out = std::regex_replace(out, std::regex("[0-9]{2}-[0-9]{2}-[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}"),
                           "DATE TIME");
  return out;
}

std::string RequestStampNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "#%y%m%d %H%M", &tm);
  return buf;
}

class CallsignE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string en, hd, am;
    for (const Licence& l : Licences()) {
      en += EnLine(l);
      hd += HdLine(l);
      am += AmLine(l);
    }
    dir_.Write("uls/EN.dat", en);
    dir_.Write("uls/HD.dat", hd);
    dir_.Write("uls/AM.dat", am);
    dir_.Write("counties.txt", CountyFile());
    dir_.Write("bbs/CALLDESK.CFG",
               // Lines 3 and 5 hold a blank: an empty line would be skipped.
               CrLf({"N0BBSX", "CALLQS", " ", "WP\\", " ", "2000", "5000"}));
    dir_.Write("bbs/MSGCUT.CFG", CrLf({"; small parts for the N1BBS link", "N1BBS 300"}));
    dir_.Write("bbs/CALLDESK.TRL", CrLf({"Send I for help with this service"}));
    dir_.Write("bbs/ROTATE.TRL", CrLf({"2   ", "73 de N0BBSX", "Good DX"}));
    dir_.Write("bbs/WP/5E.WP",
               "C~N9NONE N~Bob Q~N0BBSX.#NH.USA.NA Z~03060 O~261201 E~270101 L~Nashua NH\n");
    RunSamdb({"import", "--uls", dir_.File("uls"), "--db", dir_.File("sam.db"), "--zip-dir",
              dir_.File("bbs"), "--counties", dir_.File("counties.txt"), "--edition", "Dec 2026 "},
             dir_.path());
  }

  // Runs `calldesk` in bbs/ on `incoming` against a fresh samapid.
  ProcessResult Run(const std::string& incoming) {
    dir_.Write("bbs/CALLQS.IN", incoming);
    const int id = UniqueSamapiId();
    SamapidProcess samapid(dir_.File("sam.db"), id);
    EXPECT_TRUE(samapid.WaitReady()) << samapid.Stderr();
    ProcessResult r = RunProcess({Binary("calldesk")}, dir_.File("bbs"),
                                 {"SAMAPI=" + std::to_string(id)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  ScopedTempDir dir_;
};

const std::string kBanner = kBannerLine;
const char kHello[] = "Hello John here is the CallSign information you requested";
const char kSource[] = "Information source is the Dec 2026  SAM CallSign database";
const char kNoWpage[] = "Home BBS = No Wpage data on file";

std::vector<std::string> K1abc() {
  return {"Call     = K1ABC",           "Name     = MARY JONES ",
          "Address  = 5 ELM ST ",       "City     = KEENE NH 03431 ",
          "County   = Cheshire ",       "Class    = General",
          "Licensed = July 4, 2020",    "Expires  = July 4, 2030",
          kNoWpage};
}
std::vector<std::string> W1aw() {
  return {"Call     = W1AW",           "Name     = ARRL INC ",
          "Address  = 225 MAIN ST ",   "City     = NEWINGTON CT 06111 ",
          "County   = Hartford ",      "Class    = Club",
          "Licensed = January 2, 2018", "Expires  = January 2, 2028",
          kNoWpage};
}

std::vector<std::string> Cat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(CallsignE2eTest, SubjectTextSplitSuccessorAndRotation) {
  const std::string incoming = CrLf({
      // 1: subject callsign, sender with a home BBS.
      "SP CALLQS @ N0BBSX < N0CALL $261224A1",
      "K1ABC",
      "R:261224/1200Z @:N0BBSX.#NH.USA.NA [Nashua]",
      "Please send the address",
      "/EX",
      // 2: a list of three in the text, the last not in the database.
      "SP CALLQS @ N0BBSX < N0CALL $261224A2",
      "",
      "K1ABC",
      "w1aw",
      "N9NONE",
      "/EX",
      // 3: a replaced callsign, followed to its successor.
      "SP CALLQS @ N0BBSX < N0CALL $261224A3",
      "QTH KD1OLD",
      "/EX",
      // 4: a sender whose link takes parts of 300 bytes.
      "SP CALLQS @ N0BBSX < N0CALL $261224A4",
      "LOOKUPS",
      "R:261224/1201Z @:N1BBS",
      "K1ABC",
      "W1AW",
      "/EX",
      // 5: nothing to look up.
      "SP CALLQS @ N0BBSX < N0CALL $261224A5",
      "HELLO",
      "how are you",
      "/EX",
  });
  Run(incoming);

  const std::string trailer = "Send I for help with this service";
  std::vector<std::string> new_call = {"New Call = AA1NEW",
                                       "Old Call = KD1OLD",
                                       "Name     = DAVID BROWN ",
                                       "Address  = 88 PINE AVE ",
                                       "City     = NASHUA NH 03060 ",
                                       "County   = Hillsborough ",
                                       "Class    = Extra",
                                       "Licensed = March 1, 2019",
                                       "Expires  = March 1, 2029",
                                       kNoWpage};
  std::vector<std::string> not_found = {
      "Call     = N9NONE Not in the SAM CallSign database at this time ",
      "Information found in Wpages is:",
      "Call     = N9NONE",
      "Name     = Bob",
      "Home BBS = N0BBSX.#NH.USA.NA",
      "Zipcode  = 03060",
      "Location = Nashua NH",
      "Last on  = 261201",
      "Expires  = 270101"};
  const std::string expected = CrLf(Cat({
      {"SP N0CALL@N0BBSX.#NH.USA.NA < CALLQS", "Accepted > QTH K1ABC", "", kHello, ""},
      K1abc(),
      {"", kSource, "", trailer, "", "73 de N0BBSX", kBanner, "/EX"},

      {"SP N0CALL < CALLQS", "Accepted > CallSign request", "", kHello, ""},
      K1abc(), {"", ""}, W1aw(), {"", ""}, not_found,
      {"", kSource, "", trailer, "", "Good DX", kBanner, "/EX"},

      {"SP N0CALL < CALLQS", "Accepted > QTH KD1OLD < New call > AA1NEW", "", kHello, ""},
      new_call,
      {"", kSource, "", trailer, "", "73 de N0BBSX", kBanner, "/EX"},

      {"SP N0CALL@N1BBS < CALLQS", "Accepted > CallSign request", "", kHello, ""},
      K1abc(), {"", ""},
      {"", "Continued in Split # 2", "/EX", "SP N0CALL@N1BBS < CALLQS", "Split # 2 > #STAMP",
       "Continued from Split # 1", ""},
      W1aw(),
      {"", kSource, "", trailer, "", "Good DX", kBanner, "/EX"},

      {"SP N0CALL < CALLQS", "Not recognized > HELLO", "Sorry John :", "",
       "CALLQS@N0BBSX has found a message from you we cannot process ",
       "Possibly your request was not formatted properly, please try again",
       "or use Subject: I or INFO for help.", "{ Error Diagnosis is }",
       "No calls found in either Subject or text",
       "The word FIND must prefix any search by name requests",
       "All FIND requests must be in the message Subject", "", "", kBanner, "", "/EX"},
  }));
  EXPECT_EQ(Timeless(dir_.Read("bbs/CALLQS.OUT")), expected);
  // Four processed replies moved the counter four times; the HELLO reply did not.
  EXPECT_EQ(dir_.Read("bbs/ROTATE.TRL"), CrLf({" 2  ", "73 de N0BBSX", "Good DX"}));

  const std::string separator(66, '-');
  EXPECT_EQ(Timeless(dir_.Read("bbs/CALLDESK.LOG")),
            CrLf({"SP N0BBSX < CALLQS", "CALLDESK log >DATE TIME", "",
                  "DATE TIME", "From > N0CALL@N0BBSX.#NH.USA.NA ( K1ABC ) ( OK )", separator,
                  "DATE TIME", "From > N0CALL ( Batch ) ( OK )", "Search K1ABC W1AW N9NONE ",
                  separator,
                  "DATE TIME", "From > N0CALL ( QTH KD1OLD ) ( OK )", separator,
                  "DATE TIME", "From > N0CALL@N1BBS ( LOOKUPS ) ( OK )", "Search K1ABC W1AW ",
                  separator,
                  "DATE TIME", "From > N0CALL ( HELLO ) ( Not recognized  )", separator}));
  EXPECT_FALSE(dir_.Exists("bbs/CALLQS.IN"));
  EXPECT_FALSE(dir_.Exists("bbs/ERROR.LOG"));
}

TEST_F(CallsignE2eTest, SplitSubjectCarriesTheRequestStampOfTheRun) {
  const std::string before = RequestStampNow();
  Run(CrLf({"SP CALLQS @ N0BBSX < N0CALL $261224B1", "", "R:261224/1201Z @:N1BBS", "K1ABC",
            "W1AW", "/EX"}));
  const std::string after = RequestStampNow();
  const std::string out = dir_.Read("bbs/CALLQS.OUT");
  EXPECT_TRUE(out.find("Split # 2 > " + before + "\r\n") != std::string::npos ||
              out.find("Split # 2 > " + after + "\r\n") != std::string::npos)
      << out;
}

TEST_F(CallsignE2eTest, RepliesAreAppendedBehindEarlierOnes) {
  dir_.Write("bbs/CALLQS.OUT", "earlier reply\r\n");
  Run(CrLf({"SP CALLQS @ N0BBSX < N0CALL $261224C1", "K1ABC", "/EX"}));
  const std::string out = dir_.Read("bbs/CALLQS.OUT");
  EXPECT_EQ(out.rfind("earlier reply\r\nSP N0CALL < CALLQS\r\nAccepted > QTH K1ABC\r\n", 0), 0u)
      << out;
}

}  // namespace
}  // namespace calldesk::testing
