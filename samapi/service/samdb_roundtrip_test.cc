// Round trip through both tools and the client: `samdb import` builds a database from
// small licence files written here, the real `samapid` serves it, and the socket
// multiplex that `calldesk` uses asks.
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/multiplex.h"
#include "samapi/generation.h"
#include "samapi/sam_record.h"
#include "samapi/service/request_blocks.h"
#include "tests/e2e_support.h"
#include "tests/test_support.h"
#include "tests/uls_files.h"

namespace samapi {
namespace {

using calldesk::Registers;
using calldesk::testing::RunSamdb;
using calldesk::testing::SamapidProcess;
using calldesk::testing::ScopedTempDir;

// Text of a zero-terminated record field, from response offset `at`.
std::string Field(const std::string& buffer, size_t at, size_t width) {
  std::string f = buffer.substr(at, width);
  // When the field holds no zero byte, find gives npos and substr keeps the full width, so a value
  // that fills its field comes back whole.
  return f.substr(0, f.find('\0'));
}

// Everything is built in SetUp, not once per suite, so each test has a directory, a database, a
// service process and an id of its own.
class SamdbRoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each licence is there for a case the tests check: a previous call, a nine-digit zip, a PO
    // box without a street, a club with an entity name instead of a person, and a record with
    // status E that lookups must not find.
    const std::vector<calldesk::testing::UlsLicence> licences = {
        // WA1OLD has no licence of its own: a call change.
        {.usi = "3100001", .call = "KA1AAA", .first = "JOHN", .mi = "Q", .last = "SMITH",
         .street = "12 OAK ST", .city = "SPRINGFIELD", .state = "MA", .zip = "01101",
         .operator_class = "E", .grant = "03/15/2019", .expires = "03/15/2029",
         .previous_call = "WA1OLD"},
        {.usi = "3100002", .call = "KB1BBB", .first = "MARY", .mi = "A", .last = "SMITH",
         .street = "45 ELM ST", .city = "SPRINGFIELD", .state = "MA", .zip = "011012345",
         .operator_class = "G", .grant = "03/15/2019", .expires = "03/15/2029"},
        {.usi = "3100003", .call = "KC1CCC", .first = "ROBERT", .last = "JONES",
         .city = "ANCHORAGE", .state = "AK", .zip = "99501", .operator_class = "P",
         .po_box = "1234", .grant = "03/15/2019", .expires = "03/15/2029"},
        {.usi = "3100004", .call = "W1CLB", .street = "1 CLUB RD", .city = "SPRINGFIELD",
         .state = "MA", .zip = "01101", .applicant = "B", .entity = "SPRINGFIELD ARC",
         .grant = "03/15/2019", .expires = "03/15/2029"},
        {.usi = "3100005", .call = "KD1DDD", .first = "ALICE", .last = "SMITH",
         .street = "9 GONE ST", .city = "SPRINGFIELD", .state = "MA", .zip = "01101",
         .operator_class = "T", .status = "E", .grant = "03/15/2019", .expires = "03/15/2029"},
    };
    calldesk::testing::WriteUlsFiles(dir_, "", licences);
    dir_.Write("amateur_delim.txt",
               "callsign;first_name;surname;address_line;city;prov_cd;postal_code;qual_a;qual_b;"
               "qual_c;qual_d;qual_e;club_name;club_name_2;club_address;club_city;club_prov_cd;"
               "club_postal_code\r\n"
               "VE3XAB;Robert;Tremblay;12 Maple Ave;Ottawa;ON;K1A0B1;A;;;;;;;;;;\r\n"
               "VA2XCD;Marie;Smith;45 rue Principale;Quebec;QC;G1R 2B3;;B;;D;E;;;;;;\r\n");
    // 99501, the zip of KC1CCC, has no row here on purpose: the county test needs a zip that is
    // answered without a county name. 12345 appears in neither the licences nor this file.
    dir_.Write("US.txt",
               "US\t01101\tSpringfield\tMassachusetts\tMA\tHampden\t013\t\t\t42.1\t-72.5\t4\n"
               "US\t99502\tAnchorage\tAlaska\tAK\tAnchorage\t020\t\t\t61.22\t-149.86\t4\n");
    // A few entities of cty.dat, as the real file writes them.
    dir_.Write("cty.dat",
               "Fed. Rep. of Germany:     14:  28:  EU:   51.00:   -10.00:    -1.0:  DL:\r\n"
               "    DA,DB,DC,DD,DF,DG,DH,DJ,DK,DL,DM,DN,DO,DP,DQ,DR;\r\n"
               "European Turkey:          20:  39:  EU:   41.02:   -28.97:    -2.0:  *TA1:\r\n"
               "    TA1,TB1,TC1,YM1;\r\n"
               "United States of America: 05:  08:  NA:   37.60:    91.87:     5.0:  K:\r\n"
               "    AA,K,N,W,=N2NL/MM(7),\r\n"
               "    K0(4)[7];\r\n");
    // Runs after all the input files are written and before the service starts, since samapid
    // refuses a --db path that does not exist.
    RunSamdb({"import", "--uls", dir_.path(), "--ised", dir_.File("amateur_delim.txt"),
              "--counties", dir_.File("US.txt"), "--cty", dir_.File("cty.dat"), "--edition",
              "Test 2026", "--db", dir_.File("sam.db"), "--zip-dir", dir_.path()},
             dir_.path());
    id_ = calldesk::testing::UniqueSamapiId();
    service_ = std::make_unique<SamapidProcess>(dir_.File("sam.db"), id_);
    ASSERT_TRUE(service_->WaitReady()) << service_->Stderr();
    multiplex_ = calldesk::NewSocketMultiplex(id_);
  }

