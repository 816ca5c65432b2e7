// A bare wire protocol v1 client for the service's own tests and benchmarks: one
// blocking connection, raw bytes in and out, so that tests can also send what a
// well-behaved client never would (bad magic, half frames). Not thread-safe; use
// one per thread.
#ifndef CALLDESK_SAMAPI_SERVICE_WIRE_CLIENT_H_
#define CALLDESK_SAMAPI_SERVICE_WIRE_CLIENT_H_

#include <string>
#include <string_view>

#include "platform/multiplex.h"
#include "platform/wire_protocol.h"

namespace samapi {

class WireClient {
 public:
  /// Connects to the abstract socket of multiplex id `id`.
  explicit WireClient(int id);
  ~WireClient();
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  /// Writes raw bytes; false when the connection is gone.
  bool Send(std::string_view bytes);
  /// Reads one answer frame; false on a closed connection, a bad frame or after
  /// `timeout_ms`.
  bool Receive(calldesk::wire::AnswerFrame* answer, int timeout_ms = 5000);
  /// One call: sends the frame and applies the answer to `regs` and `buffer`.
  /// False (nothing changed) when it was not answered.
  bool Call(calldesk::Registers& regs, std::string_view request, std::string& buffer);
  /// True when the service closes the connection within `timeout_ms`, whatever it
  /// sent before.
  bool ClosedByPeer(int timeout_ms = 5000);
  void Close();

 private:
  int fd_ = -1;
  std::string in_;
};

/// True once a service answers the presence test on `id` (waits up to `timeout_ms`).
bool WaitForService(int id, int timeout_ms = 10000);

}  // namespace samapi

#endif  // CALLDESK_SAMAPI_SERVICE_WIRE_CLIENT_H_
