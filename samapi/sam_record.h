// The SAM record: the 122 record bytes that SAMAPI functions 4, 5 and 7 return at
// byte 40 of their response, and the fixed answer layouts of every function
// (docs/wire-protocol.md). Shared by the service, the importer and test fakes.
#ifndef CALLDESK_SAMAPI_SAM_RECORD_H_
#define CALLDESK_SAMAPI_SAM_RECORD_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace samapi {

inline constexpr size_t kRecordSize = 122;
inline constexpr size_t kRecordOffset = 40;  ///< where the record starts in a response

/// Field widths of the text the record can hold (its terminating zero byte excluded).
inline constexpr size_t kCallsignWidth = 6;
inline constexpr size_t kLastNameWidth = 21;   // a zero byte is implied after byte 29
inline constexpr size_t kFirstNameWidth = 11;
inline constexpr size_t kAddressWidth = 35;
inline constexpr size_t kCityWidth = 20;
inline constexpr size_t kStateWidth = 2;
inline constexpr size_t kZipWidth = 5;
inline constexpr size_t kPostalWidth = 7;

/// Feature byte that our service reports (function 22, byte 4): licence date,
/// expiry date and call change; the public data has no birth dates.
inline constexpr uint8_t kFeatureByte = 0x0E;

struct SamFields {
  std::string callsign;      ///< up to 6 characters, blank-padded in the record
  char class_letter = ' ';
  std::string last_name;     ///< texts longer than their field are cut
  std::string first_name;
  char middle_initial = ' ';
  std::string address;
  std::string city;
  std::string state;
  std::string zip;           ///< US: 5 characters; Canadian: the 7-character postal code
  bool canadian = false;
  std::string birth_year = "  ";  ///< two characters as stored (blanks: none)
  int16_t birth_date = 0;    ///< day of year, 0 = none
  int16_t expiry_date = 0;
  uint8_t expiry_year = 0;   ///< two-digit year
  int16_t licence_date = 0;
  uint8_t licence_year = 0;
  uint8_t local_change = 0;  ///< 1 edited at this BBS, 3 added at this BBS
};

/// The 122 record bytes for `f`.
std::string EncodeSamRecord(const SamFields& f);

/// The 35-byte name-index key of a record: last name (21 bytes), first name
/// (12 bytes), middle initial, a zero byte; upper case, zero-padded.
std::string NameKey(std::string_view last, std::string_view first, char middle);

/// Response layouts. `buffer` is the caller's buffer; only its first bytes change.
void PutRecordAnswer(std::string& buffer, std::string_view record);   // 4, 5, 7
void PutPositionAnswer(std::string& buffer, uint32_t position);       // 6
void PutCountyAnswer(std::string& buffer, std::string_view county);   // 21
void PutNewCallAnswer(std::string& buffer, std::string_view call);    // 23
void PutOldCallAnswer(std::string& buffer, std::string_view call);    // 24
void PutEditionAnswer(std::string& buffer, std::string_view edition9);  // 3
void PutFeatureAnswer(std::string& buffer, uint8_t features);        // 22

}  // namespace samapi

#endif  // CALLDESK_SAMAPI_SAM_RECORD_H_
