// Checks that a reply file keeps the structure Calldesk gives it, whatever text the
// database put into it: for tests that feed hostile records.
#ifndef CALLDESK_TESTS_REPLY_CHECKS_H_
#define CALLDESK_TESTS_REPLY_CHECKS_H_

#include <string>
#include <string_view>

namespace calldesk::testing {

/// What in `file` would let record text change the file's structure: a byte below
/// 20h or DEL that is not part of a CR LF line end, or an end line ("/EX" after
/// leading blanks) followed by anything but a send line ("SP ") of the next part.
/// Empty when there is none.
std::string ReplyStructureProblem(std::string_view file);

/// The number of end lines in `file`.
int EndLines(std::string_view file);

/// True when `text` holds a byte below 20h, DEL or a byte from 80h to 9Fh.
bool HoldsTerminalControls(std::string_view text);

}  // namespace calldesk::testing

#endif  // CALLDESK_TESTS_REPLY_CHECKS_H_
