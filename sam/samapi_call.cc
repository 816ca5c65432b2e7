#include "sam/samapi_call.h"

#include <cmath>
#include <limits>

#include "common/errors.h"
#include "common/text.h"
#include "platform/wire_protocol.h"

namespace calldesk {
namespace {

// AH carries the multiplex id; ids above 255 (allowed here, where the id also names
// the service's socket) put their low byte there.
uint16_t IdHigh(int id) { return static_cast<uint16_t>((id & 0xFF) << 8); }

Multiplex* OpenMultiplex(Run& run) {
  if (!run.multiplex && run.env.open_multiplex)
    run.multiplex = run.env.open_multiplex(run.multiplex_id);
  return run.multiplex.get();
}

}  // namespace

int MultiplexIdFromEnv(std::string_view samapi_env) {
  double v = std::nearbyint(LeadingNumber(samapi_env));
  // An id that no integer holds is a numeric overflow, as rounding it would be.
  if (v > std::numeric_limits<int>::max()) RaiseError(kErrOverflow);
  if (v > 0) return static_cast<int>(v);
  return wire::kDefaultId;
}

bool SamapiPresent(Run& run, std::string* why) {
  std::string reason;
  if (!why) why = &reason;
  Multiplex* m = OpenMultiplex(run);
  if (!m) {
    *why = "no way to reach SAMAPI";
    return false;
  }
  Registers regs;
  regs.ax = IdHigh(run.multiplex_id);
  std::string no_buffer;
  if (m->Call(regs, {}, no_buffer) != Delivery::kAnswered) {
    *why = m->LastFailure();
    if (why->empty()) *why = "the presence test did not reach the service";
    return false;
  }
  if ((regs.ax & 0xFF) == 0x01 && (regs.ax >> 8) != 0) return true;
  *why = "the service does not answer multiplex id " + std::to_string(run.multiplex_id) +
         " (is SAMAPI the id samapid serves?)";
  return false;
}

void SamCall(Run& run, std::string_view request, std::string& buffer) {
  Multiplex* m = OpenMultiplex(run);
  if (!m) return;
  Registers regs;
  regs.ax = static_cast<uint16_t>(IdHigh(run.multiplex_id) | 0x01);
  // A call that never reached the service must not read as "not found".
  if (m->Call(regs, request, buffer) != Delivery::kAnswered) throw ServiceLost(m->LastFailure());
}

}  // namespace calldesk
