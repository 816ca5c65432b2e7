// `calldesk`: the batch run that the BBS starts for each batch of requests.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/calldesk_main.h"
#include "platform/console.h"
#include "platform/dir_control.h"
#include "platform/dos_fs.h"
#include "platform/multiplex.h"
#include "platform/system.h"
#include "samapi/service/embedded_reader.h"

namespace {

constexpr char kUsage[] =
    "Usage: calldesk [/X<base>]\n"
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
    "Exit status: 0 when the run came to its end (failures are recorded in ERROR.LOG);\n"
    "69 when the database service stopped answering (the unanswered messages stay in\n"
    "the incoming file); 75 when another run kept the incoming file past the wait;\n"
    "77 when run as root in a directory that another account owns or can write\n"
    "(nothing is touched: run calldesk as that account).\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // A BBS that stops reading our output must not end the run half-way.
  std::signal(SIGPIPE, SIG_IGN);

  std::string command_line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) command_line += ' ';
    command_line += argv[i];
  }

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
  env.free_memory = [] { return calldesk::FreeMemoryBytes(); };
  const char* samapi = std::getenv("SAMAPI");
  env.samapi_env = samapi ? samapi : "";
  if (const char* wait = std::getenv("CALLDESK_LOCK_WAIT"); wait && *wait) {
    char* end = nullptr;
    long seconds = std::strtol(wait, &end, 10);
    if (*end == '\0' && seconds >= 0 && seconds <= 24 * 3600)
      env.lock_wait_ms = static_cast<int>(seconds * 1000);
  }
  if (::geteuid() == 0) {
    env.unsafe_dir = [](const std::string& dir) {
      calldesk::DirControl c = calldesk::ControlOf({dir});
      if (!c.ok) return c.why;
      if (c.owner != 0) return c.owned + " belongs to " + calldesk::AccountText(c.owner);
      return std::string();
    };
  }
  return calldesk::RunCalldesk(command_line, env);
}
