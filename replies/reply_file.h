// The reply file: envelope line, continuation blocks and the standard reply ending.
#ifndef CALLDESK_REPLIES_REPLY_FILE_H_
#define CALLDESK_REPLIES_REPLY_FILE_H_

#include <string>
#include <string_view>

#include "common/run.h"

namespace calldesk {

/// The sender as the envelope shows it: the callsign and the home BBS, joined by the
/// sender's "@", with every control byte (as ControlsAsQuestionMarks) and every "<"
/// or "@" of the message's own as "?".
std::string EnvelopeSender(const Message& m);

/// "SP " + EnvelopeSender + " < " + reply sender (no line end).
std::string EnvelopeLine(const Run& run);

/// Appends `text` to the reply file, recording its name as the last file name.
void AppendReply(Run& run, std::string_view text);

/// The continuation block for part `n` with the handler's split subject, every line
/// ended by CR LF: empty line, "Continued in Split #"+number(n), "/EX", envelope,
/// `split_subject`, "Continued from Split #"+number(n-1), empty line.
std::string ContinuationBlock(const Run& run, double n, std::string_view split_subject);

/// Chooses the rotating trailer line and appends the standard reply ending.
void FinishReply(Run& run);

}  // namespace calldesk

#endif  // CALLDESK_REPLIES_REPLY_FILE_H_
