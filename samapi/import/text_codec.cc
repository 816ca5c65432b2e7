/*
 * Turns text of unknown encoding into UTF-8 or plain ASCII, and offers small trimming, cutting and
 * digit checks on byte strings. The encoding is decided for a whole string at once: if IsValidUtf8
 * accepts it, it is read as UTF-8, otherwise every byte is one Latin-1 character. The ASCII path
 * then decodes code points one by one and passes them to AppendFolded, which looks up base letters
 * in two tables. No state is kept between calls, and the appending functions leave what `out`
 * already holds in place.
 */
#include "samapi/import/text_codec.h"

#include <cstdint>

namespace samapi::import {

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // `min` is the smallest code point that needs `len` bytes; it serves to reject overlong forms
    // below.
    size_t len;
    unsigned min;
    unsigned cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    // Rejects a sequence cut off at the end, and keeps the reads of s[i + k] below inside the
    // string.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Bit patterns alone are not enough: C0 80 decodes to 0, below the two-byte minimum 0x80, and
    // ED A0 80 decodes to the surrogate D800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

bool AppendAsUtf8(std::string_view s, std::string* out) {
  if (IsValidUtf8(s)) {
    out->append(s);
    return true;
  }
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out->push_back(ch);
    } else {
      // Latin-1 values equal code points, so two bytes suffice: E9 gives C3 (C0 | 3) and A9 (80 |
      // 29).
      out->push_back(static_cast<char>(0xC0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return false;
}

namespace {

// Base letters of U+00C0-U+00FF, in their case; '*' marks a letter of two, '?' a sign.
constexpr char kLatin1Letters[] =
    "AAAAAA*CEEEEIIII"
    "DNOOOOO?OUUUUY**"
    "aaaaaa*ceeeeiiii"
    "dnooooo?ouuuuy*y";
// Base letters of Latin Extended-A, U+0100-U+017F; '*' marks a letter of two.
constexpr char kExtendedALetters[] =
    "AaAaAaCcCcCcCcDd"
    "DdEeEeEeEeEeGgGg"
    "GgGgHhHhIiIiIiIi"
    "Ii**JjKkkLlLlLlL"
    "lLlNnNnNnnNnOoOo"
    "Oo**RrRrRrSsSsSs"
    "SsTtTtTtUuUuUuUu"
    "UuUuWwYyYZzZzZzs";

// Appends the ASCII form of code point `cp`.
void AppendFolded(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
    return;
  }
  // Two-letter results are settled before the tables are consulted; the switch covers each '*'
  // position, so no '*' reaches the output.
  const char* pair = nullptr;
  switch (cp) {
    case 0xC6: pair = "AE"; break;
    case 0xDE: pair = "TH"; break;
    case 0xDF: pair = "ss"; break;
    case 0xE6: pair = "ae"; break;
    case 0xFE: pair = "th"; break;
    case 0x132: pair = "IJ"; break;
    case 0x133: pair = "ij"; break;
    case 0x152: pair = "OE"; break;
    case 0x153: pair = "oe"; break;
    default: break;
  }
  if (pair != nullptr) {
    out->append(pair);
  } else if (cp == 0xA0) {
    out->push_back(' ');
  } else if (cp >= 0xC0 && cp <= 0xFF) {
    // For example, C9 gives index 9, which is 'E'.
    out->push_back(kLatin1Letters[cp - 0xC0]);
  } else if (cp >= 0x100 && cp <= 0x17F) {
    out->push_back(kExtendedALetters[cp - 0x100]);
  } else if ((cp >= 0x300 && cp <= 0x36F) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
             (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) ||
             (cp >= 0xFE20 && cp <= 0xFE2F)) {
    // A combining mark: the letter before it already stands for the pair.
  } else {
    out->push_back('?');
  }
}

// What Windows-1252 puts at 80h-9Fh, where Latin-1 has control characters: its
// letters, and 0 (no letter) elsewhere.
uint32_t Windows1252Letter(unsigned char c) {
  switch (c) {
    case 0x8A: return 0x160;  // S caron
    case 0x8C: return 0x152;  // OE
    case 0x8E: return 0x17D;  // Z caron
    case 0x9A: return 0x161;
    case 0x9C: return 0x153;
    case 0x9E: return 0x17E;
    case 0x9F: return 0x178;  // Y diaeresis
    default: return 0;
  }
}

}  // namespace

bool AppendAsAscii(std::string_view s, std::string* out) {
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  out->append(s.substr(0, i));
  if (i == s.size()) return true;
  // The skipped prefix was all ASCII, so `i` stands at the start of a character here.
  if (IsValidUtf8(s)) {
    while (i < s.size()) {
      auto c = static_cast<unsigned char>(s[i]);
      // The lead byte alone gives the length, and the continuation bytes can be read unchecked,
      // only because the string has just passed validation.
      size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
      for (size_t k = 1; k < len; ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      }
      AppendFolded(cp, out);
      i += len;
    }
    return true;
  }
  for (; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 && c < 0xA0) {
      uint32_t letter = Windows1252Letter(c);
      // 0x80 stands in for a byte with no letter; AppendFolded has no entry for it and writes '?'.
      AppendFolded(letter != 0 ? letter : 0x80, out);
    } else {
      AppendFolded(c, out);
    }
  }
  return false;
}

std::string FoldToAscii(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendAsAscii(s, &out);
  return out;
}

// The result points into the caller's text, so that text must outlive it.
std::string_view Trim(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

std::string_view CutUtf8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[n] is the first byte left out, and exists because `s` is longer than the limit. Cutting C3
  // A9 to one byte finds A9 there, steps back to 0 and returns an empty view.
  size_t n = max_bytes;
  // Step back over continuation bytes so the cut falls between characters.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::string UpperAscii(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return r;
}

bool AllDigits(std::string_view s) {
  // Without this check an empty string would pass the loop and count as digits.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace samapi::import
