// The SAMAPI service logic: answers one multiplex call (registers, request block,
// response buffer) from the licence database, in the layouts of samapi/sam_record.h.
// The layouts of every function are written down in docs/wire-protocol.md.
// Not thread-safe: one Service per service loop.
#ifndef CALLDESK_SAMAPI_SERVICE_SERVICE_H_
#define CALLDESK_SAMAPI_SERVICE_SERVICE_H_

#include <string>
#include <string_view>

#include "platform/multiplex.h"
#include "samapi/service/database_source.h"

namespace samapi {

class Service {
 public:
  /// Serves multiplex id `id` (only its low byte travels in AH) from `source`,
  /// which must outlive the service.
  Service(int id, DatabaseSource* source);

  /// One call. The presence test (AX = id*256, empty request) sets AX = id*256 + 1.
  /// A function call (AX = id*256 + 1) writes its answer into `buffer`, never past
  /// its end and never resizing it; a lookup that finds nothing leaves the buffer as
  /// it came. Registers are left as they came, and so is the buffer for an unknown
  /// function, an empty request or another id.
  /// False when a function call could not be answered: no database is open, or the
  /// database file was changed in place before or during the lookup (Unanswered()
  /// says which). Whatever the buffer then holds is no answer: the caller must not
  /// pass it on as one.
  bool Call(calldesk::Registers& regs, std::string_view request, std::string& buffer);

  /// A lookup error since the previous call ("" when none), for the service log.
  std::string TakeError();
  /// Why the last call that Call() answered false went unanswered.
  const std::string& Unanswered() const { return unanswered_; }

 private:
  void Answer(Database& db, std::string_view request, std::string& buffer);

  uint16_t ah_;
  DatabaseSource* source_;
  bool guarded_;  // reads of a cut file give zeros, not a signal
  std::string error_;
  std::string unanswered_;
};

}  // namespace samapi

#endif  // CALLDESK_SAMAPI_SERVICE_SERVICE_H_
