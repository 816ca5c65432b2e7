// The reply to a message that cannot be processed: what went wrong and how to ask
// for help. It carries its own short ending, without trailer file or rotating line.
#include "replies/not_recognized.h"

#include "common/text.h"
#include "replies/reply_file.h"
#include "sam/session.h"

namespace calldesk {
namespace {

std::string Line(std::string_view text) {
  std::string out(text);
  out += kCrLf;
  return out;
}

}  // namespace

void ReplyNotRecognized(Run& run, const std::string& /*ignored*/, const std::string& tag,
                        std::string& explanation) {
  // Callers may pass the status text as the explanation; it reports the outcome.
  const std::string subject_tag = tag;
  const std::string diagnosis = explanation;
  explanation = "Not recognized ";

  std::string first_name;
  OpenSamSession(run, first_name, run.edition);

  std::string out = Line(EnvelopeLine(run));
  // The subject is the message's: shown as the console shows it.
  out += Line((subject_tag.empty() ? std::string("Not recognized > ") : subject_tag) +
              ControlsAsQuestionMarks(run.msg.subject));
  if (!first_name.empty()) {
    out += Line("Sorry " + GreetingName(first_name) + " :");
    out += kCrLf;
  }
  out += Line("CALLQS@" + run.settings.host_bbs +
              " has found a message from you we cannot process ");
  out += Line("Possibly your request was not formatted properly, please try again");
  out += Line("or use Subject: I or INFO for help.");
  if (!diagnosis.empty()) out += Line(diagnosis);
  out += kCrLf;
  out += Line(run.trailer_text);
  out += kCrLf;
  out += Line("/EX");
  AppendReply(run, out);
}

}  // namespace calldesk
