// One item of a callsign reply: looks the callsign up (following replaced callsigns
// to their successors), renders what was found, and writes the item with the parts
// of the reply message that this call owns: envelope, subject and greeting for the
// first item, the source line for the last.
#include "replies/process_request.h"

#include <set>
#include <string>

#include "common/text.h"
#include "replies/information.h"
#include "replies/reply_file.h"
#include "sam/record_render.h"
#include "sam/sam_functions.h"
#include "sam/session.h"
#include "whitepages/white_pages.h"

namespace calldesk {
namespace {

constexpr char kCrLfText[] = "\r\n";

// What part of a reply message one call writes, from the status text at entry
// ("B" marks an item of a text list) and the mode.
struct Role {
  bool list_item = false;   // status "B" at entry
  double value = 0;         // the number the mode begins with
  bool first() const { return list_item && value == 1; }
  bool middle() const { return list_item && value > 1; }
  bool last() const { return list_item && !first() && !middle(); }
};

// The nine characters of the edition that the source line shows.
std::string EditionText(const std::string& edition) {
  return PadCut(edition.size() > 4 ? std::string_view(edition).substr(4) : "", 9);
}

void ShowStatusLine(Run& run, const std::string& item, bool information) {
  std::string line = "SRV>:" + Left(run.trailer_text, 16) + " processing " +
                     Left(ControlsAsQuestionMarks(item) + std::string(11, ' '), 12) +
                     (information ? "information request" : "callsign request") +
                     std::string(25, ' ');
  run.console().StatusLine(Left(line, 80));
}

// Outcome of the database lookup of one item.
struct Lookup {
  std::string text;              // the item's reply text
  bool under_successor = false;  // the record was found under a successor callsign
};

// The reply text for a callsign that is not in the database, with what the White
// Pages know about it.
Lookup NotFound(Run& run, const std::string& item) {
  Lookup out;
  out.text = "Call     = " + item + " Not in the SAM CallSign database at this time \r\n";
  out.text += CountryLine(run, item);
  if (run.settings.white_pages_on) {
    std::string result;
    WhitePagesLookup(run, item, result, "NO");
    out.text += result;
  }
  return out;
}

// Looks `item` up, following successor callsigns while the database says the
// callsign was replaced. `item` ends as the last callsign tried, upper case.
Lookup LookUp(Run& run, std::string& item) {
  // Successor records can point back at a callsign already tried; remember each
  // one so that such a loop ends instead of running for ever.
  std::set<std::string> tried;
  std::string response;
  std::string raw;
  for (;;) {
    response = SamLookupCallsign(run, item);
    raw = response;
    item = Upper(item);
    tried.insert(item);
    response = Upper(response);
    if (response.find(item) != std::string::npos) break;  // found
    if (!run.flag_call_change) return NotFound(run, item);
    std::string successor;
    NewCallLookup(run, item, successor);
    if (successor.empty()) return NotFound(run, item);
    if (tried.count(Upper(successor)) != 0) {
      item = Upper(successor);
      // The chain is abandoned, so no record will show this successor.
      run.new_call_indicator = false;
      return NotFound(run, item);
    }
    item = successor;
  }
  Lookup out;
  out.under_successor = run.new_call_indicator;
  std::string zip = " ";
  RenderSamRecord(run, item, response, out.text, raw, zip);
  return out;
}

}  // namespace

void ProcessRequest(Run& run, std::string& item, const std::string& mode,
                    std::string& status) {
  Message& m = run.msg;
  const std::string requested = item;
  std::string first_name;
  OpenSamSession(run, first_name, run.edition);
  m.find_prefix = StartsWith(item, "V") ? "VE" : "";
  ShowStatusLine(run, item, mode == "I");

  Role role{status == "B", LeadingNumber(mode)};
  const bool information = mode == "I";
  std::string out;  // written out whenever the reply file would be closed
  std::string reply_text;
  bool under_successor = false;
  bool info_text = false;

  if (role.middle()) {
    // The reply file stays closed until the item is written.
  } else if (role.last()) {
    AppendReply(run, "");
  } else {
    out += EnvelopeLine(run) + kCrLfText;
    if (information) {
      AppendReply(run, out);
      out.clear();
      if (InformationBranch(run, reply_text, status, run.edition) ==
          InformationResult::kMissing) {
        return;  // the branch has written its whole reply
      }
      info_text = true;
    }
  }

  if (!info_text && !item.empty()) {
    Lookup found = LookUp(run, item);
    reply_text = std::move(found.text);
    under_successor = found.under_successor;
  }

  if (information) {
    out += "Accepted > Information\r\n";
    status = "OK";
  } else if (mode == "Y") {
    // A reply without subject line.
  } else if (role.value == 1) {
    out += "Accepted > CallSign request\r\n";
  } else if (!role.list_item) {
    // The successor is the database's: its 8-bit control codes would reach the title.
    out += "Accepted > QTH " +
           ControlsAsQuestionMarks(under_successor ? requested + " < New call > " + item : item) +
           kCrLfText;
  }
  AppendReply(run, out);
  out.clear();
  status = "OK";

  if (!m.greeting_done) {
    m.greeting_done = true;
    if (!first_name.empty()) {
      out += std::string(kCrLfText) + "Hello " + GreetingName(first_name) +
             " here is the CallSign information you requested\r\n\r\n";
    }
  }

  m.part_byte_count += static_cast<double>(reply_text.size());
  if (information) m.part_byte_count = 0;  // the information text is split already
  if (m.part_byte_count >= m.split_size) {
    m.part_byte_count = 0;
    m.part_number += 1;
    out += ContinuationBlock(run, m.part_number,
                             "Split #" + Number(m.part_number) + " > " + m.request_stamp);
  }

  out += reply_text + kCrLfText;
  if (role.list_item && role.value > 0) {
    out += kCrLfText;
    AppendReply(run, out);
    return;
  }
  out += "Information source" + std::string(information ? " will be the " : " is the ") +
         EditionText(run.edition) + " SAM CallSign database\r\n\r\n";
  AppendReply(run, out);
}

}  // namespace calldesk
