#include "search/zipcode_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/text.h"
#include "samapi/generation.h"
#include "samapi/sam_record.h"
#include "tests/fake_sam.h"
#include "tests/reply_checks.h"
#include "tests/test_support.h"

namespace calldesk {
namespace {

using testing::FullListing;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Only callsign, zip and first name vary. The rest is fixed, so tests can spell out expected text
// such as "W1AA01 PAT HOLDER 1 ELM ST NASHUA NH 03060".
samapi::SamFields Person(const std::string& call, const std::string& zip,
                         const std::string& first = "PAT") {
  samapi::SamFields f;
  f.callsign = call;
  f.class_letter = 'G';
  f.last_name = "HOLDER";
  f.first_name = first;
  f.address = "1 ELM ST";
  f.city = "NASHUA";
  f.state = "NH";
  f.zip = zip;
  f.licence_date = 100;
  f.licence_year = 15;
  f.expiry_date = 100;
  f.expiry_year = 35;
  return f;
}

// One 7-byte zip index entry.
std::string Entry(int last3, uint32_t number) {
  // Low byte first for both numbers, as the search reads them: Entry(60, 5) gives 3C 00 7C 05 00
  // 00 00.
  std::string e;
  e.push_back(static_cast<char>(last3 & 0xFF));
  e.push_back(static_cast<char>(last3 >> 8));
  e.push_back('|');
  for (int k = 0; k < 4; ++k) e.push_back(static_cast<char>((number >> (8 * k)) & 0xFF));
  return e;
}

// The zero padding keeps callsigns at six characters for 0 to 99, so each adds 7 to the part byte
// count. The split arithmetic in the tests relies on that.
std::string Call(int i) { return "W1AA" + std::string(i < 10 ? "0" : "") + std::to_string(i); }

const char kHello[] = "\r\nHello John here is the CallSign information you requested\r\n\r\n";
// Two blanks follow the year: the nine characters cut from the edition end in one, and the fixed
// text after them begins with another.
const char kSource[] = "\r\nInformation source is the Dec 2026  SAM CallSign database\r\n";

class ZipcodeSearchTest : public ::testing::Test {
 protected:
  // N0CALL is the requester, whose first name gives the greeting "John". Its zip 99999 keeps it
  // out of the ZI.03 searches.
  ZipcodeSearchTest() { sam.Add(Person("N0CALL", "99999", "JOHN")); }

  std::unique_ptr<Multiplex> Recording() {
    return NewInProcessMultiplex([this](Registers& r, std::string_view req, std::string& buf) {
      requests.emplace_back(req);
      sam.Handle(r, req, buf);
      bool unanswered = buf.find_first_not_of(' ') == std::string::npos;
      if (stray_record_zip && unanswered && !req.empty() && req[0] == 5)
        samapi::PutRecordAnswer(buf, samapi::EncodeSamRecord(Person("K1ODD", *stray_record_zip)));
      if (!req.empty() && static_cast<unsigned char>(req[0]) == samapi::kGenerationFunction &&
          served_generation)
        samapi::PutGenerationAnswer(buf, *served_generation);
      if (!req.empty() && req[0] == 5 && ++fetches == fetch_hook_at && fetch_hook) fetch_hook();
    });
  }

  std::string Search(const std::string& zipcode) {
    // Replies are appended to CALLQS.OUT, so it is emptied first; otherwise a test that searches
    // twice would get both replies back.
    t.dir.Write("CALLQS.OUT", "");
    t.run.msg.subject = "Z " + zipcode;
    std::string other = "OK";
    ZipcodeSearch(t.run, zipcode, other);
    return t.dir.Read("CALLQS.OUT");
  }

  /// The 16-bit mode word of every function 5 request.
  std::vector<int> Modes() const {
    std::vector<int> modes;
    for (const auto& r : requests)
      if (r.size() >= 6 && r[0] == 5)
        modes.push_back(static_cast<unsigned char>(r[4]) | static_cast<unsigned char>(r[5]) << 8);
    return modes;
  }

  /// How many requests of function `code` were made.
  int Count(int code) const {
    int n = 0;
    for (const auto& r : requests)
      if (!r.empty() && static_cast<unsigned char>(r[0]) == code) ++n;
    return n;
  }

