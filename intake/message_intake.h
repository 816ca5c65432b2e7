// Reading one message head from the incoming file.
#ifndef CALLDESK_INTAKE_MESSAGE_INTAKE_H_
#define CALLDESK_INTAKE_MESSAGE_INTAKE_H_

#include <array>
#include <string>
#include <string_view>

#include "frame/run.h"

namespace calldesk {

/// Takes in the next message: header line, subject, routing lines, body line, subject
/// words, per-message values and split size. False when the file ends before a header
/// line. Raises 62 when the file ends right after the header or subject line.
bool TakeInMessage(Run& run);

/// Reads the next line of the incoming file. Raises 62 at its end.
std::string ReadIncomingLine(Run& run);
/// True when the incoming file has no line left.
bool IncomingAtEnd(const Run& run);

/// Splits a subject into at most five words (FIND/MORE digit rule included).
std::array<std::string, 5> SplitSubjectWords(std::string_view subject);

}  // namespace calldesk

#endif  // CALLDESK_INTAKE_MESSAGE_INTAKE_H_
