// Placeholder; replaced by the real implementation.
#include "intake/message_intake.h"

namespace calldesk {
bool TakeInMessage(Run&) { return false; }
std::string ReadIncomingLine(Run&) { return {}; }
bool IncomingAtEnd(const Run&) { return true; }
std::array<std::string, 5> SplitSubjectWords(std::string_view) { return {}; }
}  // namespace calldesk
