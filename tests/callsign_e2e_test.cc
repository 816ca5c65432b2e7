// Callsign requests end to end: the real `calldesk` answering from a database built
// by the real `samdb` from licence files written here, once through a real `samapid`
// and once reading the file itself (SAMDB), with the same bytes on both paths.
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/run.h"
#include "samapi/import/cty_test_file.h"
#include "tests/e2e_support.h"
#include "tests/test_support.h"
#include "tests/uls_files.h"

namespace calldesk::testing {
namespace {

using ::testing::HasSubstr;

// Drives a batch of callsign requests through the real programs and compares the replies byte for
// byte. The fixture writes licence, county, trailer and Wpages files, imports them into a scratch
// sam.db, and Run() then feeds one CALLQS.IN to calldesk on both database paths and checks that
// they agree. Tests read what the service path left in bbs/, after Timeless() has blanked the
// clock where exact text is compared. The expected blocks restate the licence data by hand, so a
// change to either side needs the other changed too. A derived fixture rebuilds the same database
// with country and grid data.
std::vector<UlsLicence> Licences() {
  // K1ABC carries no dates here, yet its replies expect July 4, 2020 and July 4, 2030: those come
  // from the defaults behind UlsLicence. N9NONE is left out on purpose, as the tests need a
  // callsign that no licence holds.
  return {
      {.usi = "3200001", .call = "N0CALL", .first = "JOHN", .mi = "Q", .last = "SMITH",
       .street = "12 MAIN ST", .city = "NASHUA", .state = "NH", .zip = "03060",
       .operator_class = "E", .grant = "03/15/2019", .expires = "03/15/2029"},
      {.usi = "3200002", .call = "K1ABC", .first = "MARY", .last = "JONES", .street = "5 ELM ST",
       .city = "KEENE", .state = "NH", .zip = "03431", .operator_class = "G"},
      {.usi = "3200003", .call = "W1AW", .street = "225 MAIN ST", .city = "NEWINGTON",
       .state = "CT", .zip = "06111", .applicant = "B", .entity = "ARRL INC",
       .grant = "01/02/2018", .expires = "01/02/2028"},
      // A vanity change: KD1OLD was given up for AA1NEW.
      {.usi = "3200004", .call = "KD1OLD", .first = "DAVID", .last = "BROWN",
       .street = "88 PINE AVE", .city = "NASHUA", .state = "NH", .zip = "03060",
       .operator_class = "T", .status = "C", .grant = "02/10/2010", .expires = "02/10/2020",
       .cancelled = "03/01/2019"},
      {.usi = "3200005", .call = "AA1NEW", .first = "DAVID", .last = "BROWN",
       .street = "88 PINE AVE", .city = "NASHUA", .state = "NH", .zip = "03060",
       .operator_class = "E", .grant = "03/01/2019", .expires = "03/01/2029",
       .previous_call = "KD1OLD"},
  };
}

std::string CountyFile() {
  // Tab-separated, with the zipcode in field 2, the county in field 6 and the centre's latitude
  // and longitude in fields 10 and 11. The empty fields 8 and 9 must stay, or the coordinates move
  // out of their columns.
  return "US\t03060\tNashua\tNew Hampshire\tNH\tHillsborough\t011\t\t\t42.7\t-71.4\t4\n"
         "US\t03431\tKeene\tNew Hampshire\tNH\tCheshire\t005\t\t\t42.9\t-72.3\t4\n"
         "US\t06111\tNewington\tConnecticut\tCT\tHartford\t003\t\t\t41.7\t-72.7\t4\n";
}

// Replaces every time-dependent text with a fixed mark: the request stamps of split
// subjects and the date and time lines of the run log.
std::string Timeless(const std::string& text) {
  // Turns "#261224 1201" into "#STAMP". "Split # 2" is untouched because a blank follows its mark,
  // and so are the "$261224A1" message ids.
  std::string out = std::regex_replace(text, std::regex("#[0-9]{6} [0-9]{4}"), "#STAMP");
  // Matches the log's form, such as "12-24-2026 09:30:05", and leaves the text around it in place.
  out = std::regex_replace(out, std::regex("[0-9]{2}-[0-9]{2}-[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}"),
                           "DATE TIME");
  return out;
}

// The runs keep the time of the zone their environment gives them, UTC.
std::string RequestStampNow() {
  // UTC through gmtime_r, so the zone of the machine running the test has no effect. The result,
  // such as "#261224 1201", is 12 characters and fits the buffer with its terminator.
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "#%y%m%d %H%M", &tm);
  return buf;
}

class CallsignE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // All input files are written before the import below, which reads the licences and counties
    // and puts the zip index into bbs/, beside the files calldesk works with.
    WriteUlsFiles(dir_, "uls", Licences());
    dir_.Write("counties.txt", CountyFile());
    dir_.Write("bbs/CALLDESK.CFG",
               // Lines 3 and 5 hold a blank: an empty line would be skipped.
               CrLf({"N0BBSX", "CALLQS", " ", "WP\\", " ", "2000", "5000"}));
    // Gives the N1BBS link its limit of 300; only requests whose R: line names N1BBS are expected
    // to come back split.
    dir_.Write("bbs/MSGCUT.CFG", CrLf({"; small parts for the N1BBS link", "N1BBS 300"}));
    dir_.Write("bbs/CALLDESK.TRL", CrLf({"Send I for help with this service"}));
    // The first line is the rotation counter, the others are the texts it alternates between. From
    // this state the first reply gets "73 de N0BBSX" and the second "Good DX".
    dir_.Write("bbs/ROTATE.TRL", CrLf({"2   ", "73 de N0BBSX", "Good DX"}));
    // The fields of this line come back in the not_found block: N~ as Name, Q~ as Home BBS, Z~ as
    // Zipcode, L~ as Location, O~ as Last on and E~ as Expires.
    dir_.Write("bbs/WP/5E.WP",
               "C~N9NONE N~Bob Q~N0BBSX.#NH.USA.NA Z~03060 O~261201 E~270101 L~Nashua NH\n");
    // Country and grid data are switched off, so the exact replies of the base fixture hold no
    // Country or Grid line.
    RunSamdb({"import", "--no-cty", "--no-grid",
              "--uls", dir_.File("uls"), "--db", dir_.File("sam.db"), "--zip-dir",
              dir_.File("bbs"), "--counties", dir_.File("counties.txt"), "--edition", "Dec 2026 "},
             dir_.path());
  }

  // Runs `calldesk` in bbs/ on `incoming` against a fresh samapid, and the same batch
  // in a copy of bbs/ with the run reading sam.db itself: both must leave the same
  // bytes in every file the run writes.
  ProcessResult Run(const std::string& incoming) {
    dir_.Write("bbs/CALLQS.IN", incoming);
    BothPaths both = RunOnBothPaths(dir_.File("bbs"), dir_.File("embedded"), dir_.File("sam.db"));
    EXPECT_EQ(both.embedded.exit_code, 0) << both.embedded.err;
    // A reference into the local `both`; returning by value copies the result before `both` goes
    // away.
    const ProcessResult& r = both.service;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(r.timed_out);
    for (const char* file :
         {"CALLQS.OUT", "CALLDESK.LOG", "ROTATE.TRL", "CALLQS.IN", "ERROR.LOG"}) {
      SCOPED_TRACE(file);
      const std::string name = std::string("/") + file;
      // A file may be absent, as CALLQS.IN is after a processed batch, but then it must be absent
      // on both paths. Contents are read only when both copies exist.
      const bool there = dir_.Exists("bbs" + name);
      EXPECT_EQ(dir_.Exists("embedded" + name), there);
      if (there && dir_.Exists("embedded" + name)) {
        EXPECT_EQ(Timeless(dir_.Read("embedded" + name)), Timeless(dir_.Read("bbs" + name)));
      }
    }
    return r;
  }

  ScopedTempDir dir_;
};