  // Sends one request and returns the response buffer. The buffer starts as all spaces, so a
  // result still all spaces means that nothing was found; the tests compare against exactly that.
  std::string Call(const std::string& request, size_t size) {
    Registers regs;
    // The high byte carries the low byte of the id and the low byte is 1: id 300 (0x12C) gives
    // 0x2C01.
    regs.ax = static_cast<uint16_t>(((id_ & 0xFF) << 8) | 1);
    std::string buffer(size, ' ');
    multiplex_->Call(regs, request, buffer);
    EXPECT_EQ(buffer.size(), size);
    return buffer;
  }

  // Members are destroyed in reverse order: the client first, then the service, and last the
  // directory with the database it serves. Keep dir_ declared first.
  ScopedTempDir dir_;
  int id_ = 0;
  std::unique_ptr<SamapidProcess> service_;
  std::unique_ptr<calldesk::Multiplex> multiplex_;
};

constexpr size_t R = kRecordOffset;

TEST_F(SamdbRoundTripTest, CallsignLookupsUsAndCanadian) {
  std::string us = Call(Function4("ka1aaa"), 600);
  EXPECT_EQ(us.substr(R, 6), "KA1AAA");
  EXPECT_EQ(us[R + 7], 'E');
  EXPECT_EQ(Field(us, R + 9, 21), "SMITH");
  EXPECT_EQ(Field(us, R + 30, 12), "JOHN");
  EXPECT_EQ(us[R + 42], 'Q');
  EXPECT_EQ(Field(us, R + 44, 36), "12 OAK ST");
  EXPECT_EQ(Field(us, R + 104, 6), "01101");
  // Day of the year, counted from 1: 31 + 28 + 15 = 74. The grant and the expiry both fall on
  // March 15, so it is the year byte below, 19 and not 29, that shows this is the grant date.
  EXPECT_EQ(static_cast<unsigned char>(us[R + 118]), 74);  // March 15
  EXPECT_EQ(static_cast<unsigned char>(us[R + 120]), 19);

  std::string po_box = Call(Function4("KC1CCC"), 600);
  EXPECT_EQ(po_box[R + 7], 'T');  // Technician Plus
  EXPECT_EQ(Field(po_box, R + 44, 36), "PO BOX 1234");
  std::string club = Call(Function4("W1CLB"), 600);
  EXPECT_EQ(club[R + 7], 'C');
  EXPECT_EQ(Field(club, R + 9, 21), "SPRINGFIELD ARC");
  // Imported as 011012345; only the first five digits reach the record.
  EXPECT_EQ(Field(Call(Function4("KB1BBB"), 600), R + 104, 6), "01101");

  std::string ca = Call(Function4("VE3XAB"), 600);
  EXPECT_EQ(ca.substr(R, 6), "VE3XAB");
  // The only qualification of VE3XAB is in qual_a, which gives 'B'; VA2XCD has qual_b, qual_d and
  // qual_e filled, which gives 'A'.
  EXPECT_EQ(ca[R + 7], 'B');
  EXPECT_EQ(Call(Function4("VA2XCD"), 600)[R + 7], 'A');

  // KD1DDD was imported with status E, WA1OLD exists only as the previous call of KA1AAA, and
  // K0ZZZ is in no input file.
  for (const char* missing : {"KD1DDD", "WA1OLD", "K0ZZZ"})
    EXPECT_EQ(Call(Function4(missing), 600), std::string(600, ' ')) << missing;
}

