#include "frame/calldesk_main.h"

#include <new>
#include <stdexcept>

#include "common/config.h"
#include "common/errors.h"
#include "common/text.h"
#include "frame/error_handler.h"
#include "frame/run_log.h"
#include "intake/dispatch.h"
#include "intake/message_intake.h"
#include "sam/samapi_call.h"

namespace calldesk {

CommandLineKind ClassifyCommandLine(const std::string& command_line) {
  const std::string line = Trim(command_line);
  if (line == "--help" || line == "-h") return CommandLineKind::kHelp;
  if (line == "--version") return CommandLineKind::kVersion;
  if (line == "--check") return CommandLineKind::kCheck;
  if (StartsWith(line, "-") && line.find('/') == std::string::npos)
    return CommandLineKind::kRefused;
  return CommandLineKind::kRun;
}

void NameExchangeFiles(Run& run, const std::string& command_line) {
  std::string cmd = TrimLeft(Upper(command_line));
  size_t slash = cmd.find('/');
  if (slash == std::string::npos) {
    run.reply_file = "CALLQS.OUT";
    run.incoming_file = "CALLQS.IN";
    return;
  }
  // The base name is what follows the "/" and the one character after it; a "/" at
  // the very end leaves a negative count.
  long count = static_cast<long>(cmd.size()) - static_cast<long>(slash + 2);
  if (count < 0) RaiseError(kErrInvalidArgument);
  std::string base = cmd.substr(slash + 2);
  run.reply_file = base + ".OUT";
  run.incoming_file = base + ".IN";
}

namespace {

// Reads the incoming file up to `offset`, the end of the last message a killed run
// answered.
void SkipAnswered(Run& run, uint64_t offset) {
  while (run.incoming->Offset() < offset && !run.incoming->AtEnd()) run.incoming->ReadLine();
}

// Writes the reply held for the message just answered, in one write, recorded in the
// journal just before (with the reply file open, so that it exists and has its
// second name) and just after. A run killed in between leaves the next one the
// reply file's length to tell whether the reply is whole, also when the BBS has
// taken the file away: a whole reply is not written twice, a torn one is written
// again.
void WriteAnsweredReply(Run& run) {
  std::unique_ptr<Appender> out;
  // The run log stays the file opened last, as when replies were written at once.
  std::string last_file = run.last_file_name;
  if (!run.held_reply.empty()) {
    run.last_file_name = run.reply_file;
    out = run.fs().OpenAppend(run.reply_file);
  }
  run.journal->Record(run.incoming->Offset(), run.held_reply.size());
  if (out) {
    out->Append(run.held_reply);
    run.journal->Settled();
  }
  run.held_reply.clear();
  run.last_file_name = std::move(last_file);
}

// Steps 1 to 14, the message loop and the end of the run. Returns the exit status on
// every way out; execution errors and a lost service propagate to the caller.
// Whether the run may work in `dir` (the current directory, the data path); says why
// not on the console.
bool SafeDir(Run& run, const std::string& dir) {
  if (!run.env.unsafe_dir) return true;
  const std::string why = run.env.unsafe_dir(dir);
  if (why.empty()) return true;
  run.console().Line("*** Calldesk *** refusing to run as root: " + why +
                     "; run calldesk as that account, nothing was touched");
  return false;
}

int Start(Run& run, const std::string& command_line) {
  CursorPosition cursor = run.console().Cursor();
  if (cursor.row == 24) cursor.row = 25;
  run.saved_cursor = cursor;
  // Before any file of the directory is opened: CALLQS.* and the journal live here.
  if (!SafeDir(run, ".")) return kExitUnsafeDir;

  NameExchangeFiles(run, command_line);
  if (run.incoming_file.size() > 3 && !run.fs().Exists(run.incoming_file))
    run.incoming_file.resize(run.incoming_file.size() - 3);
  run.incoming_file_set = true;

  // The quiet end: nothing to do, nothing shown, nothing touched.
  run.last_file_name = run.incoming_file;
  try {
    run.fs().OpenForReading(run.incoming_file);
  } catch (const std::exception&) {
    // A journal without its incoming file belongs to a batch that was answered
    // whole: a run killed after deleting the file left it.
    try {
      const std::string journal = JournalName(run.incoming_file);
      if (run.fs().Identity(journal)) run.fs().Delete(journal);
      DropName(run.fs(), ReplyLinkName(run.incoming_file));
    } catch (const std::exception&) {
    }
    return kExitOk;
  }

  // One run at a time on an incoming file: a second one waits, then answers what the
  // first has left (nothing, when it deleted the file).
  LockResult lock = LockResult::kMissing;
  run.incoming_lock = run.fs().LockExclusive(run.incoming_file, run.env.lock_wait_ms, &lock);
  if (lock == LockResult::kMissing) return kExitOk;
  if (lock == LockResult::kBusy) {
    run.console().Line("*** Calldesk *** another run is still answering " +
                       run.incoming_file + ", this one ends");
    return kExitBusy;
  }

  run.banner_line = kBannerLine;
  run.trailer_text = run.banner_line;
  run.msg.status = "OK";

  run.multiplex_id = MultiplexIdFromEnv(run.env.samapi_env);
  std::string absent;
  if (!SamapiPresent(run, &absent)) {
    run.console().Beep();
    run.console().Line("*** Samapi not installed");
    if (run.env.report_cause) run.env.report_cause(absent);
    return kExitOk;
  }

  if (!ReadConfiguration(run)) {
    run.console().Beep();
    run.console().Line("*** Calldesk ERROR *** Bad or missing setup file, have you edited " +
                       run.last_file_name + " ? ");
    return kExitOk;
  }
  DeriveWhitePagesSwitch(run);
  // The run log, the trailers and CALLDESK.REP live in the data path.
  if (!run.settings.data_path.empty()) {
    std::string log = run.fs().Resolve(run.settings.data_path + "CALLDESK.LOG");
    size_t slash = log.find_last_of('/');
    if (!SafeDir(run, slash == std::string::npos ? "." : slash == 0 ? "/" : log.substr(0, slash)))
      return kExitUnsafeDir;
  }

  ShowBegunLine(run);
  CreateRunLog(run);
  if (!MemoryCheck(run)) return kExitOk;

  std::string journal_name = JournalName(run.incoming_file);
  run.last_file_name = journal_name;
  Resume resume = RecoverFromJournal(run.fs(), journal_name, run.incoming_file, run.reply_file,
                                     run.run_log_name);
  run.journal = std::make_unique<Journal>(run.fs(), journal_name, run.incoming_file,
                                          run.reply_file, run.run_log_name, resume);

  run.last_file_name = run.incoming_file;
  run.incoming = run.fs().OpenForReading(run.incoming_file);
  if (resume.offset > 0) {
    SkipAnswered(run, resume.offset);
    run.message_taken_in = true;
  }

  run.hold_replies = true;
  if (!IncomingAtEnd(run)) {
    for (;;) {
      if (!TakeInMessage(run)) break;
      run.held_reply.clear();
      ClassifyAndDispatch(run);
      WriteRunLogEntry(run);
      WriteAnsweredReply(run);
      run.message_open = false;
      if (IncomingAtEnd(run)) break;
    }
  }

  run.incoming.reset();
  ShowEndedLine(run);
  run.console().PlaceCursor(run.saved_cursor);
  RemoveEmptyRunLog(run);
  // The answers must be on the disk before the messages they answer leave it.
  run.journal->Record(run.journal->last().incoming.length);
  run.journal->Sync();
  run.fs().Delete(run.incoming_file);
  run.fs().SyncDirectoryOf(run.incoming_file);
  run.journal->Remove();
  run.journal.reset();
  run.console().PlaceCursor(run.saved_cursor);
  return kExitOk;
}

}  // namespace

int RunCalldesk(const std::string& command_line, const Env& env) {
  Run run;
  run.env = env;
  // Files of other programs that an earlier run in this process found missing are
  // looked for anew.
  if (env.fs) env.fs->BeginRun();
  // The handler is in force from here on: every failure below ends in it.
  try {
    return Start(run, command_line);
  } catch (const ServiceLost& e) {
    HandleServiceLost(run, e.reason());
    return kExitServiceLost;
  } catch (const ExecutionError& e) {
    HandleExecutionError(run, e.number(), dynamic_cast<const OutputError*>(&e) != nullptr);
  } catch (const std::bad_alloc&) {
    HandleExecutionError(run, kErrOutOfMemory);
  } catch (const std::length_error&) {
    HandleExecutionError(run, kErrStringSpace);
  } catch (const std::out_of_range&) {
    HandleExecutionError(run, kErrIndexRange);
  } catch (...) {
    HandleExecutionError(run, kErrInvalidArgument);
  }
  return kExitOk;
}

}  // namespace calldesk
