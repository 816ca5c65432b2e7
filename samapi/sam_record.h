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
/// Feature bits for data beside the licences, set only when the served database
/// holds it: function 25 (country of a callsign) and function 26 (grid square of
/// a zipcode). A database without either reports kFeatureByte exactly.
inline constexpr uint8_t kFeatureCountry = 0x10;
inline constexpr uint8_t kFeatureGrid = 0x20;

/// Function 25 takes a callsign of up to 12 characters: a DX callsign may carry
/// a "/" and a second part (DL/K1ABC, K1ABC/P).
inline constexpr size_t kCountryCallsignWidth = 12;

/// Function 25's answer: bytes 0-3 zero, then fixed fields. Texts are cut to their
/// field and zero-padded, so each ends with a zero byte.
inline constexpr size_t kEntityNameAt = 4;       ///< entity name, 40 bytes
inline constexpr size_t kEntityNameSize = 40;    ///< incl. its zero byte
inline constexpr size_t kPrimaryPrefixAt = 44;   ///< primary prefix, 8 bytes
inline constexpr size_t kPrimaryPrefixSize = 8;  ///< incl. its zero byte
inline constexpr size_t kContinentAt = 52;       ///< two letters (AF AN AS EU NA OC SA)
inline constexpr size_t kCqZoneAt = 54;          ///< binary, 1-40
inline constexpr size_t kItuZoneAt = 55;         ///< binary, 1-90
inline constexpr size_t kEntityFlagsAt = 56;     ///< kEntityAwardOnly or 0
inline constexpr size_t kCountryAnswerSize = 57;
/// An entity that only one award counts (cty.dat's "*" before the primary prefix,
/// e.g. European Turkey, Vienna Intl Ctr).
inline constexpr uint8_t kEntityAwardOnly = 0x01;

/// Function 26's answer: bytes 0-3 zero, bytes 4-7 the four-character Maidenhead
/// square (e.g. FN42), byte 8 zero.
inline constexpr size_t kGridAt = 4;
inline constexpr size_t kGridAnswerSize = 9;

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

/// The country (DXCC entity, or an entity of one award) that a callsign's prefix
/// names: function 25.
struct CountryAnswer {
  std::string entity;     ///< e.g. "Fed. Rep. of Germany"; cut to 39 bytes on the wire
  std::string prefix;     ///< primary prefix as cty.dat writes it, without "*"; 7 bytes
  std::string continent;  ///< two letters
  int cq_zone = 0;        ///< 1-40; one byte on the wire
  int itu_zone = 0;       ///< 1-90; one byte on the wire
  bool award_only = false;  ///< cty.dat's "*"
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
void PutCountryAnswer(std::string& buffer, const CountryAnswer& entity);   // 25
void PutGridAnswer(std::string& buffer, std::string_view square4);    // 26

/// Reads a function 25 answer from the buffer the call returned. False when the
/// buffer holds none (shorter than kCountryAnswerSize, or bytes 0-3 not zero: the
/// buffer came back as it was sent, not found).
bool DecodeCountryAnswer(std::string_view buffer, CountryAnswer* entity);
/// Reads a function 26 answer: the four characters of the square. False when the
/// buffer holds none (shorter than kGridAnswerSize, or bytes 0-3 not zero).
bool DecodeGridAnswer(std::string_view buffer, std::string* square4);

}  // namespace samapi

#endif  // CALLDESK_SAMAPI_SAM_RECORD_H_