TEST_F(SamdbRoundTripTest, NameIndexWalkPerCountry) {
  // Function6 turns a name key into a start position, then Function7 reads record after record
  // until a blank answer marks the end of that country's index. The key sets only where the walk
  // begins and filters nothing, so a walk from JONES also returns the SMITHs and the club.
  auto walk = [this](Country country, const std::string& key) {
    std::string pos = Call(Function6(country, key), 1000);
    uint32_t p = 0;
    // The position is a little-endian 32-bit number at offset 8: bytes 02 01 00 00 give 258. The
    // cast to unsigned char keeps bytes above 0x7F from being sign-extended.
    for (int i = 0; i < 4; ++i)
      p |= static_cast<uint32_t>(static_cast<unsigned char>(pos[8 + i])) << (8 * i);
    std::vector<std::string> calls;
    for (;; ++p) {
      std::string r = Call(Function7(country, p), 1000);
      if (r == std::string(1000, ' ')) break;
      calls.push_back(r.substr(R, 6));
    }
    return calls;
  };
  EXPECT_THAT(walk(Country::kUs, NameKey("SMITH", "", ' ')),
              ::testing::ElementsAre("KA1AAA", "KB1BBB", "W1CLB "));
  EXPECT_THAT(walk(Country::kUs, NameKey("JONES", "ROBERT", ' ')),
              ::testing::ElementsAre("KC1CCC", "KA1AAA", "KB1BBB", "W1CLB "));
  EXPECT_THAT(walk(Country::kCanada, NameKey("SMITH", "", ' ')),
              ::testing::ElementsAre("VA2XCD", "VE3XAB"));
}

