#ifndef CALLDESK_REPLIES_CALLSIGN_EXTRACTION_H_
#define CALLDESK_REPLIES_CALLSIGN_EXTRACTION_H_

#include <string>

#include "common/run.h"

namespace calldesk {

/// The subject callsign scan: looks up the first subject word holding a digit, or
/// hands the message text to CallsignsFromText. Consumes the message.
void SubjectCallsignScan(Run& run);

/// Takes one callsign per text line (at most 24) and answers them as one reply, or
/// answers with ReplyNotRecognized when none is found.
void CallsignsFromText(Run& run, std::string& body_line, const std::string& flag,
                       std::string& status);

}  // namespace calldesk

#endif  // CALLDESK_REPLIES_CALLSIGN_EXTRACTION_H_
