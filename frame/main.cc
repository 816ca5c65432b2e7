// `calldesk`: the batch run that the BBS starts for each batch of requests.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/text.h"
#include "frame/calldesk_main.h"
#include "frame/setup_check.h"
#include "platform/console.h"
#include "platform/dir_control.h"
#include "platform/dos_fs.h"
#include "platform/multiplex.h"
#include "platform/system.h"
#include "platform/version.h"
#include "samapi/schema.h"
#include "samapi/service/embedded_reader.h"

namespace {

// Goes out through fputs and not as a printf format, so a percent sign added here needs no
// doubling. The exit statuses it lists come from two places: main returns 0, 1 and kExitUsage
// itself, and passes on whatever RunCalldesk returns.
constexpr char kUsage[] =
    "Usage: calldesk [/X<base>]\n"
    "       calldesk --check | --version | --help | -h\n"
    "\n"
    "Answers every message of the incoming exchange file CALLQS.IN in the current\n"
    "directory, appends the replies to CALLQS.OUT, logs each message to CALLDESK.LOG\n"
    "in the data path, and deletes the incoming file. With \"/\", any one character\n"
    "and a base name, the exchange files are <base>.IN and <base>.OUT instead\n"
    "(e.g. calldesk /PNODE1 reads NODE1.IN).\n"
    "\n"
    "Settings come from CALLDESK.CFG (and MSGCUT.CFG) in the current directory.\n"
    "The environment variable SAMDB names the licence database (sam.db) that the run\n"
    "reads itself; without it the run asks the database service samapid, whose\n"
    "multiplex id the environment variable SAMAPI names (default 153). A database\n"
    "that samdb replaces during a run is read from the next run on. A second run on\n"
    "the same incoming file waits for the first, up to CALLDESK_LOCK_WAIT seconds\n"
    "(default 60).\n"
    "\n"
    "--check reads CALLDESK.CFG and MSGCUT.CFG as a run would, shows each setting with\n"
    "the line it came from, warns of what a run would do wrong, and asks the database\n"
    "whether it answers; it changes nothing. Each option is the whole command line;\n"
    "any other command line that begins with \"-\" and holds no \"/\" is refused, so\n"
    "a mistyped option never answers (and deletes) a waiting batch.\n"
    "\n"
    "Exit status: 0 when the run came to its end (failures are recorded in ERROR.LOG);\n"
    "69 when the database service stopped answering (the unanswered messages stay in\n"
    "the incoming file); 75 when another run kept the incoming file past the wait;\n"
    "64 for a refused command line. --check: 0 when a run would work, 1 otherwise.\n"
    "77 when run as root in a directory that another account owns or can write\n"
    "(nothing is touched: run calldesk as that account).\n";

}  // namespace

