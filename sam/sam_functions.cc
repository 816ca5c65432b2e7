// Request blocks of the SAMAPI functions. Each call gets a fresh buffer of spaces,
// so a function that SAMAPI leaves unanswered reads as "nothing found".
#include "sam/sam_functions.h"

#include "sam/samapi_call.h"
#include "samapi/generation.h"
#include "samapi/sam_record.h"

namespace calldesk {
namespace {

constexpr size_t kSmallAnswer = 100;
constexpr size_t kRecordAnswer = 600;
constexpr size_t kNameAnswer = 1000;

// The code byte, then `zeros` zero bytes.
std::string Head(int code, size_t zeros) {
  std::string request(1, static_cast<char>(code));
  request.append(zeros, '\0');
  return request;
}

void Put16(std::string& request, uint16_t v) {
  request.push_back(static_cast<char>(v & 0xFF));
  request.push_back(static_cast<char>(v >> 8));
}

void Put32(std::string& request, uint32_t v) {
  for (int i = 0; i < 4; ++i) request.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The tail of the requests that carry a variable text: `blanks` spaces, a zero byte.
void PutTail(std::string& request, size_t blanks) {
  request.append(blanks, ' ');
  request.push_back('\0');
}

// The callsign field of functions 23 and 24: cut or padded with zero bytes to 6.
void PutCallsign6(std::string& request, std::string_view callsign) {
  std::string field(callsign.substr(0, 6));
  field.resize(6, '\0');
  request += field;
}

std::string Ask(Run& run, const std::string& request, size_t answer_size) {
  std::string buffer(answer_size, ' ');
  SamCall(run, request, buffer);
  return buffer;
}

// Functions 21 and 26 ask about a zipcode: its five characters, four zero bytes.
std::string ZipRequest(int code, std::string_view zip5) {
  std::string request = Head(code, 3);
  request.append(zip5.substr(0, 5));
  request.append(4, '\0');
  PutTail(request, 50);
  return request;
}

// Functions 6 and 7 share their first six bytes; byte 3 selects the Canadian index.
std::string NameHead(int code, bool canadian) {
  std::string request = Head(code, 5);
  if (canadian) request[3] = 1;
  return request;
}

}  // namespace

std::string SamEdition(Run& run) { return Ask(run, Head(3, 0), kSmallAnswer); }

unsigned char SamFeatureByte(Run& run) {
  // Function 2 prepares the answer that function 22 then completes in the same
  // buffer, so the buffer is not refilled between the two calls.
  std::string buffer(kSmallAnswer, ' ');
  SamCall(run, Head(2, 0), buffer);
  SamCall(run, Head(22, 0), buffer);
  return buffer.size() > 4 ? static_cast<unsigned char>(buffer[4]) : ' ';
}

std::string SamLookupCallsign(Run& run, std::string_view callsign) {
  std::string request = Head(4, 4);
  request.push_back(63);
  request.append(callsign);
  PutTail(request, 500);
  return Ask(run, request, kRecordAnswer);
}

std::string SamRecordByNumber(Run& run, uint16_t mode16, uint32_t record_number) {
  std::string request = Head(5, 3);
  Put16(request, mode16);
  Put32(request, record_number);
  PutTail(request, 500);
  return Ask(run, request, kRecordAnswer);
}

std::string SamNamePosition(Run& run, bool canadian, std::string_view key) {
  std::string request = NameHead(6, canadian);
  request.append(key);
  PutTail(request, 500);
  return Ask(run, request, kNameAnswer);
}

std::string SamNameRecord(Run& run, bool canadian, uint32_t position) {
  std::string request = NameHead(7, canadian);
  Put32(request, position);
  PutTail(request, 500);
  return Ask(run, request, kNameAnswer);
}

std::string SamCounty(Run& run, std::string_view zip5) {
  return Ask(run, ZipRequest(21, zip5), kSmallAnswer);
}

std::string SamNewCall(Run& run, std::string_view callsign) {
  std::string request = Head(23, 3);
  PutCallsign6(request, callsign);
  request.push_back('\0');
  PutTail(request, 50);
  return Ask(run, request, kSmallAnswer);
}

std::string SamOldCall(Run& run, std::string_view callsign) {
  std::string request = Head(24, 3);
  request += "10";
  PutCallsign6(request, callsign);
  request.push_back('\0');
  PutTail(request, 50);
  return Ask(run, request, kSmallAnswer);
}

std::string SamCountry(Run& run, std::string_view callsign) {
  std::string request = Head(25, 3);
  request.append(callsign.substr(0, samapi::kCountryCallsignWidth));
  request.push_back('\0');
  PutTail(request, 50);
  return Ask(run, request, kSmallAnswer);
}

std::string SamGrid(Run& run, std::string_view zip5) {
  return Ask(run, ZipRequest(26, zip5), kSmallAnswer);
}

std::string SamGeneration(Run& run) {
  return Ask(run, Head(samapi::kGenerationFunction, 0), kSmallAnswer);
}

}  // namespace calldesk
