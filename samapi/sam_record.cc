#include "samapi/sam_record.h"

#include <algorithm>

namespace samapi {
namespace {

char UpperChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Writes `text` into record[offset, offset+width), cut to `width`; the rest stays zero.
void PutText(std::string& record, size_t offset, size_t width, std::string_view text) {
  size_t n = std::min(width, text.size());
  record.replace(offset, n, text.substr(0, n));
}

void Put16(std::string& record, size_t offset, int16_t v) {
  auto u = static_cast<uint16_t>(v);
  record[offset] = static_cast<char>(u & 0xFF);
  record[offset + 1] = static_cast<char>(u >> 8);
}

void Fit(std::string& buffer, size_t offset, std::string_view bytes) {
  if (offset >= buffer.size()) return;
  size_t n = std::min(bytes.size(), buffer.size() - offset);
  buffer.replace(offset, n, bytes.substr(0, n));
}

}  // namespace

std::string EncodeSamRecord(const SamFields& f) {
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
  std::string key(35, '\0');
  for (size_t i = 0; i < std::min<size_t>(21, last.size()); ++i) key[i] = UpperChar(last[i]);
  for (size_t i = 0; i < std::min<size_t>(12, first.size()); ++i)
    key[21 + i] = UpperChar(first[i]);
  key[33] = middle == ' ' ? '\0' : UpperChar(middle);
  return key;
}

void PutRecordAnswer(std::string& buffer, std::string_view record) {
  Fit(buffer, 0, std::string(kRecordOffset, '\0'));
  Fit(buffer, kRecordOffset, record);
}

void PutPositionAnswer(std::string& buffer, uint32_t position) {
  std::string head(12, '\0');
  for (int i = 0; i < 4; ++i) head[8 + i] = static_cast<char>((position >> (8 * i)) & 0xFF);
  Fit(buffer, 0, head);
}

void PutCountyAnswer(std::string& buffer, std::string_view county) {
  std::string head(4, '\0');
  head.append(county);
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

}  // namespace samapi
