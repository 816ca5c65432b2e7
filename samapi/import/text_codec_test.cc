#include "samapi/import/text_codec.h"

#include <gtest/gtest.h>

namespace samapi::import {
namespace {

// Each text as the files bring it, in Latin-1 or UTF-8, and the plain ASCII it becomes.
TEST(FoldToAsciiTest, AccentedTextsBecomePlainAscii) {
  struct Case {
    const char* text;
    const char* ascii;
  } cases[] = {
      {"TREMBLAY", "TREMBLAY"},                          // ASCII as it is
      {"H\xC3\xA9l\xC3\xA8ne C\xC3\xB4t\xC3\xA9", "Helene Cote"},  // UTF-8, lower case
      {"H\xC3\x89L\xC3\x88NE C\xC3\x94T\xC3\x89", "HELENE COTE"},  // UTF-8, capitals
      {"H\xE9l\xE8ne C\xF4t\xE9", "Helene Cote"},        // Latin-1, lower case
      {"H\xC9L\xC8NE C\xD4T\xC9", "HELENE COTE"},        // Latin-1, capitals
      {"Trois-Rivi\xC3\xA8res", "Trois-Rivieres"},
      {"Montr\xE9" "al", "Montreal"},
      {"Fran\xC3\xA7ois", "Francois"},                   // cedilla
      {"STRA\xC3\x9F" "E", "STRAssE"},                   // sharp s (a small letter)
      {"stra\xDF" "e", "strasse"},
      {"\xC3\x86SIR \xC3\xA6sir", "AESIR aesir"},        // AE
      {"\xC3\x98" "DEGAARD \xC3\xB8", "ODEGAARD o"},     // O stroke
      {"\xC3\x9E" "ORN", "THORN"},                       // thorn
      {"\xC5\x92UVRE \xC5\x93uvre", "OEUVRE oeuvre"},    // OE, Latin Extended-A
      {"\xC5\x81\xC3\xB3" "d\xC5\xBA", "Lodz"},          // L stroke, z acute
      {"\xC4\x8C" "ap\xC4\x8D" "i\xC4\x87", "Capcic"},   // c caron, c acute
      {"\xC4\xB2SSEL \xC4\xB1", "IJSSEL i"},             // IJ, dotless i
      {"\x8A" "KODA \x9C", "SKODA oe"},                  // Windows-1252 letters
      {"e\xCC\x81" "cole", "ecole"},                     // a combining mark goes
      {"\xCE\xA9mega \xD0\x96", "?mega ?"},              // Greek, Cyrillic: one "?" each
      {"\xE6\x9D\xB1\xE4\xBA\xAC", "??"},                // CJK
      {"x\xF0\x9F\x93\xA1y", "x?y"},                     // outside the BMP
      {"A\xC2\xA0" "B", "A B"},                          // no-break space
      {"\xC2\xA9 2 \xC3\x97 3", "? 2 ? 3"},              // signs, not letters
      {"\x81\xA9", "??"},                                // Latin-1 (not UTF-8): no letters
      {"\xC3", "A"},                                     // a cut UTF-8 byte reads as Latin-1
      {"caf\xC3\xA9 \xE9", "cafA? e"},                   // a field mixing both is Latin-1
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FoldToAscii(c.text), c.ascii) << c.text;
    for (char ch : FoldToAscii(c.text)) EXPECT_LT(static_cast<unsigned char>(ch), 0x80) << c.text;
  }
}

TEST(FoldToAsciiTest, TellsWhichReadingItTook) {
  std::string out;
  EXPECT_TRUE(AppendAsAscii("plain", &out));
  EXPECT_TRUE(AppendAsAscii("Qu\xC3\xA9" "bec", &out));
  EXPECT_FALSE(AppendAsAscii("Qu\xE9" "bec", &out));
  EXPECT_EQ(out, "plainQuebecQuebec");
}

}  // namespace
}  // namespace samapi::import
