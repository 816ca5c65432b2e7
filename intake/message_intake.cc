#include "intake/message_intake.h"

#include <cstdio>

#include "common/config.h"
#include "common/errors.h"
#include "common/text.h"

namespace calldesk {
namespace {

// A line that counts as text: its first character after leading blanks is above the
// blank. Empty lines, blank lines and lines led by a control character do not.
bool HasText(std::string_view line) {
  size_t i = line.find_first_not_of(' ');
  return i != std::string_view::npos && static_cast<unsigned char>(line[i]) > 32;
}

bool IsLetterOrDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<std::string> HeaderSender(std::string_view line) {
  // Positions count from 1 here, as in the header rule: s is two past the "<".
  size_t lt = line.find('<');
  size_t q = lt == std::string_view::npos ? 0 : lt + 1;
  size_t s = q + 2;
  if (s > line.size()) return std::nullopt;
  size_t blank = line.find(' ', s - 1);
  if (blank == std::string_view::npos) return std::nullopt;
  size_t e = blank + 1;
  if (e <= s) return std::nullopt;
  return Trim(line.substr(s - 1, e - s));
}

std::string HomeBbs(std::string_view routing_line) {
  std::string line = std::string(routing_line) + " ";
  size_t at = line.find('@');
  if (at == std::string::npos) return {};
  size_t blank = line.find(' ', at + 1);
  std::string home = TrimLeft(line.substr(at + 1, blank - at - 1));
  if (StartsWith(home, ":")) home.erase(0, 1);
  while (!home.empty() && static_cast<unsigned char>(home.back()) < 32) home.pop_back();
  return home;
}

std::string RequestStamp(const DateTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "#%02d%02d%02d %02d%02d", t.year % 100, t.month % 100, t.day % 100,
                t.hour % 100, t.minute % 100);
  return buf;
}

bool TakeInMessage(Run& run) {
  Message& m = run.msg;
  m = Message{};
  std::optional<uint64_t> reply_length = run.fs().LengthIfExists(run.reply_file);
  m.reply_existed_at_start = reply_length.has_value();
  m.reply_length_at_start = reply_length.value_or(0);
  m.incoming_offset_at_start = run.incoming ? run.incoming->Offset() : 0;
  run.message_taken_in = true;
  run.message_open = true;

  // The header line: a sender field followed by a blank.
  for (;;) {
    if (IncomingAtEnd(run)) {
      run.message_open = false;
      return false;
    }
    if (std::optional<std::string> sender = HeaderSender(ReadIncomingLine(run))) {
      m.sender_callsign = *sender;
      break;
    }
  }
  m.greeting_done = false;
  m.subject = Upper(ReadIncomingLine(run));

  // Empty lines up to the first line of text; the file may end among them.
  std::string first;
  do {
    first = ReadIncomingLine(run);
  } while (!HasText(first) && !IncomingAtEnd(run));

  std::string last_routing;
  if (first.find('@') == std::string::npos) {
    m.body_line = first;
  } else {
    last_routing = first;
    while (!IncomingAtEnd(run)) {
      std::string line = ReadIncomingLine(run);
      if (IsEndLine(line) || line.find("R:") == std::string::npos) {
        m.body_line = line;
        break;
      }
      last_routing = line;
    }
  }
  // A home BBS that comes out empty leaves the bare callsign.
  std::string home = HomeBbs(last_routing);
  m.sender = home.empty() ? m.sender_callsign : m.sender_callsign + "@" + home;

  m.words = SplitSubjectWords(m.subject);
  m.part_byte_count = 0;
  m.part_number = 1;
  m.request_stamp = RequestStamp(run.env.clock->Now());
  ChooseSplitSize(run);
  m.status = "OK";
  return true;
}

std::array<std::string, 5> SplitSubjectWords(std::string_view subject) {
  std::array<std::string, 5> words;
  int digits = 0;
  size_t current = 0;
  for (char c : subject) {
    bool separator_like = c == ' ' || c == '_' || c == '-';
    if (!separator_like && !IsLetterOrDigit(c)) continue;
    if (c >= '0' && c <= '9') ++digits;
    const std::string& w1 = words[0];
    bool exempt = StartsWith(w1, "M") || StartsWith(w1, "C");
    if (!exempt && (EndsWith(w1, "FIND") || EndsWith(w1, "MORE")) && digits == 1) {
      words[1].clear();
      break;
    }
    if (c != ' ') words[current] += c;
    if (c == ' ' && !words[current].empty()) {
      if (++current == words.size()) break;
    }
  }
  return words;
}

}  // namespace calldesk
