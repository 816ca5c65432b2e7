// Placeholder; replaced by the real implementation.
#include "sam/sam_functions.h"

namespace calldesk {
std::string SamEdition(Run&) { return std::string(100, ' '); }
unsigned char SamFeatureByte(Run&) { return ' '; }
std::string SamLookupCallsign(Run&, std::string_view) { return std::string(600, ' '); }
std::string SamRecordByNumber(Run&, uint16_t, uint32_t) { return std::string(600, ' '); }
std::string SamNamePosition(Run&, bool, std::string_view) { return std::string(1000, ' '); }
std::string SamNameRecord(Run&, bool, uint32_t) { return std::string(1000, ' '); }
std::string SamCounty(Run&, std::string_view) { return std::string(100, ' '); }
std::string SamNewCall(Run&, std::string_view) { return std::string(100, ' '); }
std::string SamOldCall(Run&, std::string_view) { return std::string(100, ' '); }
}  // namespace calldesk
