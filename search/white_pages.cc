// Placeholder; replaced by the real implementation.
#include "search/white_pages.h"

namespace calldesk {
void WhitePagesLookup(Run&, const std::string&, std::string&, const std::string&) {}
}  // namespace calldesk
