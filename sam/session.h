// The request preamble: the database edition, the feature flags that decide which
// optional record fields are shown, and the sender's first name for the greeting.
#ifndef CALLDESK_SAM_SESSION_H_
#define CALLDESK_SAM_SESSION_H_

#include <string>

#include "common/run.h"

namespace calldesk {

/// The preamble of every handler: edition text (function 3), feature flags
/// (functions 2 and 22) and the sender's first name (function 4 for the sender).
/// Edition and feature byte are asked by the run's first preamble only, the sender
/// by the first preamble of each message; later ones reuse those answers.
void OpenSamSession(Run& run, std::string& first_name, std::string& edition);

/// A stored first name as greetings write it: first character, rest in lower case.
std::string GreetingName(const std::string& first_name);

}  // namespace calldesk

#endif  // CALLDESK_SAM_SESSION_H_
