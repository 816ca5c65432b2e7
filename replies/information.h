#ifndef CALLDESK_REPLIES_INFORMATION_H_
#define CALLDESK_REPLIES_INFORMATION_H_

#include <string>

#include "common/run.h"

namespace calldesk {

enum class InformationResult {
  kText,     ///< `reply_text` holds the information file, split into parts
  kMissing,  ///< the file is missing; the "File not available" reply is written
};

/// The information branch of ProcessRequest, after the envelope line is written.
/// On kMissing it has written its lines and set `status` to "File not found ".
InformationResult InformationBranch(Run& run, std::string& reply_text, std::string& status,
                                    const std::string& edition);

}  // namespace calldesk

#endif  // CALLDESK_REPLIES_INFORMATION_H_
