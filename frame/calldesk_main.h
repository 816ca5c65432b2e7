// One Calldesk run: start-up, the message loop and the end of the run.
#ifndef CALLDESK_FRAME_CALLDESK_MAIN_H_
#define CALLDESK_FRAME_CALLDESK_MAIN_H_

#include <string>

#include "frame/run.h"

namespace calldesk {

/// Runs Calldesk with `command_line` (the text after the program name) on `env`.
/// Returns the exit status, which is 0 on every way out.
int RunCalldesk(const std::string& command_line, const Env& env);

/// Sets run.reply_file and run.incoming_file from the command line: the base name
/// follows "/" and one more character. Raises 5 when the "/" is the last character.
void NameExchangeFiles(Run& run, const std::string& command_line);

}  // namespace calldesk

#endif  // CALLDESK_FRAME_CALLDESK_MAIN_H_
