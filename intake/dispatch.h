#ifndef CALLDESK_INTAKE_DISPATCH_H_
#define CALLDESK_INTAKE_DISPATCH_H_

#include "common/incoming.h"
#include "common/run.h"

namespace calldesk {

/// Classifies the message taken in, calls its one handler, consumes the message up
/// to its end line and runs FinishReply where the handler leaves it to the caller.
/// The run-log entry is the caller's.
void ClassifyAndDispatch(Run& run);

}  // namespace calldesk

#endif  // CALLDESK_INTAKE_DISPATCH_H_
