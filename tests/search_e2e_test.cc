// Name searches, zipcode searches and the information file end to end: the real
// `calldesk` answering a real `samapid` that serves a database built by the real
// `samdb` from licence files written here, and the same message answered by a run
// that reads the file itself (SAMDB), which must reply with the same bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/run.h"
#include "tests/e2e_support.h"
#include "tests/test_support.h"
#include "tests/uls_files.h"

namespace calldesk::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// A licence in New Hampshire: Keene for 03431, Nashua for every other zipcode.
UlsLicence Licence(std::string usi, std::string call, std::string first, std::string mi,
                   std::string last, std::string zip, std::string operator_class) {
  // The city is chosen before the return statement moves zip into the record; read afterwards, zip
  // could already be empty.
  std::string city = zip == "03431" ? "KEENE" : "NASHUA";
  return {.usi = std::move(usi), .call = std::move(call), .first = std::move(first),
          .mi = std::move(mi), .last = std::move(last), .street = "5 ELM ST",
          .city = std::move(city), .state = "NH", .zip = std::move(zip),
          .operator_class = std::move(operator_class)};
}

// In alphabetical order, because the tests expect listings in this order and the position sets
// both callsign and class: ADAM at 0 becomes W1SMA with class E, JOHN at 9 becomes W1SMJ with
// class G.
const std::vector<std::string> kSmithFirst = {"ADAM", "BETH", "CARL", "DORA", "EARL",   "FAYE",
                                              "GUS",  "HAL",  "IDA",  "JOHN", "JOHNNY", "KATE"};

// The SMITHs in name-index order, then the others.
std::vector<UlsLicence> Licences() {
  std::vector<UlsLicence> out;
  // The sender of the messages that Ask() writes: the expected greeting "Hello John" rests on this
  // first name. The zipcode 04000 keeps the record out of the zipcode searches.
  out.push_back(Licence("3300001", "N0CALL", "JOHN", "", "ABBOTT", "04000", "E"));
  for (size_t i = 0; i < kSmithFirst.size(); ++i)
    out.push_back(Licence(std::to_string(3300100 + i), "W1SM" + std::string(1, 'A' + i), kSmithFirst[i],
                   kSmithFirst[i] == "JOHN" ? "Q" : "", "SMITH", "03060", i % 2 ? "G" : "E"));
  // Begins with SMI like the SMITHs but has another last name, so EFIND SMI must list it and FIND
  // SMITH must not.
  out.push_back(Licence("3300200", "W1SON", "MAX", "", "SMITHSON", "03060", "E"));
  // Twelve more records for 03060: with the twelve SMITHs and SMITHSON that zipcode holds 25, the
  // number that the condensed and the callsign-only tests depend on.
  for (int i = 0; i < 12; ++i)
    out.push_back(Licence(std::to_string(3300300 + i), "W1HD" + std::string(1, 'A' + i), "PAT", "",
                   "HOLDER" + std::string(1, 'A' + i), "03060", "T"));
  out.push_back(Licence("3300400", "K1JNA", "MARY", "", "JONES", "03431", "G"));
  out.push_back(Licence("3300401", "K1JNB", "PAUL", "", "JONES", "03431", "E"));
  return out;
}

std::vector<std::string> SmithCalls() {
  std::vector<std::string> calls;
  for (size_t i = 0; i < kSmithFirst.size(); ++i) calls.push_back("W1SM" + std::string(1, 'A' + i));
  return calls;
}

const std::string kBanner = kBannerLine;
const char kHello[] = "Hello John here is the CallSign information you requested";
const char kSource[] = "Information source is the Dec 2026  SAM CallSign database";
const char kCondensedHead[] =
    "Condensed reply, re-request desired name by Callsign for added information";

// A full record as a reply prints it, for either JONES licence. Blanks at line ends are part of
// the expected bytes, and the county follows from the 03431 row of counties.txt.
std::vector<std::string> Jones(const std::string& call, const std::string& first,
                               const std::string& cls) {
  return {"Call     = " + call,      "Name     = " + first + " JONES ",
          "Address  = 5 ELM ST ",    "City     = KEENE NH 03431 ",
          "County   = Cheshire ",    "Class    = " + cls,
          "Licensed = July 4, 2020", "Expires  = July 4, 2030"};
}

