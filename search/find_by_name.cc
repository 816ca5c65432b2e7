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

constexpr size_t kLastNameWidth = 21;
constexpr size_t kFirstNameWidth = 12;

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

// The values of one name-index record, read from a function 7 answer without its
// leading blanks.
struct WalkRecord {
  std::string callsign;
  std::string class_letter;
  std::string last_name;      // "SMITH " or "\0"
  std::string raw_last_name;  // "SMITH\0" or "\0"
  std::string first_name;
  std::string middle_initial;  // "Q " or ""
};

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

// The requested name and the form it was given in.
struct RequestedName {
  int form = 1;
  std::string first;
  std::string middle;
  std::string last;
};

RequestedName SettleName(const std::string& word2, const std::string& word3,
                         const std::string& word4) {
  if (!word4.empty()) return {3, word2, word3, word4};
  if (!word3.empty()) return {2, word2, " ", word3};
  return {1, "A", " ", word2};
}

// The three pieces of a search key, kept apart for the second-search header.
struct SearchKey {
  std::string last;
  std::string first;
  std::string middle;
  std::string Bytes() const { return last + first + middle + std::string(1, '\0'); }
};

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
          if (rec.raw_last_name.find(' ') != std::string::npos ||
              rec.last_name == name.last + " ") {
            candidate = true;
          } else {
            ++skips;
          }
        }

        if (candidate) {
          if (more) name.form = 1;
          if (name.form != 1 && !StartsWith(rec.first_name, name.first)) {
            ++skips;
          } else if (name.form == 3 &&
                     Left(Trim(rec.middle_initial), 1) != Left(Trim(name.middle), 1)) {
            // Another middle initial is passed over without counting as a skip.
          } else {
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
