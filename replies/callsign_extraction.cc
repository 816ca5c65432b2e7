// Finding the callsigns a message asks for: the first subject word that holds a
// digit, or else one callsign per text line, answered together as one reply.
#include "replies/callsign_extraction.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/incoming.h"
#include "common/text.h"
#include "replies/not_recognized.h"
#include "replies/process_request.h"

namespace calldesk {
namespace {

// Entries of the candidate list: at most 24 text lines, and when a 25th line
// qualifies an empty entry in its place, so that the list still closes with a
// last-item call.
constexpr size_t kCandidateLimit = 25;

constexpr char kNoCallsExplanation[] =
    "{ Error Diagnosis is }\r\n"
    "No calls found in either Subject or text\r\n"
    "The word FIND must prefix any search by name requests\r\n"
    "All FIND requests must be in the message Subject\r\n";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

size_t DigitCount(std::string_view s) {
  size_t n = 0;
  for (char c : s)
    if (IsDigit(c)) ++n;
  return n;
}

// The text scan looks at the first columns only: an indented "/EX" or "R:" is
// ordinary text to it.
bool BeginsInFirstColumn(std::string_view line, std::string_view mark) {
  return Upper(TrimLeft(Left(line, static_cast<long>(mark.size())))) == mark;
}

bool IsTextEndLine(std::string_view line) { return BeginsInFirstColumn(line, "/EX"); }

bool IsRoutingLine(std::string_view line) {
  return TrimLeft(Left(line, 2)) == "R:";
}

bool IsCandidateLine(std::string_view line) {
  return !IsTextEndLine(line) && !IsRoutingLine(line) && !Trim(line).empty() &&
         DigitCount(line) == 1;
}

// The first word of `w` (which ends with a blank) holding exactly one digit and
// at most six characters, upper-cased; empty when there is none.
std::string CallsignOfCandidate(std::string_view w) {
  std::string word;
  size_t digits = 0;
  for (char raw : w) {
    char c = (raw >= 'a' && raw <= 'z') ? static_cast<char>(raw - 32) : raw;
    if (c != ' ') {
      word.push_back(c);
      if (IsDigit(c)) ++digits;
      continue;
    }
    if (digits == 1 && !word.empty() && word.size() < 7) return word;
    word.clear();
    digits = 0;
  }
  return {};
}

}  // namespace

void SubjectCallsignScan(Run& run) {
  Message& m = run.msg;
  const std::string s = m.subject + " ";
  std::string word;
  bool has_digit = false;
  for (char c : s) {
    if (IsDigit(c)) has_digit = true;
    if (c != ' ') {
      word.push_back(c);
    } else if (has_digit) {
      break;
    } else {
      word.clear();
    }
  }
  std::string callsign = Trim(word);
  if (callsign.empty()) {
    CallsignsFromText(run, m.body_line, "N", m.status);
    return;
  }
  // Word 4 is the mode: normally empty, "Y" drops the subject line, "I" sends
  // the information file instead.
  const std::string mode = m.words[3];
  ProcessRequest(run, callsign, mode, m.status);
  SkipToEndLine(run);
}

void CallsignsFromText(Run& run, std::string& body_line, const std::string& /*flag*/,
                       std::string& status) {
  Message& m = run.msg;

  // Phase 1: the lines that may name a callsign. The first text line is taken as
  // it is; later lines must look like a single callsign line.
  std::vector<std::string> candidates;
  if (!body_line.empty()) candidates.push_back(body_line);
  std::string line = body_line;
  while (!IsTextEndLine(line)) {
    line = ReadIncomingLine(run);
    if (!IsCandidateLine(line)) continue;
    if (candidates.size() + 1 == kCandidateLimit) {
      candidates.emplace_back();
      break;
    }
    candidates.push_back(line);
  }
  body_line = line;

  // Phase 2: one callsign per candidate, each answered as one item of the reply.
  const size_t n = candidates.size();
  bool found_any = false;
  bool reply_opened = false;
  for (size_t k = 1; k <= n; ++k) {
    const std::string w = Trim(candidates[k - 1]) + " ";
    if (w.find(':') != std::string::npos) continue;  // times, headers, addresses
    std::string callsign = CallsignOfCandidate(w);
    m.log_note += callsign + " ";
    std::string mode = std::to_string(k);
    if (k == n && k > 1) mode = "0";
    status = "B";
    if (!callsign.empty()) found_any = true;
    if (!found_any) continue;
    if (!reply_opened) mode = "1";
    reply_opened = true;
    ProcessRequest(run, callsign, mode, status);
  }
  if (found_any) return;

  status = kNoCallsExplanation;
  const std::string tag = m.subject.empty() ? "Subject was blank > " : "";
  const std::string ignored;
  ReplyNotRecognized(run, ignored, tag, status);
}

}  // namespace calldesk
