// Placeholder; replaced by the real implementation.
#include "platform/console.h"

namespace calldesk {
std::unique_ptr<Console> NewStdoutConsole() { return nullptr; }
}  // namespace calldesk
