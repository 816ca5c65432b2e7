/*
 * Checks that a stamp put into a zip index trailer or a function 27 answer comes back through the
 * matching reader, and that near misses come back as no stamp. The tests share kStamp, whose 16
 * digits cover every allowed character.
 */
#include "samapi/generation.h"

#include <gtest/gtest.h>

#include <string>

namespace samapi {
namespace {

constexpr char kStamp[] = "0123456789abcdef";

TEST(ZipTrailerTest, RoundTripsAndHoldsNoEntryMarker) {
  const std::string trailer = ZipTrailer(kStamp);
  EXPECT_EQ(trailer.size(), kZipTrailerSize);
  EXPECT_EQ(trailer.find('|'), std::string::npos);
  EXPECT_EQ(ZipTrailerStamp(trailer), kStamp);
  // Only the last bytes count: entries before it change nothing.
  EXPECT_EQ(ZipTrailerStamp(std::string("\x3c\x00|\x01\x00\x00\x00", 7) + trailer), kStamp);
}

TEST(ZipTrailerTest, FilesWithoutATrailerHaveNoStamp) {
  // The explicit length keeps the zero bytes. Read as an index entry this is: last three zip
  // digits 060, the marker, record number 1, low byte first.
  const std::string entry("\x3c\x00|\x01\x00\x00\x00", 7);
  std::string entries;
  for (int i = 0; i < 10; ++i) entries += entry;
  const std::string trailer = ZipTrailer(kStamp);
  struct Case {
    const char* why;
    std::string tail;
  } cases[] = {
      {"empty file", ""},
      {"entries only", entries},
      {"cut trailer", trailer.substr(1)},
      {"entries after the trailer", trailer + entry},
      {"upper-case digits", ZipTrailer("0123456789ABCDEF")},
      {"short stamp", std::string(kZipTrailerHead) + "0123456789abcde\r\n"},
      {"no line end", trailer.substr(0, trailer.size() - 2) + "  "},
  };
  // The cut trailer and the 15-digit stamp are 23 bytes, one under the minimum; an entry after the
  // trailer moves the last 24 bytes off its head.
  for (const Case& c : cases) EXPECT_EQ(ZipTrailerStamp(c.tail), std::nullopt) << c.why;
}

TEST(GenerationAnswerTest, LayoutAndBlankBuffer) {
  std::string buffer(100, ' ');
  EXPECT_EQ(DecodeGenerationAnswer(buffer), std::nullopt);  // not answered
  PutGenerationAnswer(buffer, kStamp);
  EXPECT_EQ(buffer.substr(0, kGenerationAnswerSize), std::string(4, '\0') + kStamp + '\0');
  EXPECT_EQ(buffer.substr(kGenerationAnswerSize), std::string(100 - kGenerationAnswerSize, ' '));
  EXPECT_EQ(DecodeGenerationAnswer(buffer), kStamp);

  std::string small(10, ' ');  // never written past its end
  PutGenerationAnswer(small, kStamp);
  EXPECT_EQ(small.size(), 10u);
  EXPECT_EQ(DecodeGenerationAnswer(small), std::nullopt);
}

}  // namespace
}  // namespace samapi
