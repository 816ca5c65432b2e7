// The reply to a message that cannot be processed: why, and how to ask for help.
#ifndef CALLDESK_REPLIES_NOT_RECOGNIZED_H_
#define CALLDESK_REPLIES_NOT_RECOGNIZED_H_

#include <string>

#include "common/run.h"

namespace calldesk {

/// Writes the whole reply to a message that cannot be processed, its own ending
/// included. `explanation` is set to "Not recognized " afterwards.
void ReplyNotRecognized(Run& run, const std::string& ignored, const std::string& tag,
                        std::string& explanation);

}  // namespace calldesk

#endif  // CALLDESK_REPLIES_NOT_RECOGNIZED_H_
