// calldesk-fbb: the server program that LinFBB runs for messages to CALLQS.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <CLI/CLI.hpp>

#include "common/run.h"
#include "fbb/fbb_bridge.h"
#include "frame/calldesk_main.h"
#include "platform/cli_errors.h"
#include "platform/console.h"
#include "platform/dos_fs.h"
#include "platform/multiplex.h"
#include "platform/system.h"
#include "platform/version.h"
#include "samapi/schema.h"
#include "samapi/service/embedded_reader.h"

namespace {

namespace fs = std::filesystem;
using calldesk::fbb::BridgeConfig;

constexpr char kSystemConfig[] = "/etc/calldesk/calldesk-fbb.conf";
constexpr char kFbbConf[] = "/etc/ax25/fbb/fbb.conf";

// Returns false only when the file cannot be opened, and then leaves `text` as it was. The binary
// mode and the copy through the stream buffer keep every byte, line ends included. An empty file
// counts as read and gives an empty `text`.
bool ReadText(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return true;
}

// One Calldesk run in the current directory (the bridge has entered the working
// directory, as the account that works there) with the machine's console, clock and
// SAMAPI: the run's own reader of `database` when one is named, else samapid.
int RunCalldeskHere(const std::string& samapi, const std::string& database,
                    int lock_wait_seconds) {
  // The path is relative, so all file access of the run follows the process's current directory:
  // calling this before the bridge has changed directory would work on the caller's files. `env`
  // takes plain pointers to this object, the console and the clock, which are locals here and so
  // stay alive until RunCalldesk has returned.
  calldesk::DosFs dos_fs(".");
  auto console = calldesk::NewStdoutConsole();
  auto clock = calldesk::NewSystemClock();
  calldesk::Env env;
  env.fs = &dos_fs;
  env.console = console.get();
  env.clock = clock.get();
  if (!database.empty())
    env.open_multiplex = samapi::EmbeddedReaderOpener(database, "calldesk-fbb");
  else
    env.open_multiplex = [](int id) { return calldesk::NewSocketMultiplex(id); };
  env.free_memory = [] { return calldesk::FreeMemoryBytes(); };
  // The setting is in seconds and the run counts in milliseconds: a lock_wait of 30 becomes 30000.
  env.lock_wait_ms = lock_wait_seconds * 1000;
  // Causes go to standard error because standard output may have no reader when FBB starts the
  // program.
  env.report_cause = [](const std::string& cause) {
    std::cerr << "calldesk-fbb: " << cause << "\n";
  };
  // A non-empty SAMAPI in the environment wins over the `samapi` value handed in; a variable that
  // is set but empty counts as unset.
  const char* from_env = std::getenv("SAMAPI");
  env.samapi_env = from_env && *from_env ? from_env : samapi;
  return calldesk::RunCalldesk("", env);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Answers LinFBB messages to CALLQS with Calldesk. FBB runs it as a server\n"
      "(fbb.conf: server = CALLQS calldesk-fbb ...) with the message file as argument;\n"
      "the replies go into FBB's import file. Settings come from --config, else from\n" +
          std::string(kSystemConfig) +
          " when it exists; a settings file is used only\n"
          "when it and its directory belong to root (or to the user running this) and\n"
          "cannot be written by group or others. Started as root, or by a user that does\n"
          "not own the working directory, it reads FBB's file and writes FBB's import\n"
          "file itself and does everything in the working directory as the account of\n"
          "`user =` (--user, default calldesk). It always exits with status 0: FBB only\n"
          "waits; failures are reported on standard error.",
      "calldesk-fbb"};
  std::string fbb_file, config_path, work_dir, import_file, user;
  app.add_option("file", fbb_file,
                 "the message file FBB hands over (<data>/l_servNN.in); without it, "
                 "messages and replies that wait from earlier calls are handled");
  app.add_option("--config", config_path,
                 "settings file (work_dir, import, samapi, database, user, lock_wait); "
                 "default " +
                     std::string(kSystemConfig));
  app.add_option("--work-dir", work_dir,
                 "Calldesk's working directory (CALLDESK.CFG, CALLQS.IN/.OUT); "
                 "default /var/lib/calldesk");
  app.add_option("--import", import_file,
                 "FBB's import file; default: `import =` of fbb.conf ($FBBCONF, else " +
                     std::string(kFbbConf) + ")");
  app.add_option("--user", user,
                 "the account that works in the working directory when this runs as root; "
                 "default calldesk");
  app.set_version_flag(
      "--version", calldesk::VersionLine(
                       "calldesk-fbb", "database schema " + std::to_string(samapi::kSchemaVersion) +
                                           ", wire protocol v" +
                                           std::to_string(calldesk::kWireProtocolVersion)));
  // A result of 0 or more is the exit status and ends the program here, before any settings are
  // read; a negative one means go on.
  if (int rc = calldesk::ParseOrExplain(app, "calldesk-fbb", argc, argv); rc >= 0) return rc;