// Settles the kind of command line first, then fills one Env with the platform's services and
// hands it to either the check or the run. Both get it filled in the same way, so --check works
// with the directory, database choice and SAMAPI value that a run started from the same shell
// would have.
int main(int argc, char** argv) {
  std::string command_line;
  for (int i = 1; i < argc; ++i) {
    // One blank between arguments keeps an option with company from passing as that option:
    // `--version x` becomes "--version x" and is refused. No arguments at all give an empty
    // string, which runs.
    if (i > 1) command_line += ' ';
    command_line += argv[i];
  }
  // A person's options answer without opening a file; a BBS's command line runs.
  const calldesk::CommandLineKind kind = calldesk::ClassifyCommandLine(command_line);
  switch (kind) {
    case calldesk::CommandLineKind::kHelp:
      std::fputs(kUsage, stdout);
      return 0;
    case calldesk::CommandLineKind::kVersion:
      std::printf(
          "%s\n",
          calldesk::VersionLine(
              "calldesk", "database schema " + std::to_string(samapi::kSchemaVersion) +
                              ", wire protocol v" + std::to_string(calldesk::kWireProtocolVersion))
              .c_str());
      return 0;
    case calldesk::CommandLineKind::kRefused:
      // Trim cleans the text for the message only, so "  -v" is reported as '-v'; the
      // classification has already seen it with its blanks.
      std::fprintf(stderr,
                   "calldesk: unknown option '%s': calldesk takes --help, -h, --version or "
                   "--check as the whole command line, or /X<base> from the BBS; nothing was "
                   "read or changed\n",
                   calldesk::Trim(command_line).c_str());
      return calldesk::kExitUsage;
    case calldesk::CommandLineKind::kCheck:
    case calldesk::CommandLineKind::kRun:
      break;
  }
  // A BBS that stops reading our output must not end the run half-way.
  std::signal(SIGPIPE, SIG_IGN);

  // Env holds plain pointers to the file system, console and clock, so these must live in main
  // until CheckSetup or RunCalldesk has returned.
  calldesk::DosFs fs(".");
  std::unique_ptr<calldesk::Console> console = calldesk::NewStdoutConsole();
  std::unique_ptr<calldesk::Clock> clock = calldesk::NewSystemClock();
  calldesk::Env env;
  env.fs = &fs;
  env.console = console.get();
  env.clock = clock.get();
  // A named database is read in this process, with samapid's own service code;
  // otherwise every call goes to samapid.
  if (const char* samdb = std::getenv("SAMDB"); samdb && *samdb)
    env.open_multiplex = samapi::EmbeddedReaderOpener(samdb, "calldesk");
  else
    env.open_multiplex = [](int id) { return calldesk::NewSocketMultiplex(id); };
  // Without this hook the run log code takes free memory as 0, which is below kMinimumFreeMemory,
  // and MemoryCheck would abort the run.
  env.free_memory = [] { return calldesk::FreeMemoryBytes(); };
  env.report_cause = [](const std::string& cause) {
    // The newline is joined on first so that a single write call, outside the stdio buffers,
    // carries the whole line. If the write fails, the message is lost and the caller goes on.
    const std::string line = "calldesk: " + cause + "\n";
    if (write(STDERR_FILENO, line.data(), line.size()) < 0) return;
  };
  const char* samapi = std::getenv("SAMAPI");
  env.samapi_env = samapi ? samapi : "";
  // An empty value has to be ruled out here: strtol reads "" as 0 with end at the terminator,
  // which the test below would accept as a wait of 0.
  if (const char* wait = std::getenv("CALLDESK_LOCK_WAIT"); wait && *wait) {
    char* end = nullptr;
    long seconds = std::strtol(wait, &end, 10);
    // The whole text must be a number from 0 to 86400. "90" gives 90000 ms, "90s" stops at the s
    // and leaves lock_wait_ms as it was, and the upper bound gives 86400000 ms, which still fits
    // an int.
    if (*end == '\0' && seconds >= 0 && seconds <= 24 * 3600)
      env.lock_wait_ms = static_cast<int>(seconds * 1000);
  }
  if (::geteuid() == 0) {
    // Returns the reason against a directory, or an empty string for no objection. An owner other
    // than uid 0 is an objection even when ControlOf reports ok. The hook stays unset for other
    // accounts.
    env.unsafe_dir = [](const std::string& dir) {
      calldesk::DirControl c = calldesk::ControlOf({dir});
      if (!c.ok) return c.why;
      if (c.owner != 0) return c.owned + " belongs to " + calldesk::AccountText(c.owner);
      return std::string();
    };
  }
  if (kind == calldesk::CommandLineKind::kCheck) {
    const char* samdb = std::getenv("SAMDB");
    // An unset SAMDB and an empty one both arrive as "", matching the choice of open_multiplex
    // above. Only errors decide the exit status: a report with nothing but warnings gives 0.
    calldesk::SetupReport report = calldesk::CheckSetup(env, samdb ? samdb : "");
    std::fputs(report.text.c_str(), stdout);
    return report.errors == 0 ? 0 : 1;
  }
  return calldesk::RunCalldesk(command_line, env);
}
