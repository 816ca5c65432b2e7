/*
 * Turns licence fields and lookup results into the fixed byte layouts of the SAM answers, and
 * reads two of those answers back. EncodeSamRecord builds the record that PutRecordAnswer then
 * places behind a zeroed header. The Put...Answer functions each assemble their bytes and write
 * them through Fit, which keeps the caller's buffer at its length. Zeroed leading bytes mark a
 * found answer, and the decoders test them first.
 */
#include "samapi/sam_record.h"

#include <algorithm>

namespace samapi {
namespace {

char UpperChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Writes `text` into record[offset, offset+width), cut to `width`; the rest stays zero.
void PutText(std::string& record, size_t offset, size_t width, std::string_view text) {
  // Replacing n bytes by n bytes keeps every later offset in place. The cut counts bytes and can
  // split a UTF-8 character, unlike CutText.
  size_t n = std::min(width, text.size());
  record.replace(offset, n, text.substr(0, n));
}

void Put16(std::string& record, size_t offset, int16_t v) {
  // Low byte first, through an unsigned value so that the shift brings in no sign bits: day 366
  // (0x016E) is stored as 6E 01.
  auto u = static_cast<uint16_t>(v);
  record[offset] = static_cast<char>(u & 0xFF);
  record[offset + 1] = static_cast<char>(u >> 8);
}

void Fit(std::string& buffer, size_t offset, std::string_view bytes) {
  // Also protects the subtraction below from wrapping. A buffer shorter than the answer receives
  // only the part that fits.
  if (offset >= buffer.size()) return;
  size_t n = std::min(bytes.size(), buffer.size() - offset);
  buffer.replace(offset, n, bytes.substr(0, n));
}

// At most `width` bytes of `text`, never ending inside a UTF-8 character.
std::string_view CutText(std::string_view text, size_t width) {
  if (text.size() <= width) return text;
  size_t n = width;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

// A zero-padded field of `size` bytes: `text` cut to leave room for its zero byte.
std::string ZeroField(std::string_view text, size_t size) {
  // One byte less than the field, so the padding always supplies a zero: a 40-byte field holds at
  // most 39 bytes of text.
  std::string f(CutText(text, size - 1));
  f.resize(size, '\0');
  return f;
}

bool HeadIsZero(std::string_view buffer) {
  // The explicit length is needed; a view built from the literal alone would end at its first zero
  // byte and be empty.
  return buffer.size() >= 4 && buffer.substr(0, 4) == std::string_view("\0\0\0\0", 4);
}

// The text of a zero-padded field; false when the field holds no zero byte.
bool FieldText(std::string_view buffer, size_t at, size_t size, std::string* text) {
  // `at` must lie within the buffer, or substr throws; DecodeCountryAnswer checks the size before
  // it calls.
  std::string_view f = buffer.substr(at, size);
  size_t z = f.find('\0');
  if (z == std::string_view::npos) return false;
  text->assign(f.substr(0, z));
  return true;
}

}  // namespace

std::string EncodeSamRecord(const SamFields& f) {
  // Starting from zeros gives the texts their padding and most of them a terminator. The last name
  // is the exception: 21 bytes from 9 reach byte 29, and the first name starts at 30.
  std::string r(kRecordSize, '\0');
  std::string call = f.callsign.substr(0, kCallsignWidth);
  call.resize(kCallsignWidth, ' ');
  r.replace(0, kCallsignWidth, call);
  r[6] = ' ';
  r[7] = f.class_letter;
  r[8] = ' ';
  PutText(r, 9, kLastNameWidth, f.last_name);
  PutText(r, 30, kFirstNameWidth, f.first_name);
  r[42] = f.middle_initial;
  r[43] = ' ';
  PutText(r, 44, kAddressWidth, f.address);
  PutText(r, 80, kCityWidth, f.city);
  PutText(r, 101, kStateWidth, f.state);
  // The postal code takes bytes 104-110 and so runs over the first birth year byte. Returning here
  // leaves bytes 111-121 zero: a Canadian record carries no dates and no change mark.
  if (f.canadian) {
    std::string postal = f.zip.substr(0, kPostalWidth);
    postal.resize(kPostalWidth, ' ');
    r.replace(104, kPostalWidth, postal);
    return r;
  }
  PutText(r, 104, kZipWidth, f.zip);
  std::string by = f.birth_year.substr(0, 2);
  by.resize(2, ' ');
  r.replace(110, 2, by);
  r[112] = ' ';
  Put16(r, 113, f.birth_date);
  Put16(r, 115, f.expiry_date);
  r[117] = static_cast<char>(f.expiry_year);
  Put16(r, 118, f.licence_date);
  r[120] = static_cast<char>(f.licence_year);
  r[121] = static_cast<char>(f.local_change);
  return r;
}

std::string NameKey(std::string_view last, std::string_view first, char middle) {
  // The parts sit at 0, 21 and 33, and byte 34 stays zero. The first name gives up to 12 bytes
  // here although the record holds 11, so a key cannot always be rebuilt from a record.
  std::string key(35, '\0');
  for (size_t i = 0; i < std::min<size_t>(21, last.size()); ++i) key[i] = UpperChar(last[i]);
  for (size_t i = 0; i < std::min<size_t>(12, first.size()); ++i)
    key[21 + i] = UpperChar(first[i]);
  // A blank initial becomes zero, so "none" has one form in the key and sorts before any letter.
  key[33] = middle == ' ' ? '\0' : UpperChar(middle);
  return key;
}

void PutRecordAnswer(std::string& buffer, std::string_view record) {
  // The 40 header bytes are cleared as well, so a full answer covers 162 bytes of the buffer.
  Fit(buffer, 0, std::string(kRecordOffset, '\0'));
  Fit(buffer, kRecordOffset, record);
}

void PutPositionAnswer(std::string& buffer, uint32_t position) {
  std::string head(12, '\0');
  // Bytes 8-11, low byte first: position 258 gives 02 01 00 00.
  for (int i = 0; i < 4; ++i) head[8 + i] = static_cast<char>((position >> (8 * i)) & 0xFF);
  Fit(buffer, 0, head);
}

void PutCountyAnswer(std::string& buffer, std::string_view county) {
  std::string head(4, '\0');
  head.append(county);
  // The county has no fixed width, so its own zero byte separates it from whatever the buffer held
  // behind it.
  head.push_back('\0');
  Fit(buffer, 0, head);
}

void PutNewCallAnswer(std::string& buffer, std::string_view call) {
  std::string head(4, '\0');
  std::string c(call.substr(0, kCallsignWidth));
  c.resize(kCallsignWidth, ' ');
  Fit(buffer, 0, head + c);
}

void PutOldCallAnswer(std::string& buffer, std::string_view call) {
  // The old call starts at byte 8, the new call of PutNewCallAnswer at byte 4.
  std::string head(8, '\0');
  std::string c(call.substr(0, kCallsignWidth));
  c.resize(kCallsignWidth, ' ');
  Fit(buffer, 0, head + c);
}

void PutEditionAnswer(std::string& buffer, std::string_view edition9) {
  std::string e(edition9.substr(0, 9));
  e.resize(9, ' ');
  Fit(buffer, 0, std::string(4, '\0') + e);
}

void PutFeatureAnswer(std::string& buffer, uint8_t features) {
  std::string head(4, '\0');
  head.push_back(static_cast<char>(features));
  Fit(buffer, 0, head);
}

void PutCountryAnswer(std::string& buffer, const CountryAnswer& e) {
  // Appended in wire order, so the sizes must add up to the offsets the decoder uses: 4 + 40 = 44,
  // + 8 = 52, + 2 = 54, then three single bytes to 57.
  std::string a(4, '\0');
  a += ZeroField(e.entity, kEntityNameSize);
  a += ZeroField(e.prefix, kPrimaryPrefixSize);
  std::string continent = e.continent.substr(0, 2);
  continent.resize(2, ' ');
  a += continent;
  a.push_back(static_cast<char>(e.cq_zone & 0xFF));
  a.push_back(static_cast<char>(e.itu_zone & 0xFF));
  a.push_back(static_cast<char>(e.award_only ? kEntityAwardOnly : 0));
  Fit(buffer, 0, a);
}

void PutGridAnswer(std::string& buffer, std::string_view square4) {
  std::string a(4, '\0');
  std::string sq(square4.substr(0, 4));
  sq.resize(4, ' ');
  Fit(buffer, 0, a + sq + '\0');
}

bool DecodeCountryAnswer(std::string_view buffer, CountryAnswer* e) {
  // The size test comes first because the fixed offsets below are read without further checks.
  if (buffer.size() < kCountryAnswerSize || !HeadIsZero(buffer)) return false;
  // Filled locally, so `*e` is untouched when a field turns out to be malformed.
  CountryAnswer d;
  // An empty entity name counts as no answer, which also turns away a buffer of zeros; an empty
  // prefix is accepted.
  if (!FieldText(buffer, kEntityNameAt, kEntityNameSize, &d.entity) || d.entity.empty() ||
      !FieldText(buffer, kPrimaryPrefixAt, kPrimaryPrefixSize, &d.prefix)) {
    return false;
  }
  d.continent.assign(buffer.substr(kContinentAt, 2));
  d.cq_zone = static_cast<uint8_t>(buffer[kCqZoneAt]);
  d.itu_zone = static_cast<uint8_t>(buffer[kItuZoneAt]);
  d.award_only = (static_cast<uint8_t>(buffer[kEntityFlagsAt]) & kEntityAwardOnly) != 0;
  *e = std::move(d);
  return true;
}

bool DecodeGridAnswer(std::string_view buffer, std::string* square4) {
  if (buffer.size() < kGridAnswerSize || !HeadIsZero(buffer) || buffer[kGridAt + 4] != '\0') {
    return false;
  }
  std::string_view sq = buffer.substr(kGridAt, 4);
  // Letters stop at R because each axis has 18 fields. Lower case is refused, not converted.
  const bool valid = sq[0] >= 'A' && sq[0] <= 'R' && sq[1] >= 'A' && sq[1] <= 'R' &&
                     sq[2] >= '0' && sq[2] <= '9' && sq[3] >= '0' && sq[3] <= '9';
  if (!valid) return false;
  square4->assign(sq);
  return true;
}

}  // namespace samapi
