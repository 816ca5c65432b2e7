// The two configuration files: CALLDESK.CFG, seven positional settings read once at
// start-up, and MSGCUT.CFG, which chooses the split size of each message by the
// sender's address. Both lie in the current directory.
#ifndef CALLDESK_COMMON_CONFIG_H_
#define CALLDESK_COMMON_CONFIG_H_

#include <optional>
#include <string>
#include <string_view>

#include "common/run.h"

namespace calldesk {

inline constexpr std::string_view kConfigFile = "CALLDESK.CFG";
inline constexpr std::string_view kMsgcutFile = "MSGCUT.CFG";

/// Reads CALLDESK.CFG into run.settings (lines 1 to 7; the White Pages switch is
/// derived separately). Sets the last file name to CALLDESK.CFG. False when the file
/// is missing or ends before the seventh value; the caller shows the setup-file
/// message. Other file failures raise execution errors.
bool ReadConfiguration(Run& run);

/// Sets run.settings.white_pages_on: off exactly when the White Pages path is NO.
void DeriveWhitePagesSwitch(Run& run);

/// Derives setting `line_number` (1 to 7) of `settings` from its CALLDESK.CFG line.
void ApplyConfigLine(Settings& settings, int line_number, std::string_view line);

/// The split size that one MSGCUT.CFG line gives `sender`, when it matches; nothing
/// for a comment or a line that does not match.
std::optional<double> MsgcutLineMatch(std::string_view line, std::string_view sender);

/// Chooses run.msg.split_size for run.msg.sender from MSGCUT.CFG, else the default
/// split size. Read failures are ignored: reading stops and what was found so far
/// stands.
void ChooseSplitSize(Run& run);

}  // namespace calldesk

#endif  // CALLDESK_COMMON_CONFIG_H_
