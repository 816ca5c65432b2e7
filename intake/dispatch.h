#ifndef CALLDESK_INTAKE_DISPATCH_H_
#define CALLDESK_INTAKE_DISPATCH_H_

#include "frame/run.h"

namespace calldesk {

/// Classifies the message taken in, calls its one handler, consumes the message up
/// to its end line and runs FinishReply where the handler leaves it to the caller.
/// The run-log entry is the caller's.
void ClassifyAndDispatch(Run& run);

/// Reads the rest of the message up to and including its "/EX" line.
void SkipToEndLine(Run& run);

}  // namespace calldesk

#endif  // CALLDESK_INTAKE_DISPATCH_H_