const std::string kBanner = kBannerLine;
const char kHello[] = "Hello John here is the CallSign information you requested";
// The two blanks after 2026 are deliberate: the edition is imported as "Dec 2026 " with its own
// trailing blank, and the sentence adds another.
const char kSource[] = "Information source is the Dec 2026  SAM CallSign database";
const char kNoWpage[] = "Home BBS = No Wpage data on file";

// The trailing blanks on some lines belong to the reply format and are compared too. Class "G"
// reads General, and Cheshire is found through zipcode 03431 in CountyFile().
std::vector<std::string> K1abc() {
  return {"Call     = K1ABC",           "Name     = MARY JONES ",
          "Address  = 5 ELM ST ",       "City     = KEENE NH 03431 ",
          "County   = Cheshire ",       "Class    = General",
          "Licensed = July 4, 2020",    "Expires  = July 4, 2030",
          kNoWpage};
}
// With applicant type "B" the name comes from the entity field and the class reads Club, though
// the licence has no operator class.
std::vector<std::string> W1aw() {
  return {"Call     = W1AW",           "Name     = ARRL INC ",
          "Address  = 225 MAIN ST ",   "City     = NEWINGTON CT 06111 ",
          "County   = Hartford ",      "Class    = Club",
          "Licensed = January 2, 2018", "Expires  = January 2, 2028",
          kNoWpage};
}

// Joins the blocks in order into one list, so shared records and literal lines can be mixed and
// passed to CrLf() as one text.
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
  // Following KD1OLD to AA1NEW replaces the single Call line with a New Call and Old Call pair;
  // the dates are those of the new licence, not the cancelled one.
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
  // One block per request, in batch order. In the split reply the break falls between the two
  // records, and only the last part carries the source line and trailers. The HELLO reply has the
  // banner but neither trailer.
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
  // An empty subject is logged as "Batch", others as they were sent. Requests whose callsigns came
  // from the text gain a Search line, which lists N9NONE although it was not found and shows w1aw
  // in capitals.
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
  // The stamp is taken on both sides of the run because the minute may turn meanwhile: with
  // "#261224 1159" before and "#261224 1200" after, either is accepted.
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
  // Must be in place before Run(), so that calldesk finds an existing output file when it starts.
  dir_.Write("bbs/CALLQS.OUT", "earlier reply\r\n");
  Run(CrLf({"SP CALLQS @ N0BBSX < N0CALL $261224C1", "K1ABC", "/EX"}));
  const std::string out = dir_.Read("bbs/CALLQS.OUT");
  // rfind with position 0 can match only at the start, so this demands that the old text comes
  // first with the new reply directly behind it.
  EXPECT_EQ(out.rfind("earlier reply\r\nSP N0CALL < CALLQS\r\nAccepted > QTH K1ABC\r\n", 0), 0u)
      << out;
}

