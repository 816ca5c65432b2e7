// FBB's server file as Calldesk's incoming exchange file: one message, read by
// Calldesk's intake exactly as it stands.
#ifndef CALLDESK_FBB_EXCHANGE_H_
#define CALLDESK_FBB_EXCHANGE_H_

#include <optional>
#include <string>
#include <string_view>

namespace calldesk::fbb {

/// Turns FBB's server file into incoming exchange text holding exactly that one
/// message: every line ends in CR LF; a header line whose sender callsign ends the
/// line gets a blank and `bid` after it, so that it reads as a header; the message
/// ends with one "/EX" line. A text line that Calldesk would read as an end line
/// gets a leading no-break space (0xA0), which no end-line test skips and which
/// leaves the words of the line as they were; text after the point where
/// Calldesk's callsign list stops reading (its 24 lines) is dropped, because
/// Calldesk would look for a next message's header there. Nothing, with `error`
/// set, when the file holds no header line naming a sender.
std::optional<std::string> ToIncomingExchange(std::string_view fbb_file, std::string_view bid,
                                              std::string* error = nullptr);

}  // namespace calldesk::fbb

#endif  // CALLDESK_FBB_EXCHANGE_H_
