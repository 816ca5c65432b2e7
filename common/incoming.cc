/*
 * Hands out the incoming file's lines, raising an error when no file is open or no line is left.
 */
#include "common/incoming.h"

#include "common/errors.h"
#include "common/text.h"

namespace calldesk {

std::string ReadIncomingLine(Run& run) {
  if (!run.incoming) RaiseError(kErrBadFileNumber);
  if (run.incoming->AtEnd()) RaiseError(kErrInputPastEnd);
  return run.incoming->ReadLine();
}

bool IncomingAtEnd(const Run& run) { return !run.incoming || run.incoming->AtEnd(); }

void SkipToEndLine(Run& run) {
  // Looks at the line already held first, so a message standing at its end line takes nothing from
  // the next one.
  while (!IsEndLine(run.msg.body_line) && !IncomingAtEnd(run)) {
    run.msg.body_line = ReadIncomingLine(run);
  }
}

}  // namespace calldesk
