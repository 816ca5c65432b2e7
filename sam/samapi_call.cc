// Placeholder; replaced by the real implementation.
#include "sam/samapi_call.h"

namespace calldesk {
int MultiplexIdFromEnv(std::string_view) { return 153; }
bool SamapiPresent(Run&) { return false; }
void SamCall(Run&, std::string_view, std::string&) {}
}  // namespace calldesk
