// Placeholder; replaced by the real implementation.
#include "platform/system.h"

namespace calldesk {
std::unique_ptr<Clock> NewSystemClock() { return nullptr; }
uint64_t FreeMemoryBytes() { return 1 << 30; }
}  // namespace calldesk
