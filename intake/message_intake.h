// Reading one message head from the incoming file.
#ifndef CALLDESK_INTAKE_MESSAGE_INTAKE_H_
#define CALLDESK_INTAKE_MESSAGE_INTAKE_H_

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/incoming.h"
#include "common/run.h"

namespace calldesk {

/// Takes in the next message: header line, subject, routing lines, body line, subject
/// words, per-message values and split size. False when the file ends before a header
/// line. Raises 62 when the file ends right after the header or subject line.
bool TakeInMessage(Run& run);


/// The sender callsign when `line` is a header line: the text from two characters
/// after its first "<" (from its second character when it has none) up to the next
/// blank, which must follow; blanks trimmed. Nothing for any other line.
std::optional<std::string> HeaderSender(std::string_view line);

/// The home BBS that a routing line gives: the text after its first "@" up to the
/// next blank, one leading ":" and trailing control characters removed.
std::string HomeBbs(std::string_view routing_line);

/// "#YYMMDD HHMM".
std::string RequestStamp(const DateTime& t);

/// Splits a subject into at most five words (FIND/MORE digit rule included).
std::array<std::string, 5> SplitSubjectWords(std::string_view subject);

}  // namespace calldesk

#endif  // CALLDESK_INTAKE_MESSAGE_INTAKE_H_
