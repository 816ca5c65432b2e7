/*
 * Answers SAM requests inside the test process from encoded records held in memory. Add encodes a
 * record and AddRaw stores it, then Index files it in the United States or Canadian name index. A
 * multiplex from NewMultiplex passes its calls to Handle, which checks the registers, logs the
 * request code and looks up the answer. Record numbers and index positions count from 1, and a
 * lookup that finds nothing leaves the buffer untouched.
 */
#include "tests/fake_sam.h"

#include <algorithm>

namespace calldesk::testing {
namespace {

std::string UpperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

std::string TrimBlanks(std::string s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// Lowest byte first: 2C 01 00 00 gives 300. The cast to unsigned char keeps bytes above 7F from
// spreading their sign. Callers check the length first.
uint32_t Le32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

// The variable text of a request that ends with 500 blanks and a zero byte.
std::string Middle(std::string_view request, size_t from) {
  // With `from` 6, a request of 512 bytes leaves 512 - 6 - 501 = 5 characters, enough for K1ABC.
  // Anything too short for the padding counts as empty text.
  if (request.size() < from + 501) return {};
  return std::string(request.substr(from, request.size() - from - 501));
}

std::string StopAtZero(std::string s) { return s.substr(0, s.find('\0')); }

}  // namespace

samapi::SamFields Record(const Licensee& who) {
  samapi::SamFields f;
  f.callsign = who.call;
  f.class_letter = who.class_letter;
  f.first_name = who.first;
  f.last_name = who.last;
  f.address = who.address;
  f.city = who.city;
  f.state = who.state;
  f.zip = who.zip;
  f.licence_date = who.licence_date;
  f.licence_year = who.licence_year;
  f.expiry_date = who.expiry_date;
  f.expiry_year = who.expiry_year;
  return f;
}

uint32_t FakeSam::Add(const samapi::SamFields& f) {
  return AddRaw(samapi::EncodeSamRecord(f), f.canadian);
}

// Takes the bytes as they are, but they must reach past offset 42 for Index, and ZipIndex needs at
// least 104 of them.
uint32_t FakeSam::AddRaw(const std::string& record, bool canadian) {
  records_.push_back(record);
  // Runs parallel to records_; ZipIndex relies on both having the same length.
  canadian_.push_back(canadian);
  auto number = static_cast<uint32_t>(records_.size());
  Index(number, canadian);
  return number;
}

void FakeSam::Index(uint32_t number, bool canadian) {
  const std::string& r = records_[number - 1];
  Entry e;
  // Fixed fields of the record: 21 bytes of last name at 9, 12 of first name at 30, and the single
  // byte at 42 as the last part of the key.
  std::string last = StopAtZero(r.substr(9, 21));
  std::string first = StopAtZero(r.substr(30, 12));
  e.key = samapi::NameKey(last, first, r[42]);
  e.callsign = TrimBlanks(r.substr(0, 6));
  e.number = number;
  auto& index = canadian ? ca_index_ : us_index_;
  index.push_back(e);
  // Equal names are ordered by callsign. Sorting after every insertion can shift positions, so one
  // obtained before an Add may then point to another record.
  std::stable_sort(index.begin(), index.end(), [](const Entry& a, const Entry& b) {
    return a.key != b.key ? a.key < b.key : a.callsign < b.callsign;
  });
}

// Writes seven bytes per matching record, in record order: the last three digits as a number, a
// bar, and the record number, low bytes first. Record 2 at 03431 gives AF 01, the bar, then 02 00
// 00 00. Those three characters must be digits, since stoi throws otherwise.
std::string FakeSam::ZipIndex(const std::string& prefix2) const {
  std::string out;
  for (size_t i = 0; i < records_.size(); ++i) {
    if (canadian_[i]) continue;
    std::string zip = StopAtZero(records_[i].substr(104, 6));
    if (zip.size() != 5 || zip.substr(0, 2) != prefix2) continue;
    int last3 = std::stoi(zip.substr(2));
    auto n = static_cast<uint32_t>(i + 1);
    out.push_back(static_cast<char>(last3 & 0xFF));
    out.push_back(static_cast<char>(last3 >> 8));
    out.push_back('|');
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((n >> (8 * k)) & 0xFF));
  }
  return out;
}

void FakeSam::Handle(Registers& regs, std::string_view request, std::string& buffer) {
  // Registers stay unchanged, as if nothing were listening on the id.
  if (!answering) return;
  // The presence test: no request and a zero low byte. It is logged as code 0 and answered with 1
  // in the low byte, which later requests must carry.
  if (regs.ax == id * 256 && request.empty()) {
    calls.push_back(0);
    regs.ax = static_cast<uint16_t>(id * 256 + 1);
    return;
  }
  if (regs.ax != id * 256 + 1 || request.empty()) return;
  int code = static_cast<unsigned char>(request[0]);
  calls.push_back(code);
  switch (code) {
    case 2:
      return;
    case 3:
      samapi::PutEditionAnswer(buffer, edition);
      return;
    case 22:
      samapi::PutFeatureAnswer(buffer, features);
      return;
    case 4: {
      std::string call = UpperAscii(TrimBlanks(Middle(request, 6)));
      // The first record added wins when a callsign occurs twice. The check for an empty callsign
      // keeps a blank request from matching a blank record.
      for (const std::string& r : records_)
        if (!call.empty() && TrimBlanks(r.substr(0, 6)) == call) {
          samapi::PutRecordAnswer(buffer, r);
          return;
        }
      return;
    }
    case 5: {
      if (request.size() < 10) return;
      uint32_t n = Le32(request, 6);
      if (n >= 1 && n <= records_.size()) samapi::PutRecordAnswer(buffer, records_[n - 1]);
      return;
    }
    case 6: {
      if (request.size() < 6) return;
      const auto& index = request[3] == 1 ? ca_index_ : us_index_;
      std::string key = UpperAscii(Middle(request, 6));
      // Finds the first key not below the one asked for. With keys A, C and E, asking for D gives
      // 3, and F gives 4, one past the end, for which code 7 returns nothing.
      uint32_t pos = 1;
      while (pos <= index.size() && index[pos - 1].key < key) ++pos;
      samapi::PutPositionAnswer(buffer, pos);
      return;
    }
    case 7: {
      if (request.size() < 10) return;
      const auto& index = request[3] == 1 ? ca_index_ : us_index_;
      uint32_t pos = Le32(request, 6);
      if (pos >= 1 && pos <= index.size())
        samapi::PutRecordAnswer(buffer, records_[index[pos - 1].number - 1]);
      return;
    }
    case 21: {
      if (request.size() < 9) return;
      auto it = counties_.find(std::string(request.substr(4, 5)));
      if (it != counties_.end()) samapi::PutCountyAnswer(buffer, it->second);
      return;
    }
    case 23: {
      if (request.size() < 10) return;
      // The callsign is put in upper case before the lookup, so the map must be keyed in upper
      // case; codes 24 and 25 do the same.
      auto it = new_calls_.find(UpperAscii(StopAtZero(std::string(request.substr(4, 6)))));
      if (it != new_calls_.end()) samapi::PutNewCallAnswer(buffer, it->second);
      return;
    }
    case 24: {
      if (request.size() < 12) return;
      auto it = old_calls_.find(UpperAscii(StopAtZero(std::string(request.substr(6, 6)))));
      if (it != old_calls_.end()) samapi::PutOldCallAnswer(buffer, it->second);
      return;
    }
    case 25: {
      if (request.size() < 5) return;
      auto it = countries_.find(UpperAscii(StopAtZero(std::string(request.substr(4)))));
      if (it != countries_.end()) samapi::PutCountryAnswer(buffer, it->second);
      return;
    }
    case 26: {
      if (request.size() < 9) return;
      auto it = grids_.find(std::string(request.substr(4, 5)));
      if (it != grids_.end()) samapi::PutGridAnswer(buffer, it->second);
      return;
    }
    default:
      return;
  }
}

std::unique_ptr<Multiplex> FakeSam::NewMultiplex() {
  // The handler keeps a pointer to this object, which must outlive the multiplex.
  return NewInProcessMultiplex(
      [this](Registers& regs, std::string_view request, std::string& buffer) {
        Handle(regs, request, buffer);
      });
}

}  // namespace calldesk::testing