std::vector<std::string> Cat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Text after the last CR LF is dropped. Two line ends in a row give an empty string, so blank
// lines keep their place and can be compared.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t p = 0;
  for (size_t e; (e = text.find("\r\n", p)) != std::string::npos; p = e + 2)
    out.push_back(text.substr(p, e - p));
  return out;
}

/// Callsigns listed by a reply: its "Call     = " lines, or the summary lines of
/// its condensed reply.
std::vector<std::string> Listed(const std::string& reply) {
  std::vector<std::string> lines = Lines(reply);
  std::vector<std::string> calls;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("Call     = ", 0) == 0) calls.push_back(lines[i].substr(11));
    // The rows start two lines below the heading, after a blank line, and run to the next blank
    // line. The text before a row's first blank is the callsign: "W1SMA ADAM SMITH ..." gives
    // W1SMA. A list of bare callsigns has neither form and yields nothing here.
    if (lines[i] == kCondensedHead)
      for (size_t k = i + 2; k < lines.size() && !lines[k].empty(); ++k)
        calls.push_back(lines[k].substr(0, lines[k].find(' ')));
  }
  return calls;
}

class SearchE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteUlsFiles(dir_, "uls", Licences());
    dir_.Write("counties.txt",
               "US\t03060\tNashua\tNew Hampshire\tNH\tHillsborough\t011\t\t\t42.7\t-71.4\t4\n"
               "US\t03431\tKeene\tNew Hampshire\tNH\tCheshire\t005\t\t\t42.9\t-72.3\t4\n");
    RunSamdb({"import", "--no-cty", "--no-grid",
              "--uls", dir_.File("uls"), "--db", dir_.File("sam.db"), "--zip-dir",
              dir_.File("bbs"), "--counties", dir_.File("counties.txt"), "--edition", "Dec 2026 "},
             dir_.path());
    // Wide limits to start with; a test that needs a cut or a shorter form calls Settings() again
    // before Ask().
    Settings("20000", "5000");
  }

  /// CALLDESK.CFG with White Pages off and the given FIND size limit and split size.
  void Settings(const std::string& find_limit, const std::string& split) {
    // A line of blanks is an empty value; empty lines are skipped.
    dir_.Write("bbs/CALLDESK.CFG", CrLf({"N0BBSX", "CALLQS", " ", "NO", " ", find_limit, split}));
  }

  /// Runs `calldesk` in bbs/ on one message with `subject` against a fresh samapid;
  /// returns the reply file, which starts empty. The same message is answered first
  /// in a copy of bbs/ by a run that reads sam.db itself, and must give the same
  /// reply byte for byte.
  std::string Ask(const std::string& subject) {
    // Emptied for each question, since a test may ask several times and an earlier reply must not
    // be taken for this one.
    dir_.Write("bbs/CALLQS.OUT", "");
    dir_.Write("bbs/CALLQS.IN",
               CrLf({"SP CALLQS @ N0BBSX < N0CALL $261224S1", subject, "please", "/EX"}));
    BothPaths both = RunOnBothPaths(dir_.File("bbs"), dir_.File("embedded"), dir_.File("sam.db"));
    EXPECT_EQ(both.embedded.exit_code, 0) << both.embedded.err;
    const ProcessResult& r = both.service;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(dir_.Exists("bbs/ERROR.LOG")) << dir_.Read("bbs/ERROR.LOG");
    EXPECT_FALSE(dir_.Exists("embedded/ERROR.LOG")) << dir_.Read("embedded/ERROR.LOG");
    // A split subject carries the minute of its run, which may differ between the two.
    const std::regex stamp("#[0-9]{6} [0-9]{4}");
    // Stamps such as "#261224 1531" become the same word in both replies, and all other bytes must
    // agree. The caller still gets the service's reply with its stamp in place.
    EXPECT_EQ(std::regex_replace(dir_.Read("embedded/CALLQS.OUT"), stamp, "#STAMP"),
              std::regex_replace(dir_.Read("bbs/CALLQS.OUT"), stamp, "#STAMP"));
    return dir_.Read("bbs/CALLQS.OUT");
  }

  ScopedTempDir dir_;
};

