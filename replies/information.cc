// Placeholder; replaced by the real implementation.
#include "replies/information.h"

namespace calldesk {
InformationResult InformationBranch(Run&, std::string&, std::string& status, const std::string&) { status = "File not found "; return InformationResult::kMissing; }
}  // namespace calldesk
