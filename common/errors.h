// Execution errors: any failure that a step does not handle itself ends the run in
// the one execution-error handler. Steps raise an ExecutionError carrying the error
// number of the matching condition (the numbers and the exception live with the file
// layer, which raises most of them); the frame catches it once.
#ifndef CALLDESK_COMMON_ERRORS_H_
#define CALLDESK_COMMON_ERRORS_H_

#include <exception>
#include <string>
#include <utility>

#include "platform/dos_errors.h"

namespace calldesk {

/// The database service stopped answering in the middle of a run. Not an execution
/// error: no message is at fault, and nothing may be answered without the service.
class ServiceLost : public std::exception {
 public:
  explicit ServiceLost(std::string reason) : reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }
  const char* what() const noexcept override { return "SAMAPI stopped answering"; }

 private:
  std::string reason_;
};

}  // namespace calldesk

#endif  // CALLDESK_COMMON_ERRORS_H_
