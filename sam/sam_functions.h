// SAMAPI functions as the handlers use them: each builds its request block, fills a
// fresh response buffer with spaces, calls, and returns the buffer as answered.
#ifndef CALLDESK_SAM_SAM_FUNCTIONS_H_
#define CALLDESK_SAM_SAM_FUNCTIONS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "common/run.h"

namespace calldesk {

/// Function 3: database edition (100 bytes; the edition text is bytes 4-12).
std::string SamEdition(Run& run);
/// Functions 2 then 22 into the same 100-byte buffer; returns the feature byte
/// (response byte 4).
unsigned char SamFeatureByte(Run& run);
/// Function 4: callsign lookup (600 bytes; record at byte 40).
std::string SamLookupCallsign(Run& run, std::string_view callsign);
/// Function 5: record by number (600 bytes). `mode16` is 0 or 127.
std::string SamRecordByNumber(Run& run, uint16_t mode16, uint32_t record_number);
/// Function 6: name-index position for a key (1000 bytes; position at 8-11 after
/// leading blanks are removed). `key` is sent as given (callers lower-case it).
std::string SamNamePosition(Run& run, bool canadian, std::string_view key);
/// Function 7: record at a name-index position (1000 bytes; record at byte 40 after
/// leading blanks are removed).
std::string SamNameRecord(Run& run, bool canadian, uint32_t position);
/// Function 21: county of a zipcode (100 bytes; byte 0 = 0 when found).
std::string SamCounty(Run& run, std::string_view zip5);
/// Function 23: successor of a callsign (100 bytes; bytes 4-9).
std::string SamNewCall(Run& run, std::string_view callsign);
/// Function 24: former callsign (100 bytes; bytes 8-13).
std::string SamOldCall(Run& run, std::string_view callsign);

/// Function 25: country of a callsign (100 bytes; byte 0 = 0 when found).
std::string SamCountry(Run& run, std::string_view callsign);
/// Function 26: grid square of a zipcode's area (100 bytes; byte 0 = 0 when found).
std::string SamGrid(Run& run, std::string_view zip5);
/// Function 27: generation stamp of the database answering (100 bytes; bytes 4-19
/// when it has one, see samapi/generation.h). Asking it also makes the service look
/// for a database replaced since its last look.
std::string SamGeneration(Run& run);

}  // namespace calldesk

#endif  // CALLDESK_SAM_SAM_FUNCTIONS_H_
