// Placeholder; replaced by the real implementation.
#include "intake/dispatch.h"
#include "intake/message_intake.h"
#include "frame/text.h"

namespace calldesk {
// Until classification exists every message is consumed up to its end line as "OK".
void ClassifyAndDispatch(Run& run) { run.msg.status = "OK"; SkipToEndLine(run); }
void SkipToEndLine(Run& run) {
  while (!IsEndLine(run.msg.body_line) && !IncomingAtEnd(run)) run.msg.body_line = ReadIncomingLine(run);
}
}  // namespace calldesk
