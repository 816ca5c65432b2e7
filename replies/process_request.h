#ifndef CALLDESK_REPLIES_PROCESS_REQUEST_H_
#define CALLDESK_REPLIES_PROCESS_REQUEST_H_

#include <string>

#include "common/run.h"

namespace calldesk {

/// Answers one item (a callsign, or the information file in mode "I") into the
/// reply file. `item` is upper-cased and may be replaced by a successor callsign.
void ProcessRequest(Run& run, std::string& item, const std::string& mode,
                    std::string& status);

}  // namespace calldesk

#endif  // CALLDESK_REPLIES_PROCESS_REQUEST_H_
