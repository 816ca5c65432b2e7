// Placeholder; replaced by the real implementation.
#include "search/find_by_name.h"

namespace calldesk {
void FindByName(Run&, std::string&, std::string&, std::string&, const std::string&) {}
}  // namespace calldesk
