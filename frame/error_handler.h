// The execution-error handler: every failure that a step does not handle itself ends
// the run here, with an ERROR.LOG record and the operator's console lines. The
// messages not yet answered are kept: the reply file is cut back to whole messages,
// the failing message goes to a quarantine file beside the incoming file, and the
// incoming file keeps only the messages after it. A lost service or a failed write
// is no message's fault: then the failing message stays in the incoming file.
#ifndef CALLDESK_FRAME_ERROR_HANDLER_H_
#define CALLDESK_FRAME_ERROR_HANDLER_H_

#include <string>
#include <string_view>

#include "common/run.h"

namespace calldesk {

inline constexpr std::string_view kErrorLogFile = "ERROR.LOG";

/// The error message for `number`; 62 names `last_file_name`.
std::string ErrorMessage(int number, const std::string& last_file_name);

/// The quarantine file for an incoming file: its name without the extension, + ".BAD".
std::string QuarantineName(const std::string& incoming_file);

/// Byte offset just past the message that starts at `start` in `content`: through the
/// end line that follows its header and subject, or the end of `content`.
size_t EndOfMessage(std::string_view content, size_t start);

/// True when `content` holds a header line, i.e. a message is left in it.
bool HoldsMessage(std::string_view content);

/// Handles execution error `number` and ends the run (the caller returns 0). Never
/// throws; a failure inside it ends the step concerned and the handler goes on.
/// `output_failed`: writing one of the run's own files failed (a full disk, an I/O
/// error), so the message being answered is not at fault and stays for the next run.
void HandleExecutionError(Run& run, int number, bool output_failed = false);

/// First line of the ERROR.LOG record of a run whose database service stopped
/// answering.
inline constexpr std::string_view kServiceLostRecord = "*** Calldesk *** SAMAPI stopped answering";

/// Ends a run whose database service stopped answering: the reply being written is
/// cut out, the message and every later one stay in the incoming file, nothing goes
/// to the quarantine file and no run-log entry is written for it. Never throws.
void HandleServiceLost(Run& run, const std::string& reason);

}  // namespace calldesk

#endif  // CALLDESK_FRAME_ERROR_HANDLER_H_
