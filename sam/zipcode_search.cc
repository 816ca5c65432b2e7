// Placeholder; replaced by the real implementation.
#include "sam/zipcode_search.h"

namespace calldesk {
void ZipcodeSearch(Run&, const std::string&, std::string&) {}
}  // namespace calldesk
