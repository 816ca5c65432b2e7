// Placeholder; replaced by the real implementation.
#include "sam/session.h"

namespace calldesk {
void OpenSamSession(Run&, std::string& first_name, std::string&) { first_name.clear(); }
std::string GreetingName(const std::string& first_name) { return first_name; }
}  // namespace calldesk
