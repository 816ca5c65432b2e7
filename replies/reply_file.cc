// The reply file: envelope line, continuation blocks and the ending of every
// processed reply (trailer file, rotating trailer line, banner line, "/EX").
#include "replies/reply_file.h"

#include <new>

#include "common/errors.h"
#include "common/text.h"

namespace calldesk {
namespace {

std::string Line(std::string_view text) {
  std::string out(text);
  out += kCrLf;
  return out;
}

// Picks the next line of ROTATE.TRL and advances its counter in place. Any failure
// ends the choice silently: the trailer text keeps what it holds at that moment.
void ChooseRotatingLine(Run& run) {
  run.trailer_text = run.banner_line;
  const std::string name = run.settings.data_path + "ROTATE.TRL";
  // Another account's file in a shared data directory is not the sysop's.
  if (run.fs().PlantedByAnother(name)) return;
  try {
    run.last_file_name = name;
    // One open reads the lines and rewrites the counter. A file that cannot be opened
    // for writing (read-only, a link, no regular file) is still read; its counter
    // then fails to move, as the rewrite fails.
    std::unique_ptr<RawFile> file;
    try {
      file = run.fs().OpenRaw(name, DosFs::RawAccess::kReadWrite);
    } catch (const ExecutionError& e) {
      if (e.number() == kErrFileNotFound || e.number() == kErrPathNotFound) throw;
    }
    double counter;
    size_t counter_length;
    {
      std::unique_ptr<LineReader> in = file ? LinesOf(*file) : run.fs().OpenForReading(name);
      if (in->AtEnd()) RaiseError(kErrInputPastEnd);
      std::string first = in->ReadLine();
      counter_length = first.size();
      counter = LeadingNumber(first);
      if (counter < 1) counter = 2;
      double k = 1;
      while (true) {
        k += 1;
        if (in->AtEnd()) RaiseError(kErrInputPastEnd);
        std::string line = in->ReadLine();
        if (!line.empty()) {
          run.rotating_line = line;
          run.rotating_line_chosen = true;
        }
        if (in->AtEnd() || k >= counter) break;
      }
      // The last line was used: start again at line 2 next time.
      if (in->AtEnd()) counter = 1;
    }
    run.trailer_text = run.rotating_line + std::string(kCrLf) + run.banner_line;
    std::string next = Number(counter + 1);
    // The counter line is rewritten within its own length; a number that does not
    // fit leaves the counter as it is.
    if (next.size() > counter_length) return;
    next.resize(counter_length, ' ');
    if (file) {
      file->WriteAt(0, next);
    } else {
      run.fs().Overwrite(name, 0, next);
    }
  } catch (const ExecutionError&) {
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

std::string EnvelopeSender(const Message& m) {
  // The sender's own "@" joins the callsign and the home BBS; every other byte is the
  // message's, and must not move the envelope's fields or drive a terminal.
  auto printable = [](std::string_view s) {
    std::string out = ControlsAsQuestionMarks(s);
    for (char& c : out)
      if (c == '<' || c == '@') c = '?';
    return out;
  };
  const std::string& call = m.sender_callsign;
  if (m.sender.size() > call.size() && m.sender.compare(0, call.size(), call) == 0 &&
      m.sender[call.size()] == '@') {
    return printable(call) + "@" + printable(std::string_view(m.sender).substr(call.size() + 1));
  }
  return printable(m.sender);
}

std::string EnvelopeLine(const Run& run) {
  return "SP " + EnvelopeSender(run.msg) + " < " + run.settings.reply_sender;
}

void AppendReply(Run& run, std::string_view text) {
  run.last_file_name = run.reply_file;
  if (run.hold_replies) {
    run.held_reply.append(text);
    return;
  }
  run.fs().Append(run.reply_file, text);
}


std::string ContinuationBlock(const Run& run, double n, std::string_view split_subject) {
  std::string out;
  out += kCrLf;
  out += Line("Continued in Split #" + Number(n));
  out += Line("/EX");
  out += Line(EnvelopeLine(run));
  out += Line(split_subject);
  out += Line("Continued from Split #" + Number(n - 1));
  out += kCrLf;
  return out;
}

void FinishReply(Run& run) {
  ChooseRotatingLine(run);

  // Opening the reply file first lets a failure there name the reply file.
  AppendReply(run, "");
  const std::string trailer_file = run.settings.data_path + "CALLDESK.TRL";
  run.last_file_name = trailer_file;
  std::string ending;
  // Another account's file in a shared data directory is not the sysop's.
  if (!run.fs().PlantedByAnother(trailer_file)) {
    run.fs().Append(trailer_file, "");  // a missing trailer file is created empty
    // Read for every reply: the file layer keeps a small trailer file while unchanged.
    std::unique_ptr<LineReader> in = run.fs().OpenIfExistsRemembered(trailer_file);
    if (!in) in = run.fs().OpenForReading(trailer_file);  // raises what keeps it away
    while (!in->AtEnd()) ending += Line(in->ReadLine());
  }
  ending += kCrLf;
  ending += Line(run.trailer_text);
  ending += Line("/EX");
  AppendReply(run, ending);
}

}  // namespace calldesk
