// Request classification: decides from the subject (and, for a blank subject, the
// first text line) what a message asks for, calls its one handler, makes sure the
// message is consumed up to its end line and runs the standard reply ending where
// the handler leaves it to us.
#include "intake/dispatch.h"

#include <string>

#include "common/text.h"
#include "intake/message_intake.h"
#include "replies/callsign_extraction.h"
#include "replies/not_recognized.h"
#include "replies/process_request.h"
#include "replies/reply_file.h"
#include "search/find_by_name.h"
#include "search/zipcode_search.h"

namespace calldesk {
namespace {

// Explanations handed to ReplyNotRecognized. Their small differences (the blank
// after "}" in the first, "Diagnosis" against "diagnosis", the leading empty lines)
// are what users have always received; keep them byte for byte.
constexpr char kNoNameExplanation[] =
    "{ Error Diagnosis is } \r\n"
    "Callsign in FIND or MORE request or\r\n"
    "Blank FIND request:\r\n"
    "FIND requests must be in the Subject with this format:\r\n"
    "FIND Firstame M Lastname\r\n";
constexpr char kBlankMessageExplanation[] =
    "{ Error Diagnosis is }\r\n"
    "Subject was Blank, no calls found in message text\r\n";
constexpr char kNoZipIndexExplanation[] =
    "\r\n{ Error diagnosis is }\r\nThis function not available";
constexpr char kNoZipcodeExplanation[] = "{ Error diagnosis is }\r\n No Zipcode Specified";
constexpr char kShortZipcodeExplanation[] =
    "\r\n{ Error diagnosis is }\r\nInvalid Zipcode Specified, length";

constexpr char kNotRecognizedUpper[] = "NOT RECOGNIZED ";

// Answers with ReplyNotRecognized, passing the explanation through the status text
// so that the run log shows "Not recognized " for the message.
void AnswerNotRecognized(Run& run, const std::string& tag, const char* explanation) {
  run.msg.status = explanation;
  const std::string ignored;
  ReplyNotRecognized(run, ignored, tag, run.msg.status);
}

// The zipcode branch. The message has been consumed already.
// Returns true when a reply ending is still to be written.
bool DispatchZipcode(Run& run) {
  Message& m = run.msg;
  const std::string& zip_word = m.words[1];
  if (!run.fs().Exists(run.settings.data_path + "ZI.*")) {
    AnswerNotRecognized(run, "", kNoZipIndexExplanation);
    return false;
  }
  if (zip_word.empty()) {
    AnswerNotRecognized(run, "No request > ", kNoZipcodeExplanation);
    return false;
  }
  if (zip_word.size() < 5) {
    AnswerNotRecognized(run, "Invalid > ", kShortZipcodeExplanation);
    return false;
  }
  const std::string zipcode = Left(zip_word, 5);
  ZipcodeSearch(run, zipcode, m.status);
  return true;
}

// Everything but the final FinishReply. Returns true when FinishReply is due.
bool Dispatch(Run& run) {
  Message& m = run.msg;
  const std::string& word1 = m.words[0];
  m.find_prefix = word1.size() > 4 ? word1.substr(0, word1.size() - 4) : std::string();
  m.request_word = Upper(TrimLeft(word1));
  const std::string& request = m.request_word;

  if (EndsWith(request, "FIND") || EndsWith(request, "MORE")) {
    if (m.words[1].empty()) {
      AnswerNotRecognized(run, "Bad parameters > ", kNoNameExplanation);
      SkipToEndLine(run);
      return false;
    }
    m.kind = EndsWith(request, "MORE") ? "FM" : "F";
    FindByName(run, m.words[1], m.words[2], m.words[3], m.kind);
    m.kind.clear();
    SkipToEndLine(run);
    return true;
  }

  if (m.subject.empty()) {
    // Exactly "/EX" in the first column: a lower-case or indented end line is left
    // to the text scan, which has its own end-line test.
    if (StartsWith(m.body_line, "/EX")) {
      std::string explanation = kBlankMessageExplanation;
      const std::string ignored;
      ReplyNotRecognized(run, ignored, "No Callsigns > ", explanation);
      return false;
    }
    CallsignsFromText(run, m.body_line, "N", m.status);
    return Upper(m.status) != kNotRecognizedUpper;
  }

  if (request == "I" || Left(request, 4) == "INFO") {
    std::string item = "Information";
    ProcessRequest(run, item, "I", m.status);
    SkipToEndLine(run);
    return true;
  }

  if (StartsWith(request, "Z")) {
    SkipToEndLine(run);
    return DispatchZipcode(run);
  }

  SubjectCallsignScan(run);
  return Upper(m.status) != kNotRecognizedUpper;
}

}  // namespace

void ClassifyAndDispatch(Run& run) {
  if (Dispatch(run)) FinishReply(run);
}

}  // namespace calldesk
