// One Calldesk run: start-up, the message loop and the end of the run.
#ifndef CALLDESK_FRAME_CALLDESK_MAIN_H_
#define CALLDESK_FRAME_CALLDESK_MAIN_H_

#include <string>

#include "common/run.h"

namespace calldesk {

/// Exit statuses. An execution error ends the run with kExitOk, as every other way
/// out does, but for these two, which leave messages unanswered for a reason that a
/// caller (the LinFBB bridge, a script) should know.
inline constexpr int kExitOk = 0;
/// The database service stopped answering; the unanswered messages are kept.
inline constexpr int kExitServiceLost = 69;
/// Another run held the incoming file for longer than the wait; nothing was touched.
inline constexpr int kExitBusy = 75;
/// Run as root in a directory that another account can change; nothing was touched.
inline constexpr int kExitUnsafeDir = 77;

/// Refused command line: a person's mistyped option, never a BBS's.
inline constexpr int kExitUsage = 64;

/// What a command line asks for. The BBS's command lines name the exchange files
/// with a "/" or are empty; a person's options are whole command lines of their own.
enum class CommandLineKind {
  kRun,      ///< a BBS's command line: a run
  kHelp,     ///< --help or -h
  kVersion,  ///< --version
  kCheck,    ///< --check
  kRefused,  ///< begins with "-", holds no "/", and is none of the above
};
CommandLineKind ClassifyCommandLine(const std::string& command_line);

/// Runs Calldesk with `command_line` (the text after the program name) on `env`.
/// Returns the exit status.
int RunCalldesk(const std::string& command_line, const Env& env);

/// Sets run.reply_file and run.incoming_file from the command line: the base name
/// follows "/" and one more character. Raises 5 when the "/" is the last character.
void NameExchangeFiles(Run& run, const std::string& command_line);

}  // namespace calldesk

#endif  // CALLDESK_FRAME_CALLDESK_MAIN_H_