// Country and grid data in the database: the same licences, rebuilt with a cty.dat and
// with the county file's zipcode centres.
class CountryAndGridE2eTest : public CallsignE2eTest {
 protected:
  // Rebuilds sam.db with `cty` (a file name; empty: samdb's default).
  void Rebuild(const std::string& cty) {
    // Without --no-cty and --no-grid, unlike SetUp(), and onto the same sam.db, so call this
    // before Run().
    std::vector<std::string> args = {"import", "--uls", dir_.File("uls"), "--db",
                                     dir_.File("sam.db"), "--zip-dir", dir_.File("bbs"),
                                     "--counties", dir_.File("counties.txt"), "--edition",
                                     "Dec 2026 "};
    if (!cty.empty()) args.insert(args.end(), {"--cty", cty});
    ProcessResult r = RunSamdb(args, dir_.path());
    // A failed ASSERT leaves only this helper; the calling test still goes on to its next
    // statement.
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::string Reply() { return dir_.Read("bbs/CALLQS.OUT"); }
};

const char kDlNotFound[] =
    "Call     = DL1ABC Not in the SAM CallSign database at this time \r\n"
    "Country  = Fed. Rep. of Germany (DL), EU, CQ zone 14, ITU zone 28\r\n";

TEST_F(CountryAndGridE2eTest, DxCallsignsNameTheirCountryAndUsRecordsTheirSquare) {
  dir_.Write("cty.dat", samapi::import::testing::TestCtyDat());
  Rebuild(dir_.File("cty.dat"));
  // DL1ABC is asked for by subject, the rest as a text list, so both ways of asking meet a foreign
  // callsign. The list also mixes foreign, licensed and unlicensed United States callsigns.
  Run(CrLf({"SP CALLQS @ N0BBSX < N0CALL $261224C1", "DL1ABC", "/EX",
            "SP CALLQS @ N0BBSX < N0CALL $261224C2", "", "TA1ABC", "K1ABC", "N9NONE", "/EX"}));
  const std::string reply = Reply();

  // A subject request and a text list alike; the award-only entity as cty.dat names it.
  EXPECT_THAT(reply, HasSubstr(std::string("Accepted > QTH DL1ABC\r\n\r\n") + kHello +
                               "\r\n\r\n" + kDlNotFound));
  EXPECT_THAT(reply, HasSubstr("Call     = TA1ABC Not in the SAM CallSign database at this "
                               "time \r\nCountry  = European Turkey (TA1), EU, CQ zone 20, "
                               "ITU zone 39\r\n"));
  // The square follows from the centre of 03431, 42.9 and -72.3: longitude 107.7 east of -180
  // gives F and 3, latitude 132.9 north of -90 gives N and 2, hence FN32.
  EXPECT_THAT(reply, HasSubstr("City     = KEENE NH 03431 \r\nCounty   = Cheshire \r\n"
                               "Grid     = FN32 (zipcode area)\r\nClass    = General\r\n"));
  // A United States callsign that no licence holds is no DX station.
  EXPECT_THAT(reply, HasSubstr("Call     = N9NONE Not in the SAM CallSign database at this "
                               "time \r\nInformation found in Wpages is:"));
  // Covers both K1ABC, which has a licence, and N9NONE, which has none: neither may bring a
  // Country line for the United States.
  EXPECT_EQ(reply.find("Country  = United"), std::string::npos);
}

TEST_F(CountryAndGridE2eTest, ThePackagedCtyDatIsTheDefault) {
  if (!std::filesystem::exists("/usr/share/hamradio-files/cty.dat")) {
    GTEST_SKIP() << "hamradio-files is not installed";
  }
  // The empty name leaves out --cty, so samdb has to find the installed file by itself.
  Rebuild("");
  Run(CrLf({"SP CALLQS @ N0BBSX < N0CALL $261224C3", "", "DL1ABC", "N0CALL", "/EX"}));
  EXPECT_THAT(Reply(), HasSubstr(kDlNotFound));
  // Zipcode 03060 lies at 42.7 and -71.4; longitude 108.6 east of -180 gives F and 4, which makes
  // FN42, one square east of Keene's.
  EXPECT_THAT(Reply(), HasSubstr("County   = Hillsborough \r\nGrid     = FN42 (zipcode area)\r\n"));
}

}  // namespace
}  // namespace calldesk::testing
