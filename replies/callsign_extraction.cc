// Placeholder; replaced by the real implementation.
#include "replies/callsign_extraction.h"

namespace calldesk {
void SubjectCallsignScan(Run&) {}
void CallsignsFromText(Run&, std::string&, const std::string&, std::string&) {}
}  // namespace calldesk
