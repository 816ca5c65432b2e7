// Reading the incoming file line by line: shared by the intake, which takes in a
// message's head, and by the handlers, which read its text up to the end line.
#ifndef CALLDESK_COMMON_INCOMING_H_
#define CALLDESK_COMMON_INCOMING_H_

#include <string>

#include "common/run.h"

namespace calldesk {

/// Reads the next line of the incoming file. Raises 62 at its end.
std::string ReadIncomingLine(Run& run);

/// True when the incoming file has no line left.
bool IncomingAtEnd(const Run& run);

/// Reads the rest of the message up to and including its "/EX" line.
void SkipToEndLine(Run& run);

}  // namespace calldesk

#endif  // CALLDESK_COMMON_INCOMING_H_
