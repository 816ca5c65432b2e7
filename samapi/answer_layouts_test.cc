// The grid square computation and the layouts of functions 25 and 26, which the
// service writes and the call layer reads with the same helpers.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "samapi/maidenhead.h"
#include "samapi/sam_record.h"

namespace samapi {
namespace {

// Longitude plus 180 and latitude plus 90 are cut into fields of 20 by 10 degrees (the letters),
// then into squares of 2 by 1 degrees (the digits). Boston: 108.94 is field 5, F, with 8.94 left,
// digit 4; 132.36 is field 13, N, with 2.36 left, digit 2; together FN42.
TEST(MaidenheadSquareTest, KnownPointsCornersAndClamping) {
  struct Case {
    const char* name;
    double latitude, longitude;
    const char* square;
  };
  const std::vector<Case> cases = {
      {"Boston", 42.36, -71.06, "FN42"},
      {"Sydney", -33.87, 151.21, "QF56"},
      {"Null Island", 0, 0, "JJ00"},
      {"south-west corner of the world", -90, -180, "AA00"},
      {"north-east corner of the world", 89.99, 179.99, "RR99"},
      {"north pole joins the last row", 90, 0, "JR09"},
      {"antimeridian joins the last column", 10, 180, "RK90"},
      {"both far edges", 90, 180, "RR99"},
      {"beyond the range is held to it", -95, -200, "AA00"},
      {"far beyond the range", 1e300, -1e300, "AR09"},
      // FN42's four corners: its south-west corner is in it, the others in the
      // squares to the east, north and north-east.
      {"FN42 south-west corner", 42, -72, "FN42"},
      {"FN42 south-east corner", 42, -70, "FN52"},
      {"FN42 north-west corner", 43, -72, "FN43"},
      {"FN42 north-east corner", 43, -70, "FN53"},
      {"just inside FN42's north-east corner", 42.999, -70.001, "FN42"},
      // Southern and eastern signs.
      {"Cape Town", -33.92, 18.42, "JF96"},
      {"Buenos Aires", -34.60, -58.38, "GF05"},
      {"Tokyo", 35.68, 139.69, "PM95"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaidenheadSquare(c.latitude, c.longitude), c.square) << c.name;
  }
  // A finite value beyond the range is held to the edge, as 1e300 is above, but NaN or an infinity
  // gives an empty string instead of a square.
  EXPECT_EQ(MaidenheadSquare(std::nan(""), 0), "");
  EXPECT_EQ(MaidenheadSquare(0, std::numeric_limits<double>::infinity()), "");
}

TEST(CountryAnswerTest, FixedFieldsAtTheirOffsets) {
  CountryAnswer e{"Fed. Rep. of Germany", "DL", "EU", 14, 28, false};
  // Blanks, so that the zeros the writer pads with can be told from bytes it leaves alone.
  std::string buffer(100, ' ');
  PutCountryAnswer(buffer, e);
  EXPECT_EQ(buffer.substr(0, 4), std::string(4, '\0'));
  std::string name = "Fed. Rep. of Germany";
  name.resize(kEntityNameSize, '\0');
  EXPECT_EQ(buffer.substr(kEntityNameAt, kEntityNameSize), name);
  // The length 8 is spelled out because the literal holds zero bytes; made from the pointer alone,
  // the string would end after DL.
  EXPECT_EQ(buffer.substr(kPrimaryPrefixAt, kPrimaryPrefixSize), std::string("DL\0\0\0\0\0\0", 8));
  EXPECT_EQ(buffer.substr(kContinentAt, 2), "EU");
  EXPECT_EQ(buffer[kCqZoneAt], 14);
  EXPECT_EQ(buffer[kItuZoneAt], 28);
  EXPECT_EQ(buffer[kEntityFlagsAt], 0);
  // The 57 bytes are 4 leading zeros, 40 for the name, 8 for the prefix, 2 for the continent and
  // one each for the two zones and the flags. What lies behind them stays the caller's.
  EXPECT_EQ(buffer.substr(kCountryAnswerSize), std::string(100 - kCountryAnswerSize, ' '));
  EXPECT_EQ(kCountryAnswerSize, 57u);

  CountryAnswer back;
  ASSERT_TRUE(DecodeCountryAnswer(buffer, &back));
  EXPECT_EQ(back.entity, e.entity);
  EXPECT_EQ(back.prefix, "DL");
  EXPECT_EQ(back.continent, "EU");
  EXPECT_EQ(back.cq_zone, 14);
  EXPECT_EQ(back.itu_zone, 28);
  EXPECT_FALSE(back.award_only);
}

// The last byte of a text field is kept for the zero: 50 characters of name become 39 in a field
// of 40, and 10 of prefix become 7 in a field of 8.
TEST(CountryAnswerTest, LongTextsAreCutAndEndWithAZeroByte) {
  CountryAnswer e{std::string(50, 'N'), "ABCDEFGHIJ", "AS", 40, 90, true};
  std::string buffer(kCountryAnswerSize, ' ');
  PutCountryAnswer(buffer, e);
  EXPECT_EQ(buffer.substr(kEntityNameAt, kEntityNameSize), std::string(39, 'N') + '\0');
  EXPECT_EQ(buffer.substr(kPrimaryPrefixAt, kPrimaryPrefixSize), std::string("ABCDEFG\0", 8));
  EXPECT_EQ(buffer[kEntityFlagsAt], static_cast<char>(kEntityAwardOnly));
  CountryAnswer back;
  ASSERT_TRUE(DecodeCountryAnswer(buffer, &back));
  EXPECT_EQ(back.entity, std::string(39, 'N'));
  EXPECT_EQ(back.prefix, "ABCDEFG");
  EXPECT_EQ(back.cq_zone, 40);
  EXPECT_EQ(back.itu_zone, 90);
  EXPECT_TRUE(back.award_only);

  // A UTF-8 character is never cut in half.
  CountryAnswer accented{std::string(38, 'x') + "\xC3\xA9", "X", "EU", 1, 1, false};
  // 38 letters and the two bytes of the accented one make 40, one more than the 39 that fit, so
  // the whole character goes. The buffer still holds the earlier answer, so the freed byte must be
  // zeroed too.
  PutCountryAnswer(buffer, accented);
  EXPECT_EQ(buffer.substr(kEntityNameAt, kEntityNameSize),
            std::string(38, 'x') + std::string(2, '\0'));
}

TEST(CountryAnswerTest, WritesOnlyInsideTheBufferAndDecodesNoneFromWhatCameBack) {
  CountryAnswer e{"Monaco", "3A", "EU", 14, 27, false};
  // 56 is one byte short of a full answer, so the reader must refuse even that one.
  for (size_t size : {0u, 3u, 20u, 56u}) {
    std::string buffer(size, ' ');
    PutCountryAnswer(buffer, e);
    EXPECT_EQ(buffer.size(), size);
    CountryAnswer back;
    EXPECT_FALSE(DecodeCountryAnswer(buffer, &back)) << size;
  }
  CountryAnswer back;
  EXPECT_FALSE(DecodeCountryAnswer(std::string(100, ' '), &back));  // not found
  // Leading zeros alone make no answer: the name must not be empty and, as the next case shows,
  // must end within its 40 bytes.
  std::string no_name(100, '\0');
  EXPECT_FALSE(DecodeCountryAnswer(no_name, &back));
  std::string unterminated(100, '\0');
  unterminated.replace(kEntityNameAt, kEntityNameSize, std::string(kEntityNameSize, 'N'));
  EXPECT_FALSE(DecodeCountryAnswer(unterminated, &back));
}

TEST(GridAnswerTest, SquareAtByte4AndAZeroAfterIt) {
  std::string buffer(20, ' ');
  PutGridAnswer(buffer, "FN42");
  EXPECT_EQ(buffer, std::string(4, '\0') + "FN42" + '\0' + std::string(11, ' '));
  std::string square;
  ASSERT_TRUE(DecodeGridAnswer(buffer, &square));
  EXPECT_EQ(square, "FN42");

  // In turn: an untouched buffer, zeros without a square, a blank where the closing zero belongs,
  // a second letter past R, and lower-case letters.
  for (const std::string& none :
       {std::string(20, ' '), std::string(8, '\0'), std::string(4, '\0') + "FN42 ",
        std::string(4, '\0') + "FZ42" + '\0', std::string(4, '\0') + "fn42" + '\0'}) {
    EXPECT_FALSE(DecodeGridAnswer(none, &square)) << none;
  }
  std::string short_buffer(6, ' ');
  PutGridAnswer(short_buffer, "FN42");
  EXPECT_EQ(short_buffer, std::string(4, '\0') + "FN");
}

}  // namespace
}  // namespace samapi

// A subsquare is a twelfth of a degree of longitude by a twenty-fourth of latitude. In FN31,
// Newington lies 1.27274 degrees east of the square's corner, times 12 is 15.27, letter p, and
// 0.714775 north, times 24 is 17.15, letter r.
TEST(MaidenheadSubsquareTest, KnownPointsAndEdges) {
  struct Case {
    double latitude, longitude;
    const char* locator;
  };
  const Case cases[] = {
      {41.714775, -72.727260, "FN31pr"},  // Newington, CT
      {0, 0, "JJ00aa"},
      {-90, -180, "AA00aa"},
      {90, 180, "RR99xx"},  // the far edges join the last subsquare
      {48.1466, 11.6087, "JN58td"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(samapi::MaidenheadSubsquare(c.latitude, c.longitude), c.locator) << c.locator;
  EXPECT_EQ(samapi::MaidenheadSubsquare(std::nan(""), 0), "");
}