  // xfbbd hands its server a standard output whose reading end is closed: writing the
  // console lines must not end the run half-way, with a reply half-written, whatever
  // the caller left SIGPIPE at.
  std::signal(SIGPIPE, SIG_IGN);

  // Values are laid over each other in order: the defaults of BridgeConfig, then the settings
  // file, then the command line. Moving the overrides above the load would let the file win over
  // the options.
  BridgeConfig config;
  config_path = calldesk::fbb::SettingsFile(config_path, kSystemConfig);
  if (!config_path.empty()) {
    std::string error;
    if (!calldesk::fbb::LoadBridgeConfig(config_path, config, error)) {
      // Settings that someone else may have written must not steer what we write.
      std::cerr << "calldesk-fbb: " << error << "; nothing is done"
                << (fbb_file.empty() ? "" : ", FBB's file " + fbb_file + " is left in place")
                << "\n";
      return 0;
    }
    // Loading can succeed and still leave a text in `error`; it is printed as a notice and the run
    // goes on.
    if (!error.empty()) std::cerr << "calldesk-fbb: " << error << "\n";
  }
  // An empty string means the option was not given, so `--user ""` keeps the account from the
  // settings file or the default.
  if (!work_dir.empty()) config.work_dir = work_dir;
  if (!import_file.empty()) config.import_file = import_file;
  if (!user.empty()) config.user = user;
  // fbb.conf is consulted only when neither the command line nor the settings file named an import
  // file.
  if (config.import_file.empty()) {
    const char* env_conf = std::getenv("FBBCONF");
    std::string conf_path = env_conf && *env_conf ? env_conf : kFbbConf, text;
    // An unreadable fbb.conf and one that yields no import path end alike: the name stays empty,
    // the message below is printed, and the bridge is still called.
    if (ReadText(conf_path, text)) config.import_file = calldesk::fbb::FbbImportPath(text);
    if (config.import_file.empty())
      std::cerr << "calldesk-fbb: no import file: give --import, `import =` in "
                << (config_path.empty() ? kSystemConfig : config_path) << ", or `import =` in "
                << conf_path << "\n";
  }
  // Paths are made absolute before RunBridge because the bridge enters the working directory,
  // after which relative names would point elsewhere. Started in /srv, `in/a.in` becomes
  // /srv/in/a.in. An empty file name stays empty, as that stands for a call without a message
  // file.
  std::error_code ec;
  fs::path abs_file = fbb_file.empty() ? fs::path() : fs::absolute(fbb_file, ec);
  fs::path abs_dir = fs::absolute(config.work_dir, ec);
  // Normalising works on the text alone and resolves no symbolic links: /var/lib/x/../calldesk
  // becomes /var/lib/calldesk.
  config.work_dir = abs_dir.lexically_normal().string();
  if (!config.import_file.empty())
    config.import_file = fs::absolute(config.import_file, ec).lexically_normal().string();

  std::string err;
  const int lock_wait = config.lock_wait_seconds;
  // The callback holds its own copies of the lock wait and the database name, while `samapi` is
  // supplied by the bridge at the call.
  calldesk::fbb::RunBridge(
      abs_file.string(), config,
      [lock_wait, database = config.database](const std::string& samapi) {
        return RunCalldeskHere(samapi, database, lock_wait);
      },
      err);
  // Printed as it stands, with no prefix or line end added, so the bridge's text has to bring its
  // own.
  std::cerr << err;
  // FBB waits for the server and reads its import file next: every way out is 0.
  return 0;
}
