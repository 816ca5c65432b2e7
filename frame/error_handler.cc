#include "frame/error_handler.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "frame/errors.h"
#include "frame/text.h"
#include "intake/message_intake.h"

namespace calldesk {
namespace {

const std::string kSeparator(66, '-');

// Calls `step`, swallowing whatever it throws: the handler must come to its end.
template <typename Step>
bool Try(Step step) {
  try {
    step();
    return true;
  } catch (...) {
    return false;
  }
}

// Lines of `content` from `pos`: the line without its end, and where the next begins.
struct LineAt {
  std::string_view text;
  size_t next;
};

LineAt NextLine(std::string_view content, size_t pos) {
  size_t lf = content.find('\n', pos);
  size_t end = lf == std::string_view::npos ? content.size() : lf;
  std::string_view text = content.substr(pos, end - pos);
  if (lf != std::string_view::npos && !text.empty() && text.back() == '\r') text.remove_suffix(1);
  return {text, lf == std::string_view::npos ? content.size() : lf + 1};
}

// Keeps what the failed run has not answered. The reader's position is taken before
// the files are closed.
void KeepUnanswered(Run& run, uint64_t consumed) {
  DosFs& fs = run.fs();
  std::string content;
  if (!Try([&] { content = fs.ReadAll(run.incoming_file); })) return;
  size_t rest_from;
  if (run.message_open) {
    uint64_t start = std::min<uint64_t>(run.msg.incoming_offset_at_start, content.size());
    size_t end = EndOfMessage(content, static_cast<size_t>(start));
    // Only whole messages stay in the reply file.
    Try([&] {
      if (fs.LengthIfExists(run.reply_file).value_or(0) > run.msg.reply_length_at_start)
        fs.Truncate(run.reply_file, run.msg.reply_length_at_start);
    });
    std::string_view failing = std::string_view(content).substr(start, end - start);
    if (!failing.empty() && !Try([&] { fs.Append(QuarantineName(run.incoming_file), failing); }))
      return;  // the failing message would be lost: leave the incoming file whole
    rest_from = end;
  } else {
    rest_from = static_cast<size_t>(std::min<uint64_t>(consumed, content.size()));
  }
  std::string_view rest = std::string_view(content).substr(rest_from);
  if (HoldsMessage(rest)) {
    Try([&] { fs.Replace(run.incoming_file, rest); });
  } else {
    Try([&] { fs.Delete(run.incoming_file); });
  }
}

}  // namespace

std::string ErrorMessage(int number, const std::string& last_file_name) {
  switch (number) {
    case kErrStringSpace:
      return "System out of STRING SPACE";
    case kErrBadFileName:
      return "(Bad Filename.ext, Check for trailing\\ in Calldesk.cfg";
    case kErrPathNotFound:
      return "Path not found, check Calldesk.cfg";
    case kErrFileNotFound:
      return "File not found, system can't find requested Filename.ext";
    case kErrBadFileNumber:
      return "Bad Filename.ext  or number";
    case kErrOutOfMemory:
      return "Out of memory error ! try & re-configure system or lower tasks ";
    case kErrInputPastEnd:
      return "Input past end of file " + last_file_name;
    default:
      return "See ERROR.DOC for this number " + Number(number);
  }
}

std::string QuarantineName(const std::string& incoming_file) {
  size_t sep = incoming_file.find_last_of("/\\:");
  size_t dot = incoming_file.rfind('.');
  std::string name = incoming_file + ".BAD";
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep))
    name = incoming_file.substr(0, dot) + ".BAD";
  // An incoming file named *.BAD would take its own failing message and then be
  // rewritten without it.
  if (Upper(name) == Upper(incoming_file)) name = incoming_file + ".BAD";
  return name;
}

size_t EndOfMessage(std::string_view content, size_t start) {
  size_t pos = start;
  // The header line, then the subject line, which is never an end line.
  while (pos < content.size()) {
    LineAt line = NextLine(content, pos);
    pos = line.next;
    if (HeaderSender(line.text)) break;
  }
  if (pos < content.size()) pos = NextLine(content, pos).next;
  while (pos < content.size()) {
    LineAt line = NextLine(content, pos);
    pos = line.next;
    if (IsEndLine(line.text)) break;
  }
  return pos;
}

bool HoldsMessage(std::string_view content) {
  size_t pos = 0;
  while (pos < content.size()) {
    LineAt line = NextLine(content, pos);
    if (HeaderSender(line.text)) return true;
    pos = line.next;
  }
  return false;
}

void HandleExecutionError(Run& run, int number) {
  std::string message = ErrorMessage(number, run.last_file_name);
  uint64_t consumed = 0;
  Try([&] { consumed = run.incoming ? run.incoming->Offset() : UINT64_MAX; });
  run.incoming.reset();
  Try([&] { run.console().Beep(); });

  std::string record = "*** Calldesk *** Execution error #" + Number(number) + "\r\n" + message +
                       "\r\n" + run.msg.log_note + "\r\n";
  if (!run.last_file_name.empty()) record += "Last file opened " + run.last_file_name + "\r\n";
  record += kSeparator + "\r\n";
  Try([&] { run.fs().Append(kErrorLogFile, record); });

  Try([&] {
    Console& c = run.console();
    c.Line("");
    c.Line("*** Calldesk ***  Execution ERROR #" + Number(number));
    c.Line(message);
    c.Line("Recorded in ERROR.LOG  see ERROR.DOC for added help");
    if (!run.last_file_name.empty()) c.Line("Last file opened was " + run.last_file_name);
  });

  // An error before the first message is taken in leaves the incoming file as it is.
  if (run.incoming_file_set && run.message_taken_in) KeepUnanswered(run, consumed);

  Try([&] { run.console().PlaceCursor(run.saved_cursor); });
}

}  // namespace calldesk
