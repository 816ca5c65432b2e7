// Placeholder; replaced by the real implementation.
#include "replies/not_recognized.h"

namespace calldesk {
void ReplyNotRecognized(Run&, const std::string&, const std::string&, std::string& explanation) { explanation = "Not recognized "; }
}  // namespace calldesk
