// Placeholder; replaced by the real implementation.
#include "frame/calldesk_main.h"

namespace calldesk {
int RunCalldesk(const std::string&, const Env&) { return 0; }
}  // namespace calldesk
