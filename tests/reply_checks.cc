/*
 * Reports through return values, leaving it to the test to state the outcome. The two reply checks
 * work on one CR LF split, in which a lone CR or LF stays inside its line and so is reported as a
 * control byte, while HoldsTerminalControls() scans the text unsplit and counts line ends as
 * controls too.
 */
#include "tests/reply_checks.h"

#include <vector>

#include "common/text.h"

namespace calldesk::testing {
namespace {

// The lines of `file`, split at CR LF; the text after the last CR LF is a line too.
std::vector<std::string> Lines(std::string_view file) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t end; (end = file.find("\r\n", at)) != std::string_view::npos; at = end + 2)
    lines.emplace_back(file.substr(at, end - at));
  lines.emplace_back(file.substr(at));
  return lines;
}

}  // namespace

std::string ReplyStructureProblem(std::string_view file) {
  std::vector<std::string> lines = Lines(file);
  for (size_t i = 0; i < lines.size(); ++i) {
    for (char c : lines[i]) {
      auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b == 0x7F)
        return "byte " + std::to_string(b) + " in line " + std::to_string(i + 1) + ": " + lines[i];
    }
    if (!IsEndLine(lines[i])) continue;
    // A final CR LF leaves one empty line behind the end line: "/EX\r\n" gives {"/EX", ""}, so i +
    // 2 == 2 counts as last. Testing `last` first keeps lines[i + 1] in range.
    bool last = i + 1 == lines.size() || (i + 2 == lines.size() && lines[i + 1].empty());
    if (!last && !StartsWith(lines[i + 1], "SP "))
      return "line " + std::to_string(i + 2) + " follows an end line: " + lines[i + 1];
  }
  return {};
}

int EndLines(std::string_view file) {
  int n = 0;
  for (const std::string& line : Lines(file)) n += IsEndLine(line);
  return n;
}

bool HoldsTerminalControls(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || (b >= 0x80 && b <= 0x9F)) return true;
  }
  return false;
}

}  // namespace calldesk::testing