// Follows the chain as a user would: the hint at the end of each reply supplies the next subject,
// and the listings are joined until a reply has no hint. The joined list must hold each SMITH
// once, in index order.
TEST_F(SearchE2eTest, FindCutBySizeLimitIsContinuedByItsMoreSubject) {
  Settings("100", "5000");  // a limit below 500 is raised to 500
  std::string subject = "FIND SMITH";
  std::vector<std::string> listing;
  int hops = 0;
  for (; hops < 10; ++hops) {
    SCOPED_TRACE(subject);
    std::string reply = Ask(subject);
    std::vector<std::string> lines = Lines(reply);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "Accepted > " + subject);
    std::vector<std::string> listed = Listed(reply);
    ASSERT_FALSE(listed.empty()) << reply;
    if (hops == 0) {
      // A full record takes about 185 bytes, so three or more of them point to 500 rather than 100
      // as the limit in force.
      EXPECT_GE(listed.size(), 3u) << "the limit was not raised to 500";
    }
    // A continuation begins with the record where the listing before it stopped.
    if (!listing.empty()) {
      // The repeated record is taken off the joined list before the new ones are added, or it
      // would stand there twice: A B C followed by C D E becomes A B C D E.
      EXPECT_EQ(listed.front(), listing.back());
      listing.pop_back();
    }
    listing.insert(listing.end(), listed.begin(), listed.end());
    const std::string send = "send another request to CALLQS@N0BBSX, Subject: ";
    auto more = std::find_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.rfind(send, 0) == 0; });
    // No hint means the listing is complete. The break leaves hops at the number of continuations
    // followed, and the check for at least one below fails if the first reply was never cut.
    if (more == lines.end()) break;
    EXPECT_EQ(*(more - 1),
              "Maximum packet filesize has been reached, to continue listing from "
              "this point");
    EXPECT_EQ(std::vector<std::string>(more + 1, lines.end()),
              (std::vector<std::string>{"", kSource, "", "", kBanner, "/EX"}));
    subject = more->substr(send.size());
    EXPECT_EQ(subject.rfind("MORE ", 0), 0u);
  }
  EXPECT_GE(hops, 1);
  EXPECT_THAT(listing, ElementsAreArray(SmithCalls()));
}

// ZED matches no first name among the JONES records, so the reply falls back to the last name and
// lists both of them.
TEST_F(SearchE2eTest, SecondSearchByLastName) {
  EXPECT_EQ(Ask("FIND ZED JONES"),
            CrLf(Cat({{"SP N0CALL < CALLQS", "Accepted > FIND ZED JONES", "", kHello, "",
                       "Your data request for ZED  JONES found nothing",
                       "A second search for Lastname JONES found the following", ""},
                      Jones("K1JNA", "MARY", "General"),
                      {""},
                      Jones("K1JNB", "PAUL", "Extra"),
                      {"", kSource, "", "", kBanner, "/EX"}})));
}

TEST_F(SearchE2eTest, SpecialSearchListsOneClass) {
  // Even positions in kSmithFirst have class E, so W1SMA, W1SMC and so on up to W1SMK are
  // expected, followed by W1SON.
  std::vector<std::string> extra;
  for (size_t i = 0; i < kSmithFirst.size(); i += 2)
    extra.push_back("W1SM" + std::string(1, 'A' + i));
  extra.push_back("W1SON");
  EXPECT_THAT(Listed(Ask("EFIND SMI")), ElementsAreArray(extra));
  // No record in Licences() has class N, so the reply is explanatory text without a callsign.
  std::string none = Ask("NFIND SMI");
  EXPECT_THAT(none, HasSubstr("Special ?FIND searches check the closest name to your "
                              "criteria and then will\r\n"));
  EXPECT_THAT(Listed(none), ::testing::IsEmpty());
}

TEST_F(SearchE2eTest, ZipcodeFullReply) {
  EXPECT_EQ(Ask("Z 03431"),
            CrLf(Cat({{"SP N0CALL < CALLQS", "Accepted > Z 03431", "", kHello, "", ""},
                      Jones("K1JNA", "MARY", "General"),
                      {""},
                      Jones("K1JNB", "PAUL", "Extra"),
                      {"", "", kSource, "", kBanner, "/EX"}})));
}

TEST_F(SearchE2eTest, ZipcodeCondensedReply) {
  // Twenty-five full records of about 185 bytes come to some 4,600 bytes, over this split size of
  // 2000, while condensed rows of about 45 bytes come to some 1,100 and fit.
  Settings("20000", "2000");
  std::string reply = Ask("ZIP 03060");
  EXPECT_THAT(reply, HasSubstr(std::string(kHello) + "\r\n\r\n" + kCondensedHead + "\r\n\r\n"));
  EXPECT_THAT(reply, HasSubstr("\r\nW1SMA ADAM SMITH 5 ELM ST NASHUA NH 03060 \r\n"));
  EXPECT_EQ(Listed(reply).size(), 25u);
  EXPECT_THAT(reply, ::testing::Not(HasSubstr("Call     = ")));
}