TEST_F(SamdbRoundTripTest, CountiesCallChangesAndEdition) {
  // The zeros are built by count because a literal with embedded zeros would end at the first one.
  // The length is 4 + 7 + 1 = 12, so the terminator after the name is checked too.
  EXPECT_EQ(Call(Function21("01101"), 100).substr(0, 12), std::string(4, '\0') + "Hampden" + '\0');
  // A known zip without a county answers with zeros, an empty name; an unknown zip, as in the next
  // check, leaves the buffer blank.
  EXPECT_EQ(Call(Function21("99501"), 100).substr(0, 5), std::string(5, '\0'));
  EXPECT_EQ(Call(Function21("12345"), 100), std::string(100, ' '));
  // Old call to new call, with the answer at offset 4; Function24 goes the other way and answers
  // at offset 8.
  EXPECT_EQ(Call(Function23("WA1OLD"), 100).substr(0, 10), std::string(4, '\0') + "KA1AAA");
  EXPECT_EQ(Call(Function24("KA1AAA"), 100).substr(0, 14), std::string(8, '\0') + "WA1OLD");
  EXPECT_EQ(Call(Function24("KB1BBB"), 100), std::string(100, ' '));
  EXPECT_EQ(Call(Function1(3), 100).substr(4, 9), "Test 2026");
  EXPECT_EQ(Call(Function1(22), 100)[4],
            static_cast<char>(kFeatureByte | kFeatureCountry | kFeatureGrid | kFeatureGeneration));
  // The stamp that every zip index file of the build ends with.
  const std::optional<std::string> generation = DecodeGenerationAnswer(Call(Function1(27), 100));
  ASSERT_TRUE(generation.has_value());
  EXPECT_EQ(ZipTrailerStamp(dir_.Read("ZI.01")), generation);
  // No licence here has a zip starting with 42, yet this file must carry the same stamp.
  EXPECT_EQ(ZipTrailerStamp(dir_.Read("ZI.42")), generation);
}

TEST_F(SamdbRoundTripTest, CountryOfACallsignAndGridSquareOfAZipcode) {
  struct CountryCase {
    const char* call;
    const char* entity;  ///< null: not found
    const char* prefix;
    int cq, itu;
    bool award_only;
  };
  for (const CountryCase& c : {
           // A prefix before the slash decides over the call after it. K0XYZ takes both zones from
           // K0(4)[7] instead of the entity's 5 and 8; N2NL/MM matches its exact entry, whose (7)
           // replaces only the CQ zone, so ITU stays 8. The star before TA1 in cty.dat becomes
           // award_only and is not part of the prefix.
           CountryCase{"dl1abc", "Fed. Rep. of Germany", "DL", 14, 28, false},
           CountryCase{"DL/K1ABC", "Fed. Rep. of Germany", "DL", 14, 28, false},
           CountryCase{"K0XYZ", "United States of America", "K", 4, 7, false},
           CountryCase{"N2NL/MM", "United States of America", "K", 7, 8, false},
           CountryCase{"TA1ABC", "European Turkey", "TA1", 20, 39, true},
           CountryCase{"Q1ABC", nullptr, "", 0, 0, false},
       }) {
    std::string buffer = Call(Function25(c.call), 100);
    CountryAnswer got;
    ASSERT_EQ(DecodeCountryAnswer(buffer, &got), c.entity != nullptr) << c.call;
    if (c.entity == nullptr) {
      EXPECT_EQ(buffer, std::string(100, ' ')) << c.call;
      continue;
    }
    EXPECT_EQ(got.entity, c.entity) << c.call;
    EXPECT_EQ(got.prefix, c.prefix) << c.call;
    // Works only while the United States is the one entity outside Europe in the cases above.
    EXPECT_EQ(got.continent, c.entity[0] == 'U' ? "NA" : "EU") << c.call;
    EXPECT_EQ(got.cq_zone, c.cq) << c.call;
    EXPECT_EQ(got.itu_zone, c.itu) << c.call;
    EXPECT_EQ(got.award_only, c.award_only) << c.call;
  }

  std::string square;
  // From 42.1, -72.5 in US.txt: longitude + 180 = 107.5 gives F (5 x 20) and 3 (7.5 / 2); latitude
  // + 90 = 132.1 gives N (13 x 10) and 2.
  ASSERT_TRUE(DecodeGridAnswer(Call(Function26("01101"), 100), &square));
  EXPECT_EQ(square, "FN32");
  ASSERT_TRUE(DecodeGridAnswer(Call(Function26("99502"), 100), &square));
  EXPECT_EQ(square, "BP51");
  EXPECT_EQ(Call(Function26("12345"), 100), std::string(100, ' '));
}

}  // namespace
}  // namespace samapi
