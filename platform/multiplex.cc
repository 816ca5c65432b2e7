// Placeholder; replaced by the real implementation.
#include "platform/multiplex.h"

namespace calldesk {
std::unique_ptr<Multiplex> NewInProcessMultiplex(MultiplexHandler) { return nullptr; }
std::unique_ptr<Multiplex> NewSocketMultiplex(int) { return nullptr; }
}  // namespace calldesk
