// SAMAPI request blocks laid out as the Calldesk call layer sends them: for the
// service's tests, fuzzing and benchmarks. Header-only.
#ifndef CALLDESK_SAMAPI_SERVICE_REQUEST_BLOCKS_H_
#define CALLDESK_SAMAPI_SERVICE_REQUEST_BLOCKS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "samapi/service/database.h"

namespace samapi {

namespace request_internal {
// Appends v with its lowest byte first, whatever the host's byte order: 99 becomes 63 00 00 00 in
// hex.
inline void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}
inline std::string Tail(size_t blanks) { return std::string(blanks, ' ') + '\0'; }
// Makes the callsign exactly six bytes, cutting a longer one and filling a shorter one with zero
// bytes, so that what follows keeps its place.
inline std::string ShortCall(std::string_view call) {
  std::string c(call.substr(0, 6));
  c.resize(6, '\0');
  return c;
}
}  // namespace request_internal

/// A one-byte request: functions 2, 3 and 22.
inline std::string Function1(int code) { return std::string(1, static_cast<char>(code)); }

// The callsign starts at byte 6, after the code, four zero bytes and hex 3f. The explicit length 6
// is needed because the literal would otherwise end at its first zero byte. For K1ABC the block is
// 6 + 5 + 501 = 512 bytes.
inline std::string Function4(std::string_view callsign) {
  return std::string("\x04\0\0\0\0\x3f", 6) + std::string(callsign) + request_internal::Tail(500);
}

// The mode is in bytes 4 and 5 and the record number in bytes 6 to 9, both lowest byte first.
inline std::string Function5(uint16_t mode, uint32_t number) {
  std::string r("\x05\0\0\0", 4);
  r.push_back(static_cast<char>(mode & 0xFF));
  r.push_back(static_cast<char>(mode >> 8));
  request_internal::Put32(r, number);
  return r + request_internal::Tail(500);
}

/// `key` is sent in lower case, as callers send it.
inline std::string Function6(Country country, std::string_view key) {
  std::string r("\x06\0\0\0\0\0", 6);
  r[3] = country == Country::kCanada ? 1 : 0;
  return r + request_internal::Lower(key) + request_internal::Tail(500);
}

// Byte 3 is 1 for Canada and 0 otherwise; the position takes bytes 6 to 9.
inline std::string Function7(Country country, uint32_t position) {
  std::string r("\x07\0\0\0\0\0", 6);
  r[3] = country == Country::kCanada ? 1 : 0;
  request_internal::Put32(r, position);
  return r + request_internal::Tail(500);
}

// The ZIP, cut to five characters, starts at byte 4 and is followed by four zero bytes.
inline std::string Function21(std::string_view zip) {
  std::string z(zip.substr(0, 5));
  return std::string("\x15\0\0\0", 4) + z + std::string(4, '\0') + request_internal::Tail(50);
}

inline std::string Function23(std::string_view callsign) {
  return std::string("\x17\0\0\0", 4) + request_internal::ShortCall(callsign) + '\0' +
         request_internal::Tail(50);
}

// The callsign starts at byte 6, not at byte 4 as in function 23, because the characters 10 come
// first.
inline std::string Function24(std::string_view callsign) {
  return std::string("\x18\0\0\0", 4) + "10" + request_internal::ShortCall(callsign) + '\0' +
         request_internal::Tail(50);
}

/// The callsign (up to 12 characters) and a zero byte from byte 4.
inline std::string Function25(std::string_view callsign) {
  return std::string("\x19\0\0\0", 4) + std::string(callsign) + '\0' +
         request_internal::Tail(50);
}

inline std::string Function26(std::string_view zip) {
  std::string z(zip.substr(0, 5));
  return std::string("\x1a\0\0\0", 4) + z + std::string(4, '\0') + request_internal::Tail(50);
}

}  // namespace samapi

#endif  // CALLDESK_SAMAPI_SERVICE_REQUEST_BLOCKS_H_
