// FIND and MORE: a walk along the SAM name index from the entry closest to the
// requested name, listing matching records until the skip count, the miss count, the
// FIND size limit or the step bound ends it.
#include "search/find_by_name.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/text.h"
#include "replies/reply_file.h"
#include "sam/record_render.h"
#include "sam/sam_functions.h"
#include "sam/session.h"
#include "search/name_walk.h"
#include "samapi/sam_record.h"

namespace calldesk {
namespace {

constexpr std::string_view kCondensedHead =
    "Condensed reply, re-request desired name by Callsign for added information\r\n\r\n";
constexpr std::string_view kNothingFound =
    "Sorry nothing  matching  your  subject search criteria was found.\r\n"
    "You may send another request with an alternate search specification.\r\n";
constexpr std::string_view kSpecialNothingFound =
    "Special ?FIND searches check the closest name to your criteria and then will\r\n"
    "continue for 25 more listings looking for the Class you requested. Try again\r\n";

// Index steps (function 7 calls) one walk may take; the first search and the second
// search by last name each have their own. A real walk ends after a few thousand
// steps at the most (every licensee of the commonest name); a service that answers
// every position with one more record that is passed over would otherwise keep the
// run going for ever. At the bound the walk ends as at the end of the index.
constexpr int kMaxWalkSteps = 100000;

// Bytes [pos, pos + len) of `s`, shorter or empty where `s` ends.
std::string Mid(std::string_view s, size_t pos, size_t len) {
  if (pos >= s.size()) return {};
  return std::string(s.substr(pos, len));
}

std::string BeforeZero(std::string_view s) { return std::string(s.substr(0, s.find('\0'))); }

// A name as the MORE line writes it: trimmed, inner blanks as "_". An empty name (a
// club's first name) is written as nothing: its zero byte has no place in a message.
std::string MoreName(std::string_view name) {
  if (name == std::string_view("\0", 1)) return {};
  std::string out = Trim(name);
  for (char& c : out)
    if (c == ' ') c = '_';
  return out;
}

uint32_t Le32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

}  // namespace

void FindByName(Run& run, std::string& word2, std::string& word3, std::string& word4,
                const std::string& kind) {
  std::string first_name;
  OpenSamSession(run, first_name, run.edition);
  const double limit = run.settings.find_size_limit;
  const std::string& prefix = run.msg.find_prefix;
  const bool more = kind == "FM";
  bool available = true;
  bool special = false;
  bool sourced = false;
  std::string full;
  std::string condensed;
  std::string header;

  if (limit == 0) {
    full = "Sorry the " + std::string(more ? "MORE" : "FIND") +
           " feature has not been activated by the sysop \r\n";
    available = false;
  } else {
    condensed = kCondensedHead;
    for (std::string* word : {&word2, &word3, &word4})
      for (char& c : *word)
        if (c == '_' || c == '-') c = ' ';
    RequestedName name = SettleName(word2, word3, word4);
    const bool canadian = prefix == "VE";
    int misses = 0;
    bool second_done = false;
    for (;;) {
      special = run.msg.subject.find("FIND") != std::string::npos && prefix.size() == 1;
      int skips = 0;
      SearchKey key = BuildKey(name, special);
      std::string located = TrimLeft(SamNamePosition(run, canadian, Lower(key.Bytes())));
      // SAMAPI wrote nothing: there is no position to read.
      if (located.size() < 12) RaiseError(kErrInvalidArgument);
      uint32_t position = Le32(located, 8);

      for (int steps = 0; steps < kMaxWalkSteps; ++steps) {
        std::string answer = TrimLeft(SamNameRecord(run, canadian, position));
        // A position past the last entry answers blanks: the index has ended.
        if (answer.empty()) break;
        WalkRecord rec = ReadWalkRecord(answer);
        ++position;

        bool candidate = false;
        if (special) {
          if (skips > 25 || misses > 3) break;
          bool skipped = true;
          if (!StartsWith(rec.last_name, name.last)) {
            ++misses;
          } else if (rec.class_letter == prefix) {
            skipped = false;
          }
          if (skipped) {
            run.console().StatusLine(
                Left("SRV>:Searching " + ControlsAsQuestionMarks(rec.last_name) +
                         std::string(65, ' '),
                     80));
            ++skips;
            continue;
          }
          candidate = true;
        } else {
          if (skips > 1) break;
          candidate = IsNameCandidate(rec, name);
          if (!candidate) ++skips;
        }

        if (candidate) {
          CandidateVerdict verdict = JudgeCandidate(rec, name, more);
          if (verdict == CandidateVerdict::kSkipped) {
            ++skips;
          } else if (verdict == CandidateVerdict::kListed) {
            std::string record = answer;
            std::string text;
            std::string summary = answer;
            std::string zip = " ";
            RenderSamRecord(run, rec.callsign, record, text, summary, zip);
            full += kCrLf;
            full += text;
            run.console().StatusLine(
                Left("SRV>:" + ControlsAsQuestionMarks(summary) + std::string(40, ' '), 80));
            condensed += summary;
            condensed += kCrLf;
            sourced = true;
          }
        }

        // Room is left for the lines that close the condensed reply.
        if (static_cast<double>(condensed.size() + header.size()) + 200 > limit) {
          condensed +=
              "\r\nMaximum packet filesize has been reached, to continue listing "
              "from this point\r\n";
          condensed += "send another request to CALLQS@" + run.settings.host_bbs +
                       ", Subject: " + prefix + "MORE " +
                       ControlsAsBlanks(MoreName(rec.first_name) + " " + rec.middle_initial +
                                        MoreName(rec.last_name)) +
                       "\r\n";
          break;
        }
      }

      if (more || special || full.size() >= 10 || second_done) break;
      header = "Your data request for " + BeforeZero(key.first) + " " + BeforeZero(key.middle) +
               " " + BeforeZero(key.last) + " found nothing\r\n" + "A second search for Lastname " +
               BeforeZero(key.last) + " found the following\r\n";
      name.first = "A";
      name.middle = std::string(1, '\0');
      name.form = 1;
      second_done = true;
    }
  }

  std::string out = EnvelopeLine(run) + "\r\n";
  out += (available ? "Accepted > " : "Unavailable > ") + ControlsAsQuestionMarks(run.msg.subject) +
         "\r\n";
  if (!first_name.empty())
    out += "\r\nHello " + ControlsAsBlanks(GreetingName(first_name)) +
           " here is the CallSign information you requested\r\n\r\n";
  if (full.size() < 10) {
    full = kNothingFound;
    if (special) full += kSpecialNothingFound;
  }
  full = header + full;
  condensed = header + condensed;
  if (static_cast<double>(full.size()) + 100 < limit || limit == 0)
    out += full;
  else
    out += condensed;
  out += "\r\n";
  if (sourced)
    out += "Information source is the " + ControlsAsBlanks(Mid(run.edition, 4, 9)) +
           " SAM CallSign database\r\n";
  out += "\r\n";
  AppendReply(run, out);
}

}  // namespace calldesk