TEST_F(SearchE2eTest, ZipcodeCallsignListInParts) {
  Settings("20000", "60");
  std::string reply = Ask("Z 03060");
  std::vector<std::string> lines = Lines(reply);
  // Six bytes a callsign: the 11th and the 22nd pass 60 and begin parts 1 and 2.
  auto part = [](int n) {
    // The lines that stand together at a cut: the close of one message, then the head of the next.
    // Numbering starts at 1, so the first cut refers back to Split # 0.
    return std::vector<std::string>{"Continued in Split # " + std::to_string(n),
                                    "/EX",
                                    "SP N0CALL < CALLQS",
                                    "Msgcut # " + std::to_string(n) + " > Zip #03060",
                                    "Continued from Split # " + std::to_string(n - 1),
                                    ""};
  };
  std::vector<std::string> head = {
      "SP N0CALL < CALLQS",
      "Accepted > Z 03060",
      "",
      kHello,
      "",
      "Full reply will be too large, List of Callsigns only for Zipcode 03060",
      ""};
  // Stops the test before the iterator arithmetic below, which would leave the vector if the reply
  // were too short.
  ASSERT_GE(lines.size(), head.size() + 2 * part(1).size() + 3);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + head.size()), head);
  int parts = 0;
  // Part 3 is looked for as well, though 25 callsigns are too few to reach a third cut: a block
  // that is not found adds 0, so the sum stays at 2.
  for (int n = 1; n <= 3; ++n) {
    auto want = part(n);
    parts += std::search(lines.begin(), lines.end(), want.begin(), want.end()) != lines.end();
  }
  EXPECT_EQ(parts, 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "/EX"), 3);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 5, lines.end()),
            (std::vector<std::string>{"", kSource, "", kBanner, "/EX"}));
  // No SMITH may be lost at a cut. The reply is searched directly because Listed() does not read
  // this form.
  for (const std::string& call : SmithCalls()) EXPECT_THAT(reply, HasSubstr(call + " "));
}

TEST_F(SearchE2eTest, ZipcodeWithoutRecords) {
  // No record uses 03999. The expected reply differs from a successful one in its second line and
  // carries no source line before the banner.
  EXPECT_EQ(Ask("Z 03999"),
            CrLf({"SP N0CALL < CALLQS", "None found > Z 03999", "", "Sorry John :", "",
                  "Nothing  matching  your  subject search criteria was found.",
                  "You may send another request with an alternate search specification.", "", "",
                  kBanner, "/EX"}));
}

TEST_F(SearchE2eTest, InformationFileInOnePart) {
  dir_.Write("bbs/CALLDESK.REP",
             CrLf({"Send a callsign as the subject.", "", "FIND first last searches by name."}));
  EXPECT_EQ(Ask("INFO"),
            CrLf({"SP N0CALL < CALLQS", "Accepted > Information", "", kHello, "",
                  "Send a callsign as the subject.", "", "FIND first last searches by name.", "",
                  "Information source will be the Dec 2026  SAM CallSign database", "", "", kBanner,
                  "/EX"}));
}

