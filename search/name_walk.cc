#include "search/name_walk.h"

#include "common/text.h"
#include "samapi/sam_record.h"

namespace calldesk {
namespace {

constexpr size_t kLastNameWidth = 21;
constexpr size_t kFirstNameWidth = 12;

// Bytes [pos, pos + len) of `s`, shorter or empty where `s` ends.
std::string Mid(std::string_view s, size_t pos, size_t len) {
  if (pos >= s.size()) return {};
  return std::string(s.substr(pos, len));
}

// One piece of the search key: upper-cased, zero-padded and cut to `width`, then
// without leading blanks (so a name that begins with a blank gives a shorter key).
std::string KeyPiece(std::string_view text, size_t width) {
  std::string piece = Upper(text);
  piece.append(width, '\0');
  piece.resize(width);
  return TrimLeft(piece);
}

// A name field as the walk compares it: the text before the first zero byte followed
// by a blank, a single zero byte when the text is empty, and nothing at all when the
// field holds no zero byte.
std::string WalkName(std::string_view field) {
  size_t zero = field.find('\0');
  if (zero == std::string_view::npos) return {};
  if (zero == 0) return std::string(1, '\0');
  return std::string(field.substr(0, zero)) + " ";
}

}  // namespace

WalkRecord ReadWalkRecord(std::string_view answer) {
  std::string_view record =
      answer.size() > samapi::kRecordOffset ? answer.substr(samapi::kRecordOffset) : "";
  WalkRecord r;
  r.callsign = Trim(Mid(record, 0, 6));
  r.class_letter = Mid(record, 7, 1);
  std::string last = Mid(record, 9, kLastNameWidth);
  last.push_back('\0');
  r.raw_last_name = last.substr(0, last.find('\0') + 1);
  r.last_name = WalkName(last);
  r.first_name = WalkName(Mid(record, 30, kFirstNameWidth));
  r.middle_initial = TrimRight(Mid(record, 42, 1));
  if (!r.middle_initial.empty()) r.middle_initial += ' ';
  return r;
}

RequestedName SettleName(const std::string& word2, const std::string& word3,
                         const std::string& word4) {
  if (!word4.empty()) return {3, word2, word3, word4};
  if (!word3.empty()) return {2, word2, " ", word3};
  return {1, "A", " ", word2};
}

SearchKey BuildKey(const RequestedName& name, bool special) {
  SearchKey key;
  key.last = KeyPiece(name.last, kLastNameWidth);
  key.first = special ? std::string(kFirstNameWidth, '\0')
                      : KeyPiece(name.form == 1 ? "A" : name.first, kFirstNameWidth);
  if (name.form == 3 && !name.middle.empty())
    key.middle = TrimLeft(Upper(name.middle.substr(0, 1)));
  else
    key.middle = std::string(1, '\0');
  return key;
}

bool IsNameCandidate(const WalkRecord& rec, const RequestedName& name) {
  return rec.raw_last_name.find(' ') != std::string::npos || rec.last_name == name.last + " ";
}

CandidateVerdict JudgeCandidate(const WalkRecord& rec, RequestedName& name, bool more) {
  if (more) name.form = 1;
  if (name.form != 1 && !StartsWith(rec.first_name, name.first)) return CandidateVerdict::kSkipped;
  if (name.form == 3 && Left(Trim(rec.middle_initial), 1) != Left(Trim(name.middle), 1))
    return CandidateVerdict::kPassedOver;
  return CandidateVerdict::kListed;
}

}  // namespace calldesk
