// Placeholder; replaced by the real implementation.
#include "sam/record_render.h"

namespace calldesk {
void RenderSamRecord(Run&, const std::string&, std::string&, std::string& text, std::string&, std::string&) { text.clear(); }
void NewCallLookup(Run&, const std::string&, std::string& result) { result.clear(); }
void OldCallLookup(Run&, const std::string&, std::string& result) { result.clear(); }
void DayOfYearText(int&, double, std::string&) {}
}  // namespace calldesk
