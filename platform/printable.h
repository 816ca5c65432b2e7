// Text that reaches a terminal, a log or a reply from outside (a message, a database
// file) with its control codes made harmless.
#ifndef CALLDESK_PLATFORM_PRINTABLE_H_
#define CALLDESK_PLATFORM_PRINTABLE_H_

#include <string>
#include <string_view>

namespace calldesk {

/// Every byte below 20h, DEL and every byte from 80h to 9Fh (the 8-bit control
/// codes) as "?", so that no text can drive the sysop's terminal.
std::string ControlsAsQuestionMarks(std::string_view s);

}  // namespace calldesk

#endif  // CALLDESK_PLATFORM_PRINTABLE_H_