TEST_F(SearchE2eTest, InformationFileInParts) {
  Settings("20000", "1000");
  dir_.Write("bbs/CALLDESK.TRL", CrLf({"73"}));
  std::vector<std::string> text;
  // Each line is 60 bytes, 57 equal letters and three digits, and differs from the others, so a
  // line lost or repeated at the cut shows up.
  for (int i = 1; i <= 20; ++i) text.push_back(std::string(57, 'a' + i) + std::to_string(100 + i));
  dir_.Write("bbs/CALLDESK.REP", CrLf(text));
  // Each part keeps room for the trailer file (4 bytes) and the banner line.
  const size_t allowance = 4 + kBanner.size();
  // Works out how many lines the first part holds, counting 60 bytes a line without its line end.
  // With a banner of 40 bytes, for instance, the allowance is 44: 44 + 80 + 14 * 60 = 964 fits, 15
  // lines would make 1024, so fit is 14. It cannot pass 15, which leaves some of the 20 lines for
  // the second part.
  size_t fit = 0;
  while (allowance + 80 + (fit + 1) * 60 <= 1000) ++fit;
  // Numbering here begins with 2, unlike the zipcode list, whose first cut is number 1. The first
  // part closes without the trailer text "73", which is expected once, ahead of the last banner.
  std::vector<std::string> block = {"",
                                    "Continued in Split # 2",
                                    "/EX",
                                    "SP N0CALL < CALLQS",
                                    "Msgcut # 2 > Information",
                                    "Continued from Split # 1",
                                    ""};
  std::vector<std::string> first(text.begin(), text.begin() + fit);
  std::vector<std::string> rest(text.begin() + fit, text.end());
  EXPECT_EQ(Ask("I"), CrLf(Cat({{"SP N0CALL < CALLQS", "Accepted > Information", "", kHello, ""},
                                first,
                                block,
                                rest,
                                {"",
                                 "Information source will be the Dec 2026  SAM CallSign "
                                 "database",
                                 "", "73", "", kBanner, "/EX"}})));
}

// SetUp() writes no CALLDESK.REP and this test adds none. The subject is spelled out here, where
// the two tests above use INFO and I.
TEST_F(SearchE2eTest, InformationFileMissing) {
  EXPECT_EQ(Ask("INFORMATION"),
            CrLf({"SP N0CALL < CALLQS", "File not available",
                  "The Information file has not been provided by the sysop at this time",
                  "Information source will be the Dec 2026  SAM CallSign database", "", "", kBanner,
                  "/EX"}));
}

}  // namespace
}  // namespace calldesk::testing

namespace calldesk::testing {
namespace {

// A Canadian licensee with French accents, in the UTF-8 of ISED's list: answered in
// plain ASCII, and found by a name typed on an ASCII keyboard.
TEST_F(SearchE2eTest, AnAccentedCanadianNameIsAnsweredInAsciiAndFoundTypedInAscii) {
  // A hex escape takes in every hex digit that follows it. The characters after the escapes here
  // are not hex digits; a name with, say, an "e" after an accented letter would need the literal
  // split at that point.
  dir_.Write("amateur_delim.txt",
             "callsign;first_name;surname;address_line;city;prov_cd;postal_code;qual_a;qual_b;"
             "qual_c;qual_d;qual_e;club_name;club_name_2;club_address;club_city;club_prov_cd;"
             "club_postal_code\r\n"
             "VA2XCD;H\xC3\xA9l\xC3\xA8ne;C\xC3\xB4t\xC3\xA9;45 rue Principale;"
             "Trois-Rivi\xC3\xA8res;QC;G9A5H7;;B;;D;E;;;;;;\r\n");
  // Imports again into the same sam.db, this time with the Canadian list beside the licence files,
  // and so has to come before the first Ask().
  RunSamdb({"import", "--no-cty", "--no-grid", "--uls", dir_.File("uls"), "--ised",
            dir_.File("amateur_delim.txt"), "--db", dir_.File("sam.db"), "--zip-dir",
            dir_.File("bbs"), "--counties", dir_.File("counties.txt"), "--edition", "Dec 2026 "},
           dir_.path());
  // Accents are gone, letters are capitals and the postal code G9A5H7 has gained a blank. The
  // row's B, D and E marks come out as Advanced, and no county or date lines are expected.
  const std::vector<std::string> record = {
      "Call     = VA2XCD", "Name     = HELENE COTE ", "Address  = 45 RUE PRINCIPALE ",
      "City     = TROIS-RIVIERES QC G9A 5H7", "Class    = Advanced"};
  const std::string found = Ask("VEFIND HELENE COTE");
  EXPECT_EQ(found, CrLf(Cat({{"SP N0CALL < CALLQS", "Accepted > VEFIND HELENE COTE", "", kHello,
                              "", ""},
                             record,
                             {"", kSource, "", "", kBanner, "/EX"}})));
  const std::string by_call = Ask("VA2XCD");
  EXPECT_THAT(by_call, HasSubstr(CrLf(record)));
  for (const std::string* reply : {&found, &by_call}) {
    // Where char is signed, a byte such as C3h is negative and would pass as less than 80h without
    // the cast.
    for (char c : *reply) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << *reply;
  }
}

}  // namespace
}  // namespace calldesk::testing
