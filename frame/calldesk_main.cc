#include "frame/calldesk_main.h"

#include <new>
#include <stdexcept>

#include "frame/config.h"
#include "frame/error_handler.h"
#include "frame/errors.h"
#include "frame/run_log.h"
#include "frame/text.h"
#include "intake/dispatch.h"
#include "intake/message_intake.h"
#include "sam/samapi_call.h"

namespace calldesk {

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

// Steps 1 to 14, the message loop and the end of the run. Returns normally on every
// way out; execution errors propagate to the caller.
void Start(Run& run, const std::string& command_line) {
  CursorPosition cursor = run.console().Cursor();
  if (cursor.row == 24) cursor.row = 25;
  run.saved_cursor = cursor;

  NameExchangeFiles(run, command_line);
  if (run.incoming_file.size() > 3 && !run.fs().Exists(run.incoming_file))
    run.incoming_file.resize(run.incoming_file.size() - 3);
  run.incoming_file_set = true;

  // The quiet end: nothing to do, nothing shown, nothing touched.
  run.last_file_name = run.incoming_file;
  try {
    run.fs().OpenForReading(run.incoming_file);
  } catch (const std::exception&) {
    return;
  }

  run.banner_line = kBannerLine;
  run.trailer_text = run.banner_line;
  run.msg.status = "OK";

  run.multiplex_id = MultiplexIdFromEnv(run.env.samapi_env);
  if (!SamapiPresent(run)) {
    run.console().Beep();
    run.console().Line("*** Samapi not installed");
    return;
  }

  if (!ReadConfiguration(run)) {
    run.console().Beep();
    run.console().Line("*** Calldesk ERROR *** Bad or missing setup file, have you edited " +
                       run.last_file_name + " ? ");
    return;
  }
  DeriveWhitePagesSwitch(run);

  ShowBegunLine(run);
  CreateRunLog(run);
  if (!MemoryCheck(run)) return;

  run.last_file_name = run.incoming_file;
  run.incoming = run.fs().OpenForReading(run.incoming_file);

  if (!IncomingAtEnd(run)) {
    for (;;) {
      if (!TakeInMessage(run)) break;
      ClassifyAndDispatch(run);
      WriteRunLogEntry(run);
      run.message_open = false;
      if (IncomingAtEnd(run)) break;
    }
  }

  run.incoming.reset();
  ShowEndedLine(run);
  run.console().PlaceCursor(run.saved_cursor);
  RemoveEmptyRunLog(run);
  run.fs().Delete(run.incoming_file);
  run.console().PlaceCursor(run.saved_cursor);
}

}  // namespace

int RunCalldesk(const std::string& command_line, const Env& env) {
  Run run;
  run.env = env;
  // The handler is in force from here on: every failure below ends in it.
  try {
    Start(run, command_line);
  } catch (const ExecutionError& e) {
    HandleExecutionError(run, e.number());
  } catch (const std::bad_alloc&) {
    HandleExecutionError(run, kErrOutOfMemory);
  } catch (const std::length_error&) {
    HandleExecutionError(run, kErrStringSpace);
  } catch (const std::out_of_range&) {
    HandleExecutionError(run, kErrIndexRange);
  } catch (...) {
    HandleExecutionError(run, kErrInvalidArgument);
  }
  return 0;
}

}  // namespace calldesk