  testing::FakeSam sam;
  std::vector<std::string> requests;
  std::optional<std::string> stray_record_zip;
  std::optional<std::string> served_generation;  ///< what function 27 answers
  int fetches = 0;                                ///< function 5 calls so far
  int fetch_hook_at = 0;
  std::function<void()> fetch_hook;  ///< runs after function 5 call number fetch_hook_at
  testing::TestRun t{Recording()};
};

constexpr char kBuildA[] = "aaaaaaaaaaaaaaaa";
constexpr char kBuildB[] = "bbbbbbbbbbbbbbbb";

TEST_F(ZipcodeSearchTest, FullReplyListsTheRecordsOfThatZipcode) {
  sam.Add(Person(Call(1), "03060"));
  sam.Add(Person(Call(2), "03061"));
  sam.Add(Person(Call(3), "03060"));
  sam.Add(Person(Call(4), "03060"));
  t.dir.Write("ZI.03", sam.ZipIndex("03"));
  std::string reply = Search("03060");
  EXPECT_THAT(reply, StartsWith("SP N0CALL < CALLQS\r\nAccepted > Z 03060\r\n" +
                                std::string(kHello) + "\r\nCall     = W1AA01\r\n"));
  EXPECT_THAT(FullListing(reply), ElementsAre(Call(1), Call(3), Call(4)));
  EXPECT_THAT(reply, ::testing::EndsWith("\r\n" + std::string(kSource)));
  // The part count runs even when the list is not sent. Three callsigns bring it to 21, which does
  // not pass the split size here.
  EXPECT_EQ(t.run.msg.part_number, 0);
}

TEST_F(ZipcodeSearchTest, NothingFoundReplies) {
  sam.Add(Person(Call(1), "03060"));
  // This record serves the 0306A case: its entry matches the pattern for 6, so it is fetched and
  // then dropped because 03006 differs from 0306A.
  sam.Add(Person(Call(2), "03006"));
  t.dir.Write("ZI.03", sam.ZipIndex("03"));
  struct Case {
    std::string zipcode;
    std::string why;
  } cases[] = {
      {"03099", "no entries"},
      {"04000", "no index file"},
      {"0306A", "letters: 06A reads as 6, whose records hold 03006"},
      {"AB123", "letters: no index file ZI.AB"},
      {"039E9", "a number beyond 16 bits"},
      {"0*060", "a wildcard in the name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Search(c.zipcode),
              "SP N0CALL < CALLQS\r\nNone found > Z " + c.zipcode +
                  "\r\n\r\nSorry John :\r\n\r\n"
                  "Nothing  matching  your  subject search criteria was found.\r\n"
                  "You may send another request with an alternate search specification.\r\n"
                  "\r\n");
  }
  // Looking for a missing index must not create an empty one.
  EXPECT_FALSE(t.dir.Exists("ZI.04"));
  EXPECT_FALSE(t.dir.Exists("ZI.AB"));
}

TEST_F(ZipcodeSearchTest, EntriesWhoseRecordsHoldAnotherZipcodeAreDiscarded) {
  uint32_t other = sam.Add(Person(Call(1), "03061"));
  uint32_t right = sam.Add(Person(Call(2), "03060"));
  // All three entries carry the same pattern, so the index cannot tell them apart; the zip in the
  // fetched record decides.
  t.dir.Write("ZI.03", Entry(60, other) + Entry(60, right) + Entry(60, 999));
  EXPECT_THAT(FullListing(Search("03060")), ElementsAre(Call(2)));
}

TEST_F(ZipcodeSearchTest, CallsignListIsSplitIntoMsgcutParts) {
  for (int i = 1; i <= 25; ++i) sam.Add(Person(Call(i), "03060"));
  t.dir.Write("ZI.03", sam.ZipIndex("03"));
  // At 60 the condensed form is given up at the first record, since its heading alone is 78 bytes,
  // and the full form at the second. Only the list is left to send.
  t.run.msg.split_size = 60;
  auto calls = [](int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += Call(i) + " ";
    return s;
  };
  // A block closes one message with /EX and opens the next with a new envelope line. The first
  // block therefore says it continues from Split # 0.
  auto block = [](int n) {
    return "\r\nContinued in Split # " + std::to_string(n) + "\r\n/EX\r\nSP N0CALL < CALLQS\r\n" +
           "Msgcut # " + std::to_string(n) + " > Zip #03060\r\nContinued from Split # " +
           std::to_string(n - 1) + "\r\n\r\n";
  };
  // 7 bytes a callsign: the 9th passes 60 (63), the count restarts at 0, and the
  // 18th passes it again. Lines hold ten, then eleven callsigns.
  std::string list =
      "Full reply will be too large, List of Callsigns only for Zipcode 03060\r\n\r\n" +
      calls(1, 8) + block(1) + calls(9, 10) + "\r\n" + calls(11, 17) + block(2) + calls(18, 21) +
      "\r\n" + calls(22, 25);
  EXPECT_EQ(Search("03060"), "SP N0CALL < CALLQS\r\nAccepted > Z 03060\r\n" + std::string(kHello) +
                                 list + "\r\n" + kSource);
  EXPECT_EQ(t.run.msg.part_number, 2);
  // The count restarts at 0 before the 18th callsign is written and does not include it, so
  // callsigns 19 to 25 leave 7 x 7 = 49.
  EXPECT_EQ(t.run.msg.part_byte_count, 49);
}

TEST_F(ZipcodeSearchTest, AbandonedCondensedReplyAsksForShortRecords) {
  for (int i = 1; i <= 25; ++i) sam.Add(Person(Call(i), "03060"));
  t.dir.Write("ZI.03", sam.ZipIndex("03"));
  t.run.msg.split_size = 100;
  std::string reply = Search("03060");
  // Record 1 fills the full and the condensed reply past 100; record 2 abandons
  // both, so every later fetch asks with 127.
  std::vector<int> expected(25, 127);
  // The mode is chosen before a record is fetched and measured, so the second request still goes
  // out with 0.
  expected[0] = expected[1] = 0;
  EXPECT_EQ(Modes(), expected);
  EXPECT_THAT(reply, HasSubstr("List of Callsigns only for Zipcode 03060"));
  EXPECT_THAT(reply, Not(HasSubstr("Condensed reply")));
  std::vector<std::string> statuses = t.console.Statuses();
  ASSERT_EQ(statuses.size(), 25u);
  EXPECT_THAT(statuses[0], StartsWith("SRV>:W1AA01 PAT HOLDER 1 ELM ST NASHUA NH 03060"));
  EXPECT_EQ(statuses[0].size(), 80u);
  // The status line is written after the forms are updated, so record 2 already shows only its
  // callsign although it was fetched in full.
  EXPECT_EQ(statuses[1], PadCut("SRV>:W1AA02", 80));
}

TEST_F(ZipcodeSearchTest, FullReplyLimitAppliesToItsLengthBeforeAppending) {
  sam.SetCounty("03060", "HILLSBOROUGH");  // County and date lines: a long full reply
  sam.Add(Person(Call(1), "03060"));
  sam.Add(Person(Call(2), "03060"));
  t.dir.Write("ZI.03", sam.ZipIndex("03"));
  t.run.msg.split_size = 100000;
  std::string reply = Search("03060");
  size_t first = reply.find("\r\nCall     = W1AA01");
  size_t second = reply.find("\r\nCall     = W1AA02");
  ASSERT_NE(second, std::string::npos);
  // Each full record begins with CR LF, so the distance between two starts is the exact length of
  // the full reply after one record.
  const double after_one = static_cast<double>(second - first);

  t.run.msg.split_size = after_one;  // not exceeded: record 2 still joins
  EXPECT_THAT(FullListing(Search("03060")), ElementsAre(Call(1), Call(2)));
  // One byte less and record 2 abandons the full form. The condensed form, heading plus one short
  // record, must still fit, which is why the county line is needed to lengthen the full one.
  t.run.msg.split_size = after_one - 1;
  std::string condensed = Search("03060");
  EXPECT_THAT(FullListing(condensed), ElementsAre());
  EXPECT_THAT(condensed, HasSubstr("Condensed reply, re-request desired name by Callsign "
                                   "for added information\r\n\r\nW1AA01 "));
  EXPECT_THAT(condensed, HasSubstr("\r\nW1AA02 "));
}

// Record text is data in all three forms of the reply: control bytes are blanks, a
// callsign that begins a line of the list cannot end the message, and the console
// lines hold no control byte.
TEST_F(ZipcodeSearchTest, ControlBytesOfRecordsAreBlanksInEveryForm) {
  samapi::SamFields end_line = Person("/EX1", "03060", "P\x1b[2JAT");
  end_line.address = "1\r\n/EX\r\nSB ALL @ WW";
  // The literal is split after \x9b because B is a hex digit and would be taken into the escape.
  // In the list 0x9B stays, while 0x7F becomes a blank and is trimmed.
  samapi::SamFields csi = Person("W1\x9b" "B\x7f", "03060", "\x7f\r\n");
  csi.city = "NASHUA\x1b]0;X\x07";
  sam.Add(end_line);
  sam.Add(csi);
  sam.SetCounty("03060", "HILLS\x1b" "BOROUGH");  // with dates: a full record outgrows 150
  sam.edition = "Dec\r\n/EX\x1b";
  struct Case {
    const char* form;
    double split;
    int more_records;
    const char* shows;
    int end_lines;  // of the Msgcut parts
  } cases[] = {
      {"full", 100000, 0, "\r\nAddress  = 1  /EX  SB ALL @ WW \r\nCity     = NASHUA NH 03060 \r\n"
                         "County   = HILLS BOROUGH \r\n", 0},
      {"condensed", 150, 0, "\r\n EX1 P [2JAT HOLDER 1  /EX  SB ALL @ WW NASHUA NH 03060 \r\n", 0},
      {"list", 60, 20, "only for Zipcode 03060\r\n\r\n EX1 W1\x9b" "B W1AA00 ", 2},
  };
  // Records carry over between cases, so more_records is a running total. In the list case the two
  // odd callsigns count 5 each and the others 7: W1AA07 brings 66 and the first cut, W1AA16 brings
  // 63 and the second.
  int added = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    for (; added < c.more_records; ++added) sam.Add(Person(Call(added), "03060"));
    t.dir.Write("ZI.03", sam.ZipIndex("03"));
    t.console.entries.clear();
    t.run.msg.split_size = c.split;
    std::string reply = Search("03060");
    EXPECT_EQ(testing::ReplyStructureProblem(reply), "");
    EXPECT_EQ(testing::EndLines(reply), c.end_lines);
    EXPECT_THAT(reply, HasSubstr(c.shows));
    EXPECT_THAT(reply, HasSubstr("\r\nInformation source is the Dec  /EX  SAM CallSign database"));
    for (const std::string& line : t.console.Statuses())
      EXPECT_FALSE(testing::HoldsTerminalControls(line)) << line;
  }
}

TEST(ZipIndexChunksTest, SevenThousandByteChunks) {
  EXPECT_THAT(ZipIndexChunks(0), ElementsAre(ZipChunk{0, 0}));
  EXPECT_THAT(ZipIndexChunks(21), ElementsAre(ZipChunk{0, 21}));
  EXPECT_THAT(ZipIndexChunks(7000), ElementsAre(ZipChunk{0, 7000}));
  EXPECT_THAT(ZipIndexChunks(7001), ElementsAre(ZipChunk{0, 7000}, ZipChunk{7000, 1}));
  // An exact multiple above 7000 ends with an empty chunk, whereas 7000 itself is returned early
  // as a single one.
  EXPECT_THAT(ZipIndexChunks(14000),
              ElementsAre(ZipChunk{0, 7000}, ZipChunk{7000, 7000}, ZipChunk{14000, 0}));
}

TEST_F(ZipcodeSearchTest, EntriesOnBothSidesOfAChunkBoundaryAreFound) {
  uint32_t filler = sam.Add(Person("K1FILL", "03061"));
  std::vector<uint32_t> wanted;
  for (int i = 1; i <= 4; ++i) wanted.push_back(sam.Add(Person(Call(i), "03060")));
  std::string index;
  const size_t at[] = {0, 999, 1000, 1999};
  for (size_t e = 0, w = 0; e < 2000; ++e)
    index += (w < 4 && at[w] == e) ? Entry(60, wanted[w++]) : Entry(61, filler);
  ASSERT_EQ(index.size(), 14000u);
  // Without a trailer the last read is empty; with one it is the trailer alone.
  served_generation = kBuildA;
  for (const std::string& trailer : {std::string(), samapi::ZipTrailer(kBuildA)}) {
    SCOPED_TRACE(trailer.empty() ? "no trailer" : "trailer");
    t.dir.Write("ZI.03", index + trailer);
    EXPECT_THAT(FullListing(Search("03060")), ElementsAre(Call(1), Call(2), Call(3), Call(4)));
  }
}

// A stamped index file whose stamp is the service's answers as one without a stamp,
// and so does any index file for a service that gives no stamp: the entries, and
// never the trailer, which also a misread record number cannot reach into.
TEST_F(ZipcodeSearchTest, StampedIndexAnswersAsBeforeAndItsTrailerIsNoEntry) {
  stray_record_zip = "03060";  // a misread number would fetch a record of this zipcode
  const uint32_t a = sam.Add(Person(Call(1), "03060"));
  const uint32_t b = sam.Add(Person(Call(2), "03060"));
  // The last record number ends with 3C 00 7C, the pattern of 03060: a match whose
  // record number would be the trailer's first four bytes.
  const std::string entries = Entry(60, a) + Entry(60, b) + Entry(61, 0x7C003C01);
  t.dir.Write("ZI.03", entries);
  const std::string plain = Search("03060");
  ASSERT_THAT(FullListing(plain), ElementsAre(Call(1), Call(2)));
  struct Case {
    const char* why;
    std::optional<std::string> served;
    int generation_calls;
  } cases[] = {
      {"same build", kBuildA, 2},
      {"a service without stamps", std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    requests.clear();
    served_generation = c.served;
    t.dir.Write("ZI.03", entries + samapi::ZipTrailer(kBuildA));
    EXPECT_EQ(Search("03060"), plain);
    EXPECT_EQ(Modes().size(), 2u);  // the two true entries only
    EXPECT_EQ(Count(samapi::kGenerationFunction), c.generation_calls);
  }
  // A file without a stamp asks for none.
  requests.clear();
  t.dir.Write("ZI.03", entries);
  EXPECT_EQ(Search("03060"), plain);
  EXPECT_EQ(Count(samapi::kGenerationFunction), 0);
}

// The index file of a new build meets the previous database (the replacement half
// done, or the run's reader still on the old file): the search waits and reads again
// once the service answers from the same build.
TEST_F(ZipcodeSearchTest, IndexOfAnotherBuildIsReadAgainOnceTheServiceHasMoved) {
  const uint32_t a = sam.Add(Person(Call(1), "03060"));
  t.dir.Write("ZI.03", Entry(60, a) + samapi::ZipTrailer(kBuildB));
  served_generation = kBuildA;
  std::vector<int> waits;
  t.run.env.pause = [&](int ms) {
    waits.push_back(ms);
    if (waits.size() == 2) served_generation = kBuildB;
  };
  EXPECT_THAT(FullListing(Search("03060")), ElementsAre(Call(1)));
  EXPECT_THAT(waits, ElementsAre(20, 40));
  EXPECT_EQ(Modes().size(), 1u);  // nothing fetched from the other build
}

// A replacement while the records are fetched: what the first try found is dropped
// and the reply is the second try's alone. Either change alone is seen: the
// database's stamp after the fetches, the index file's trailer at its last read.
TEST_F(ZipcodeSearchTest, ReplacementDuringTheSearchStartsItAfresh) {
  std::vector<uint32_t> old_build, new_build;
  for (int i = 1; i <= 3; ++i) old_build.push_back(sam.Add(Person(Call(i), "03060")));
  for (int i = 4; i <= 5; ++i) new_build.push_back(sam.Add(Person(Call(i), "03060")));
  // Two chunks: a 7000-byte one of which the first entry is fetched before the
  // replacement, and the rest with the trailer, as long in both builds.
  auto index = [](uint32_t first, const std::vector<uint32_t>& rest, const char* build) {
    std::string out = first ? Entry(60, first) : Entry(61, 999);
    for (int i = 0; i < 999; ++i) out += Entry(61, 999);
    for (uint32_t n : rest) out += Entry(60, n);
    return out + samapi::ZipTrailer(build);
  };
  const std::string old_index = index(old_build[0], {old_build[1], old_build[2]}, kBuildA);
  const std::string new_index = index(0, new_build, kBuildB);
  ASSERT_EQ(old_index.size(), new_index.size());
  struct Case {
    const char* why;
    bool index_first;  // the index file is replaced during the fetches, else the database
  } cases[] = {
      {"the database changed under the fetches", false},
      {"the index file changed between its reads", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    t.dir.Write("ZI.03", old_index);
    served_generation = kBuildA;
    fetches = 0;
    fetch_hook_at = 1;
    fetch_hook = [&] {
      if (c.index_first) {
        t.dir.Write("ZI.03", new_index);
      } else {
        served_generation = kBuildB;
      }
    };
    std::vector<int> waits;
    t.run.env.pause = [&](int ms) {
      waits.push_back(ms);
      t.dir.Write("ZI.03", new_index);
      served_generation = kBuildB;
    };
    EXPECT_THAT(FullListing(Search("03060")), ElementsAre(Call(4), Call(5)));
    EXPECT_THAT(waits, ElementsAre(20));
  }
}

// A service that stays on another build than the index file (a replacement that
// failed half-way): after a short bounded wait the run ends as for a lost service,
// with nothing of the reply written.
TEST_F(ZipcodeSearchTest, IndexThatNeverMatchesTheDatabaseEndsTheRunAsALostService) {
  const uint32_t a = sam.Add(Person(Call(1), "03060"));
  t.dir.Write("ZI.03", Entry(60, a) + samapi::ZipTrailer(kBuildB));
  served_generation = kBuildA;
  std::vector<int> waits;
  t.run.env.pause = [&](int ms) { waits.push_back(ms); };
  t.dir.Write("CALLQS.OUT", "");
  t.run.msg.subject = "Z 03060";
  std::string other = "OK";
  try {
    ZipcodeSearch(t.run, "03060", other);
    ADD_FAILURE() << "answered from two builds";
  } catch (const ServiceLost& e) {
    EXPECT_THAT(e.reason(), HasSubstr("ZI.03"));
    EXPECT_THAT(e.reason(), HasSubstr(kBuildB));
  }
  EXPECT_THAT(waits, ElementsAre(20, 40, 80, 160, 320));
  EXPECT_EQ(t.dir.Read("CALLQS.OUT"), "");
  EXPECT_EQ(Modes().size(), 0u);
}

TEST_F(ZipcodeSearchTest, IndexOfNoWholeEntriesEndsWithoutARecordNumber) {
  uint32_t n = sam.Add(Person(Call(1), "03060"));
  // A stray byte in front, and a last entry cut off after its "|".
  t.dir.Write("ZI.03", "\x01" + Entry(60, n) + Entry(60, n).substr(0, 4));
  // The file has 12 bytes. The whole entry is found at offset 1, off the 7-byte grid; the cut one
  // at offset 8 would need 15 bytes, so the scan stops there.
  EXPECT_THAT(FullListing(Search("03060")), ElementsAre(Call(1)));
}

TEST_F(ZipcodeSearchTest, PatternInsideARecordNumberIsDiscarded) {
  stray_record_zip = "03061";  // whatever a misread number fetches holds another zip
  uint32_t n = sam.Add(Person(Call(1), "03060"));
  // 0x007C003C: its bytes 3C 00 7C are the pattern of 03060.
  t.dir.Write("ZI.03", Entry(61, 0x007C003C) + Entry(60, n));
  // The false match at offset 3 reads the number 0x7C003C00 across the entry boundary. The scan
  // then moves on by one byte, not seven, and so still meets the true entry at offset 7.
  EXPECT_THAT(FullListing(Search("03060")), ElementsAre(Call(1)));
  EXPECT_EQ(Modes().size(), 2u);  // the true entry and the misread one
}

TEST_F(ZipcodeSearchTest, IndexIsTakenFromTheDataPath) {
  sam.Add(Person(Call(1), "03060"));
  // The trailing slash is required, because the index name is appended to the path as it stands.
  t.run.settings.data_path = t.dir.path() + "/data/";
  t.dir.Write("data/ZI.03", sam.ZipIndex("03"));
  EXPECT_THAT(FullListing(Search("03060")), ElementsAre(Call(1)));
}

}  // namespace
}  // namespace calldesk
