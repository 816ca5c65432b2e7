// The name-index walk's rules, shared by FIND/MORE and samhttpd's name search: the
// requested name, the search key, the values read from each record and whether a
// record is listed.
#ifndef CALLDESK_SEARCH_NAME_WALK_H_
#define CALLDESK_SEARCH_NAME_WALK_H_

#include <string>
#include <string_view>

namespace calldesk {

/// The values of one name-index record, read from a function 7 answer without its
/// leading blanks (the record at byte 40).
struct WalkRecord {
  std::string callsign;
  std::string class_letter;
  std::string last_name;      // "SMITH " or "\0"
  std::string raw_last_name;  // "SMITH\0" or "\0"
  std::string first_name;
  std::string middle_initial;  // "Q " or ""
};
WalkRecord ReadWalkRecord(std::string_view answer);

/// The requested name and the form it was given in (3: first, middle, last; 2: first
/// and last; 1: last only).
struct RequestedName {
  int form = 1;
  std::string first;
  std::string middle;
  std::string last;
};
/// From request words 2, 3 and 4 (blanks already put for "_" and "-").
RequestedName SettleName(const std::string& word2, const std::string& word3,
                         const std::string& word4);

/// The three pieces of a search key, kept apart for the second-search header.
struct SearchKey {
  std::string last;
  std::string first;
  std::string middle;
  std::string Bytes() const { return last + first + middle + std::string(1, '\0'); }
};
/// The key of `name`; a special search leaves the first name out.
SearchKey BuildKey(const RequestedName& name, bool special);

/// A normal search's first test: the record's last name is the requested one (or
/// holds a blank, which takes it without comparing). A record that fails counts as
/// a skip; two skips end the walk.
bool IsNameCandidate(const WalkRecord& rec, const RequestedName& name);

/// What becomes of a candidate.
enum class CandidateVerdict {
  kListed,
  kSkipped,    // another first name: counts as a skip
  kPassedOver  // another middle initial: not a skip
};
/// Judges a candidate; a MORE request (`more`) turns the name form to 1 for good.
CandidateVerdict JudgeCandidate(const WalkRecord& rec, RequestedName& name, bool more);

}  // namespace calldesk

#endif  // CALLDESK_SEARCH_NAME_WALK_H_
