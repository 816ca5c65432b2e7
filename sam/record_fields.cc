/*
 * Cuts a fixed-layout record out of a lookup response and interprets its codes. Both response
 * copies are first padded with blanks to a full record, then fields are read by offset. The class
 * lookup and the year and day rules are separate steps that a caller applies to the values read.
 */
#include "sam/record_fields.h"

#include "common/text.h"
#include "samapi/record_dates.h"
#include "samapi/sam_record.h"

namespace calldesk {
namespace {

using samapi::kRecordOffset;
using samapi::kRecordSize;

std::string Padded(const std::string& response) {
  std::string out = response;
  // Without the size test, resize would also cut a longer response down.
  if (out.size() < kRecordOffset + kRecordSize) out.resize(kRecordOffset + kRecordSize, ' ');
  return out;
}

unsigned char At(const std::string& padded, size_t i) {
  // Plain char may be signed; a byte of 0xFF would then widen to -1 and swamp the other byte in
  // Signed16.
  return static_cast<unsigned char>(padded[kRecordOffset + i]);
}

std::string Bytes(const std::string& padded, size_t i, size_t width) {
  return padded.substr(kRecordOffset + i, width);
}

// A zero-terminated field: the text before its first zero byte. A field without a
// zero byte is empty, unless the record implies one right behind the field.
std::string ZeroText(const std::string& padded, size_t i, size_t width,
                     bool zero_implied = false) {
  std::string field = Bytes(padded, i, width);
  size_t zero = field.find('\0');
  if (zero == std::string::npos) return zero_implied ? field : std::string();
  return field.substr(0, zero);
}

int Signed16(const std::string& padded, size_t i) {
  // Low byte first: 4A 00 gives 74, FF FF gives -1.
  return static_cast<int16_t>(static_cast<uint16_t>(At(padded, i) | (At(padded, i + 1) << 8)));
}

constexpr LicenceClass kClasses[] = {
    {'T', "Technician", false}, {'E', "Extra", false},   {'N', "Novice", false},
    {'A', "Advanced", false},   {'G', "General", false}, {'C', "Club", true},
    {'M', "Military", true},    {'R', "Races", true},
};

}  // namespace

RecordFields ReadRecordFields(const std::string& upper_response,
                              const std::string& unchanged_response, bool canadian) {
  const std::string upper = Padded(upper_response);
  const std::string unchanged = Padded(unchanged_response);
  RecordFields f;
  f.callsign = Trim(Bytes(upper, 0, 6));
  f.class_letter = static_cast<char>(At(upper, 7));
  // A name filling bytes 9 to 29 has no zero byte in its slice; the flag keeps it whole instead of
  // empty.
  f.last_name = ZeroText(upper, 9, 21, /*zero_implied=*/true);
  f.first_name = ZeroText(upper, 30, 12);
  f.middle_initial = static_cast<char>(At(upper, 42));
  f.address = ZeroText(upper, 44, 36);
  f.city = ZeroText(upper, 80, 21);
  f.state = ZeroText(upper, 101, 3);
  if (canadian) {
    f.zip = Bytes(upper, 104, 7);
    // Byte 110 already belongs to the postal code here, so the US offsets below must not be read.
    return f;
  }
  f.zip = ZeroText(upper, 104, 6);
  f.birth_year = Bytes(upper, 110, 2);
  // Upper-casing would corrupt numbers: day 97 is stored as 0x61, 'a', and would read as 65.
  f.birth_date = Signed16(unchanged, 113);
  f.expiry_date = Signed16(unchanged, 115);
  f.expiry_year = At(unchanged, 117);
  f.licence_date = Signed16(unchanged, 118);
  f.licence_year = At(unchanged, 120);
  f.local_mark = At(unchanged, 121);
  return f;
}

const LicenceClass* ClassOfLetter(char letter) {
  // The result points into the static table, so it stays valid and is not the caller's to free.
  for (const LicenceClass& c : kClasses)
    if (c.letter == letter) return &c;
  return nullptr;
}

int LicenceYear(int two_digit, int today_year) {
  // Unqualified, the name would find this wrapper and recurse without end.
  return samapi::LicenceYear(two_digit, today_year);
}

int ExpiryYear(int two_digit) { return samapi::ExpiryYear(two_digit); }

bool MonthAndDay(int day, int year, int* month, int* month_day) {
  return samapi::MonthAndDay(day, year, month, month_day);
}

}  // namespace calldesk
