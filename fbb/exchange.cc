#include "fbb/exchange.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "common/text.h"
#include "fbb/bridge_io.h"
#include "intake/message_intake.h"

namespace calldesk::fbb {
namespace {

// A text line for the intake: its first character after leading blanks is above
// the blank.
bool HasText(std::string_view line) {
  size_t i = line.find_first_not_of(' ');
  return i != std::string_view::npos && static_cast<unsigned char>(line[i]) > 32;
}

// The callsign list's own end-line test: "/EX" in the first three columns.
bool IsListEndLine(std::string_view line) { return Upper(TrimLeft(Left(line, 3))) == "/EX"; }

// A line the callsign list keeps: not an end or routing line, not blank, one digit.
bool IsListLine(std::string_view line) {
  if (IsListEndLine(line) || TrimLeft(Left(line, 2)) == "R:" || Trim(line).empty()) return false;
  return std::count_if(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; }) == 1;
}

// The list takes the body line and at most 23 more lines, then stops at the next
// line it would keep.
constexpr size_t kListLimit = 25;

// `text` is what follows the subject, its end line last. Returns the index of the
// line at which Calldesk's callsign list stops reading because it is full, or npos
// when it reads on to the end line. After that line Calldesk looks for the next
// message's header line. The body line is found as the intake finds it: the first
// line with text, or after routing lines the first that is not one.
size_t WhereTheListStops(const std::vector<std::string>& text) {
  size_t p = 0;
  std::string first;
  do {
    first = text[p++];
  } while (!HasText(first) && p < text.size());
  size_t body = p - 1;
  if (first.find('@') != std::string::npos) {
    body = std::string::npos;
    while (p < text.size()) {
      const std::string& line = text[p++];
      if (IsEndLine(line) || line.find("R:") == std::string::npos) {
        body = p - 1;
        break;
      }
    }
    if (body == std::string::npos) return std::string::npos;
  }
  size_t kept = text[body].empty() ? 0 : 1;
  for (size_t q = body; !IsListEndLine(text[q]);) {
    if (++q >= text.size()) return std::string::npos;
    if (!IsListLine(text[q])) continue;
    if (kept + 1 == kListLimit) return q;
    ++kept;
  }
  return std::string::npos;
}

}  // namespace

std::optional<std::string> ToIncomingExchange(std::string_view fbb_file, std::string_view bid,
                                              std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<std::string> {
    if (error) *error = why;
    return std::nullopt;
  };
  std::vector<std::string> lines = SplitLines(fbb_file);
  size_t i = 0;
  while (i < lines.size() && Strip(lines[i]).empty()) ++i;
  if (i == lines.size()) return fail("holds no message");

  // FBB drops the bulletin id: give one back when the sender ends the line, so that
  // a blank follows the sender as the header test wants.
  std::string header = lines[i++];
  size_t lt = header.find('<');
  std::string sender = lt == std::string::npos ? "" : Strip(header.substr(lt + 1));
  if (!sender.empty() && sender.find(' ') == std::string::npos) {
    header.erase(header.find_last_not_of(" \t") + 1);
    header += " " + std::string(bid);
  }
  std::optional<std::string> read_sender = HeaderSender(header);
  if (sender.empty() || !read_sender || read_sender->empty())
    return fail("does not begin with a message header naming its sender (\"SP CALLQS < CALL\")");
  std::string subject = i < lines.size() ? lines[i++] : "";

  // The text runs to the last line that holds anything; an end line there is the
  // message's end, written back as "/EX" in the first column, which every end-line
  // test of Calldesk reads.
  size_t last = lines.size();
  while (last > i && Strip(lines[last - 1]).empty()) --last;
  if (last > i && IsEndLine(lines[last - 1])) --last;
  std::vector<std::string> text(lines.begin() + static_cast<std::ptrdiff_t>(i),
                                lines.begin() + static_cast<std::ptrdiff_t>(last));
  // Any other end line would end the message early, and whatever followed would
  // be read as further messages, with senders of the user's choosing. A leading
  // no-break space keeps it text: the end-line tests skip only blanks, the reply
  // shows no text line, and the callsign scan finds the same words.
  for (std::string& line : text)
    if (IsEndLine(line)) line.insert(0, 1, '\xA0');
  text.push_back("/EX");
  // Where a full callsign list stops, Calldesk goes on looking for a header line,
  // and almost any line reads as one. Nothing reads the text after that point.
  size_t stop = WhereTheListStops(text);
  if (stop != std::string::npos && stop + 1 < text.size() - 1)
    text.erase(text.begin() + static_cast<std::ptrdiff_t>(stop + 1), text.end() - 1);

  std::string out = header + "\r\n" + subject + "\r\n";
  for (const std::string& line : text) out += line + "\r\n";
  return out;
}

}  // namespace calldesk::fbb
