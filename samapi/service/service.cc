#include "samapi/service/service.h"

#include <algorithm>
#include <cstdint>

#include "samapi/generation.h"
#include "samapi/maidenhead.h"
#include "samapi/sam_record.h"
#include "samapi/service/mapping_guard.h"

namespace samapi {
namespace {

// Request layouts: byte 0 is the function code; these are where the rest sits.
constexpr size_t kCallsignAt = 6;     // function 4
constexpr size_t kNumberAt = 6;       // function 5 (after the 16-bit 0/127 at 4)
constexpr size_t kCountryAt = 3;      // functions 6 and 7
constexpr size_t kKeyAt = 6;          // function 6
constexpr size_t kPositionAt = 6;     // function 7
constexpr size_t kZipAt = 4;          // function 21
constexpr size_t kZipLength = 5;
constexpr size_t kNewCallAt = 4;      // function 23
constexpr size_t kOldCallAt = 6;      // function 24 (after "10" at 4)
constexpr size_t kShortCallLength = 6;
constexpr size_t kDxCallAt = 4;       // function 25
constexpr size_t kGridZipAt = 4;      // function 26, as 21
// Most requests end with blanks and one zero byte after their variable part.
constexpr size_t kTrailerBlanks = 500;
constexpr const char kChangedInPlace[] =
    "the database file was changed in place (written over, not replaced by a rename)";

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

std::string_view UpToZero(std::string_view s) { return s.substr(0, s.find('\0')); }

// The variable part of a request that starts at `from` and is followed by 500
// blanks and a zero byte; a request cut short of that trailer gives the rest of it.
std::string_view VariablePart(std::string_view request, size_t from) {
  if (request.size() <= from) return {};
  std::string_view rest = request.substr(from);
  if (rest.size() > kTrailerBlanks && rest.back() == '\0') {
    std::string_view body = rest.substr(0, rest.size() - 1);
    size_t last = body.find_last_not_of(' ');
    size_t blanks = last == std::string_view::npos ? body.size() : body.size() - last - 1;
    if (blanks >= kTrailerBlanks) return body.substr(0, body.size() - kTrailerBlanks);
  }
  return rest;
}

bool Le32(std::string_view s, size_t at, uint32_t* v) {
  if (s.size() < at + 4) return false;
  *v = 0;
  for (size_t i = 0; i < 4; ++i)
    *v |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return true;
}

// A callsign field of functions 23 and 24: six bytes, cut or padded with zero bytes.
bool ShortCall(std::string_view request, size_t at, std::string* call) {
  if (request.size() < at + kShortCallLength) return false;
  *call = Upper(TrimBlanks(UpToZero(request.substr(at, kShortCallLength))));
  return !call->empty();
}

// The callsign of function 25: from byte 4 up to a zero byte (or the trailer's
// blanks), blanks at both ends removed, upper case. Database::CountryOf finds
// nothing for one that is empty, too long or no callsign.
bool DxCall(std::string_view request, std::string* call) {
  if (request.size() <= kDxCallAt) return false;
  *call = Upper(TrimBlanks(UpToZero(request.substr(kDxCallAt))));
  return !call->empty();
}

// The zipcode of functions 21 and 26: five characters from `at`, read up to a zero
// byte, blanks at both ends removed (a shorter one comes with the blank or zero
// bytes that follow it in the caller's text).
bool ZipOf(std::string_view request, size_t at, std::string_view* zip) {
  if (request.size() < at + kZipLength) return false;
  *zip = TrimBlanks(UpToZero(request.substr(at, kZipLength)));
  return !zip->empty();
}

Country CountryOf(std::string_view request) {
  return request.size() > kCountryAt && request[kCountryAt] == 1 ? Country::kCanada
                                                                  : Country::kUs;
}

void Fit(std::string& buffer, size_t at, std::string_view bytes) {
  if (at >= buffer.size()) return;
  size_t n = std::min(bytes.size(), buffer.size() - at);
  buffer.replace(at, n, bytes.substr(0, n));
}

void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Function 2, service information: status bytes 0-3 zero, byte 4 the feature byte
// (as function 22, which callers send into the same buffer), bytes 8-11 and 12-15
// the US and Canadian record counts, from byte 16 the service name, zero-ended.
void PutServiceInfo(std::string& buffer, const Database& db) {
  std::string info(4, '\0');
  info.push_back(static_cast<char>(db.features()));
  info.append(3, '\0');
  Put32(info, db.record_count(Country::kUs));
  Put32(info, db.record_count(Country::kCanada));
  info.append("samapid 1");
  info.push_back('\0');
  Fit(buffer, 0, info);
}

}  // namespace

Service::Service(int id, DatabaseSource* source)
    : ah_(static_cast<uint16_t>((id & 0xFF) << 8)),
      source_(source),
      guarded_(DatabaseMappingsGuarded()) {}

bool Service::Call(calldesk::Registers& regs, std::string_view request, std::string& buffer) {
  if (regs.ax == ah_ && request.empty()) {
    regs.ax = static_cast<uint16_t>(ah_ | 1);
    return true;
  }
  if (regs.ax != (ah_ | 1) || request.empty()) return true;
  // The generation is asked by a reader that found a zip index file of another
  // database: it must see the file at the path now, not the one of the last check.
  if (static_cast<unsigned char>(request[0]) == kGenerationFunction) source_->Refresh();
  Database* db = source_->Current();
  if (db == nullptr) {
    unanswered_ = source_->Missing();
    return false;
  }
  // An answer counts only when the file was as opened all the while: checked after
  // the lookup, which finds any change before or during it. A lookup that reads a
  // file cut meanwhile reads zeros through the guarded mapping; without the guard
  // the file is looked at before the lookup too, to keep clear of the cut pages.
  if (!guarded_ && !db->Unchanged()) {
    unanswered_ = kChangedInPlace;
    return false;
  }
  Answer(*db, request, buffer);
  if (std::string e = db->TakeError(); !e.empty()) error_ = e;
  if (!db->Unchanged()) {
    unanswered_ = kChangedInPlace;
    return false;
  }
  return true;
}

std::string Service::TakeError() {
  std::string e;
  e.swap(error_);
  return e;
}

void Service::Answer(Database& db, std::string_view request, std::string& buffer) {
  auto put_record = [&buffer](const std::optional<std::string>& record) {
    if (record) PutRecordAnswer(buffer, *record);
  };
  switch (static_cast<unsigned char>(request[0])) {
    case 2:
      PutServiceInfo(buffer, db);
      return;
    case 3:
      PutEditionAnswer(buffer, db.edition());
      return;
    case 22:
      PutFeatureAnswer(buffer, db.features());
      return;
    case 4: {
      std::string call = Upper(TrimBlanks(UpToZero(VariablePart(request, kCallsignAt))));
      if (!call.empty() && call.size() <= kCallsignWidth) put_record(db.RecordByCallsign(call));
      return;
    }
    case 5: {
      uint32_t number;
      if (Le32(request, kNumberAt, &number) && number != 0) put_record(db.RecordByNumber(number));
      return;
    }
    case 6: {
      if (request.size() < kKeyAt) return;
      PutPositionAnswer(buffer,
                        db.NamePosition(CountryOf(request), Upper(VariablePart(request, kKeyAt))));
      return;
    }
    case 7: {
      uint32_t position;
      if (Le32(request, kPositionAt, &position) && position != 0)
        put_record(db.RecordAtPosition(CountryOf(request), position));
      return;
    }
    case 21: {
      std::string_view zip;
      if (!ZipOf(request, kZipAt, &zip)) return;
      if (auto county = db.County(zip))
        PutCountyAnswer(buffer, *county);
      return;
    }
    case 23: {
      std::string call;
      if (!ShortCall(request, kNewCallAt, &call)) return;
      if (auto next = db.NewCall(call)) PutNewCallAnswer(buffer, *next);
      return;
    }
    case 24: {
      std::string call;
      if (!ShortCall(request, kOldCallAt, &call)) return;
      if (auto old = db.OldCall(call)) PutOldCallAnswer(buffer, *old);
      return;
    }
    case 25: {
      std::string call;
      if (!DxCall(request, &call)) return;
      if (auto country = db.CountryOf(call)) PutCountryAnswer(buffer, *country);
      return;
    }
    case 26: {
      std::string_view zip;
      if (!ZipOf(request, kGridZipAt, &zip)) return;
      if (auto centre = db.ZipCentroid(zip)) {
        std::string square = MaidenheadSquare(centre->latitude, centre->longitude);
        if (!square.empty()) PutGridAnswer(buffer, square);
      }
      return;
    }
    case kGenerationFunction:
      if (!db.generation().empty()) PutGenerationAnswer(buffer, db.generation());
      return;
    default:
      return;
  }
}

}  // namespace samapi
