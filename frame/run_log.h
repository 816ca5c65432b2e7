// The run log CALLDESK.LOG in the data path, with one entry per message, and the run
// frame's console status lines. Also the free-memory check at start-up.
#ifndef CALLDESK_FRAME_RUN_LOG_H_
#define CALLDESK_FRAME_RUN_LOG_H_

#include <cstdint>
#include <string>

#include "common/run.h"

namespace calldesk {

inline constexpr uint64_t kMinimumFreeMemory = 10000;
inline constexpr uint64_t kEmptyRunLogBytes = 60;

/// "MM-DD-YYYY".
std::string LogDate(const DateTime& t);
/// "HH:MM:SS".
std::string LogTime(const DateTime& t);

/// Sets the run log name (data path + CALLDESK.LOG) and the last file name to it, and
/// writes the three header lines when no such file exists. Raises when it cannot be
/// written (76 for a missing directory).
void CreateRunLog(Run& run);

/// Writes the current message's entry: From line, Search line, separator; shows the
/// console line, empties the log note and resets the trailer text.
void WriteRunLogEntry(Run& run);

/// The "processing begun" and "processing ended" console lines.
void ShowBegunLine(Run& run);
void ShowEndedLine(Run& run);

/// True when enough memory is free. Otherwise beeps, shows the abort line, writes the
/// abort entry and puts the cursor back; the caller then ends the run.
bool MemoryCheck(Run& run);

/// Deletes the run log when it exists and is shorter than 60 bytes.
void RemoveEmptyRunLog(Run& run);

}  // namespace calldesk

#endif  // CALLDESK_FRAME_RUN_LOG_H_
