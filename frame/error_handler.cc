#include "frame/error_handler.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/errors.h"
#include "common/text.h"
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

// Puts the reply file and the run log back to where they stood before the message
// being answered: only whole replies and whole entries stay.
void CutBackOpenMessage(Run& run) {
  DosFs& fs = run.fs();
  Try([&] {
    std::optional<uint64_t> length = fs.LengthIfExists(run.reply_file);
    if (!length) return;
    if (!run.msg.reply_existed_at_start) {
      fs.Delete(run.reply_file);
    } else if (*length > run.msg.reply_length_at_start) {
      fs.Truncate(run.reply_file, run.msg.reply_length_at_start);
    }
  });
  if (!run.journal) return;
  if (!run.run_log_name.empty()) {
    const std::optional<FileIdentity> then =
        run.journal->LogBefore(run.msg.incoming_offset_at_start);
    Try([&] {
      std::optional<FileIdentity> now = fs.Identity(run.run_log_name);
      if (then && now && now->SameFile(*then) && now->length > then->length)
        fs.Truncate(run.run_log_name, then->length);
    });
  }
  // The journal may already count the message as answered; when the incoming file
  // cannot be rewritten (a full disk) it is what the next run goes by.
  Try([&] { run.journal->Rewind(run.msg.incoming_offset_at_start); });
}

// Keeps what the failed run has not answered. The reader's position is taken before
// the files are closed. A failing message that is at fault goes to the quarantine
// file; one that is not (the service or the disk failed) stays for the next run.
// When the incoming file cannot be rewritten, the journal stays: it records what
// was answered, so the next run neither loses nor repeats a message.
void KeepUnanswered(Run& run, uint64_t consumed, bool message_at_fault) {
  DosFs& fs = run.fs();
  std::string content;
  bool settled = false;
  if (Try([&] { content = fs.ReadAll(run.incoming_file); })) {
    size_t rest_from;
    bool kept = true;
    if (run.message_open) {
      uint64_t start = std::min<uint64_t>(run.msg.incoming_offset_at_start, content.size());
      CutBackOpenMessage(run);
      rest_from = static_cast<size_t>(start);
      if (message_at_fault) {
        size_t end = EndOfMessage(content, static_cast<size_t>(start));
        std::string_view failing = std::string_view(content).substr(start, end - start);
        // The failing message would be lost: leave the incoming file as it is.
        if (!failing.empty() &&
            !Try([&] { fs.Append(QuarantineName(run.incoming_file), failing); }))
          kept = false;
        rest_from = end;
      }
    } else {
      rest_from = static_cast<size_t>(std::min<uint64_t>(consumed, content.size()));
    }
    if (kept) {
      // The answers must be on the disk before the messages they answer leave it.
      Try([&] {
        if (run.journal) run.journal->Sync();
      });
      std::string_view rest = std::string_view(content).substr(rest_from);
      if (HoldsMessage(rest)) {
        settled = Try([&] { fs.Replace(run.incoming_file, rest); });
      } else {
        settled = Try([&] {
          fs.Delete(run.incoming_file);
          fs.SyncDirectoryOf(run.incoming_file);
        });
      }
    }
  }
  if (run.journal && settled) Try([&] { run.journal->Remove(); });
  run.journal.reset();
}

// The ERROR.LOG record and console lines of a run that ends in failure.
void Report(Run& run, const std::string& first_line, const std::vector<std::string>& lines,
            const std::string& console_first, const std::vector<std::string>& console_lines) {
  Try([&] { run.console().Beep(); });
  std::string record = first_line + "\r\n";
  for (const std::string& line : lines) record += line + "\r\n";
  record += kSeparator + "\r\n";
  Try([&] { run.fs().Append(kErrorLogFile, record); });
  Try([&] {
    Console& c = run.console();
    c.Line("");
    c.Line(console_first);
    for (const std::string& line : console_lines) c.Line(line);
  });
}

uint64_t ConsumedSoFar(Run& run) {
  uint64_t consumed = 0;
  Try([&] { consumed = run.incoming ? run.incoming->Offset() : UINT64_MAX; });
  return consumed;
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
  return BesideIncoming(incoming_file, ".BAD");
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

void HandleExecutionError(Run& run, int number, bool output_failed) {
  // File names and the log note may carry a user's text (a zip index named after a
  // subject, the callsigns of a list): no control bytes to the console or the log.
  const std::string last_file = ControlsAsQuestionMarks(run.last_file_name);
  std::string message = ErrorMessage(number, last_file);
  uint64_t consumed = ConsumedSoFar(run);
  run.incoming.reset();

  std::vector<std::string> lines = {message, ControlsAsQuestionMarks(run.msg.log_note)};
  if (!run.last_file_name.empty()) lines.push_back("Last file opened " + last_file);
  std::vector<std::string> console = {message,
                                      "Recorded in ERROR.LOG  see ERROR.DOC for added help"};
  if (!run.last_file_name.empty()) console.push_back("Last file opened was " + last_file);
  Report(run, "*** Calldesk *** Execution error #" + Number(number), lines,
         "*** Calldesk ***  Execution ERROR #" + Number(number), console);

  // An error before the first message is taken in leaves the incoming file as it is.
  if (run.incoming_file_set && run.message_taken_in)
    KeepUnanswered(run, consumed, /*message_at_fault=*/!output_failed);
  run.journal.reset();

  Try([&] { run.console().PlaceCursor(run.saved_cursor); });
}

void HandleServiceLost(Run& run, const std::string& reason) {
  uint64_t consumed = ConsumedSoFar(run);
  run.incoming.reset();
  std::string why = "The database service did not answer a call: " +
                    (reason.empty() ? std::string("no answer") : reason);
  std::string kept = "Unanswered messages kept in " + run.incoming_file +
                     "; run Calldesk again when the service is back";
  Report(run, std::string(kServiceLostRecord), {why, kept},
         "*** Calldesk ***  SAMAPI stopped answering",
         {why, kept, "Recorded in ERROR.LOG  see ERROR.DOC for added help"});
  if (run.incoming_file_set && run.message_taken_in)
    KeepUnanswered(run, consumed, /*message_at_fault=*/false);
  run.journal.reset();
  Try([&] { run.console().PlaceCursor(run.saved_cursor); });
}

}  // namespace calldesk
