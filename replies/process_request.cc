// Placeholder; replaced by the real implementation.
#include "replies/process_request.h"

namespace calldesk {
void ProcessRequest(Run&, std::string&, const std::string&, std::string& status) { status = "OK"; }
}  // namespace calldesk
