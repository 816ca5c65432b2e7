// Placeholder; replaced by the real implementation.
#include "replies/reply_file.h"

namespace calldesk {
std::string EnvelopeLine(const Run& run) { return "SP " + run.msg.sender + " < " + run.settings.reply_sender; }
void AppendReply(Run&, std::string_view) {}
std::string ContinuationBlock(const Run&, double, std::string_view) { return {}; }
void FinishReply(Run&) {}
}  // namespace calldesk
