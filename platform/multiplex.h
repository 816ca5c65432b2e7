// The multiplex interrupt through which SAMAPI is reached. On Linux the resident
// interface is the `samapid` service; this seam lets tests answer in-process.
// Implementations are used from one thread at a time.
#ifndef CALLDESK_PLATFORM_MULTIPLEX_H_
#define CALLDESK_PLATFORM_MULTIPLEX_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace calldesk {

struct Registers {
  uint16_t ax = 0;
  uint16_t bx = 0;
  uint16_t cx = 0;
  uint16_t dx = 0;
  uint16_t bp = 0;
};

/// Whether a call reached the service. A service that does not have a function
/// answers with the registers unchanged: that is still kAnswered.
enum class Delivery {
  kAnswered,
  kUnreachable,  ///< refused, reset, gone, cut short, or not answered in time
};

class Multiplex {
 public:
  virtual ~Multiplex() = default;
  /// One interrupt call: `request` is the block DS:SI points at, `buffer` the one
  /// ES:DI points at, changed in place. A call that cannot be delivered or answered
  /// leaves `regs` and `buffer` as they were and returns kUnreachable.
  virtual Delivery Call(Registers& regs, std::string_view request, std::string& buffer) = 0;
  /// Why the last kUnreachable call failed, for the operator ("connection refused").
  virtual std::string LastFailure() const { return {}; }
};

/// Handler of an in-process multiplex: gets the call exactly as the service would.
using MultiplexHandler =
    std::function<void(Registers& regs, std::string_view request, std::string& buffer)>;

/// Answers every call in-process through `handler` (tests, fuzzing).
std::unique_ptr<Multiplex> NewInProcessMultiplex(MultiplexHandler handler);

/// Speaks wire protocol v1 to the service listening on the abstract Unix socket
/// "samapi." + `id`. Connects on first use; reconnects once after a broken connection.
std::unique_ptr<Multiplex> NewSocketMultiplex(int id);

/// How long the socket client waits for the service to take or answer one call
/// before it counts the call as unreachable. A service that timed out once is not
/// called again by that client.
inline constexpr int kMultiplexTimeoutMs = 10000;

/// As above, with its own wait in milliseconds (tests of a service that hangs).
std::unique_ptr<Multiplex> NewSocketMultiplex(int id, int timeout_ms);

}  // namespace calldesk

#endif  // CALLDESK_PLATFORM_MULTIPLEX_H_
