// calldesk-fbb: the server program that LinFBB runs for messages to CALLQS.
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

#include "fbb/fbb_bridge.h"
#include "frame/calldesk_main.h"
#include "frame/run.h"
#include "platform/console.h"
#include "platform/dos_fs.h"
#include "platform/multiplex.h"
#include "platform/system.h"

namespace {

namespace fs = std::filesystem;
using calldesk::fbb::BridgeConfig;

constexpr char kConfigName[] = "calldesk-fbb.conf";
constexpr char kSystemConfig[] = "/etc/calldesk/calldesk-fbb.conf";
constexpr char kFbbConf[] = "/etc/ax25/fbb/fbb.conf";

bool ReadText(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return true;
}

// One Calldesk run in `work_dir` with the machine's console, clock and SAMAPI.
void RunCalldeskIn(const std::string& work_dir, const std::string& samapi) {
  if (chdir(work_dir.c_str()) != 0)
    throw std::runtime_error("cannot enter " + work_dir + ": " + std::strerror(errno));
  calldesk::DosFs dos_fs(work_dir);
  auto console = calldesk::NewStdoutConsole();
  auto clock = calldesk::NewSystemClock();
  calldesk::Env env;
  env.fs = &dos_fs;
  env.console = console.get();
  env.clock = clock.get();
  env.open_multiplex = [](int id) { return calldesk::NewSocketMultiplex(id); };
  env.free_memory = [] { return calldesk::FreeMemoryBytes(); };
  const char* from_env = std::getenv("SAMAPI");
  env.samapi_env = from_env && *from_env ? from_env : samapi;
  calldesk::RunCalldesk("", env);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Answers LinFBB messages to CALLQS with Calldesk. FBB runs it as a server\n"
      "(fbb.conf: server = CALLQS calldesk-fbb ...) with the message file as argument;\n"
      "the replies go into FBB's import file. Settings come from --config, else\n"
      "calldesk-fbb.conf in the current directory (FBB's sdir), else " +
          std::string(kSystemConfig) + ".",
      "calldesk-fbb"};
  std::string fbb_file, config_path, work_dir, import_file;
  app.add_option("file", fbb_file,
                 "the message file FBB hands over (<data>/l_servNN.in); without it, "
                 "messages and replies that wait from earlier calls are handled");
  app.add_option("--config", config_path, "settings file (work_dir, import, samapi, lock_wait)");
  app.add_option("--work-dir", work_dir,
                 "Calldesk's working directory (CALLDESK.CFG, CALLQS.IN/.OUT); "
                 "default /var/lib/calldesk");
  app.add_option("--import", import_file,
                 "FBB's import file; default: `import =` of fbb.conf ($FBBCONF, else " +
                     std::string(kFbbConf) + ")");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  // xfbbd hands its server a standard output whose reading end is closed: writing the
  // console lines must not end the run half-way, with a reply half-written, whatever
  // the caller left SIGPIPE at.
  std::signal(SIGPIPE, SIG_IGN);

  BridgeConfig config;
  if (config_path.empty()) {
    if (fs::exists(kConfigName)) config_path = kConfigName;
    else if (fs::exists(kSystemConfig)) config_path = kSystemConfig;
  }
  if (!config_path.empty()) {
    std::string text, error;
    if (!ReadText(config_path, text)) {
      std::cerr << "calldesk-fbb: cannot read " << config_path << ": " << std::strerror(errno)
                << "; using the defaults\n";
    } else if (!calldesk::fbb::ParseBridgeConfig(text, config, error)) {
      std::cerr << "calldesk-fbb: " << config_path << ": " << error << "\n";
    }
  }
  if (!work_dir.empty()) config.work_dir = work_dir;
  if (!import_file.empty()) config.import_file = import_file;
  if (config.import_file.empty()) {
    const char* env_conf = std::getenv("FBBCONF");
    std::string conf_path = env_conf && *env_conf ? env_conf : kFbbConf, text;
    if (ReadText(conf_path, text)) config.import_file = calldesk::fbb::FbbImportPath(text);
    if (config.import_file.empty())
      std::cerr << "calldesk-fbb: no import file: give --import, `import =` in "
                << (config_path.empty() ? kSystemConfig : config_path) << ", or `import =` in "
                << conf_path << "\n";
  }
  std::error_code ec;
  fs::path abs_file = fbb_file.empty() ? fs::path() : fs::absolute(fbb_file, ec);
  fs::path abs_dir = fs::absolute(config.work_dir, ec);
  config.work_dir = abs_dir.lexically_normal().string();
  if (!config.import_file.empty())
    config.import_file = fs::absolute(config.import_file, ec).lexically_normal().string();

  std::string err;
  calldesk::fbb::RunBridge(
      abs_file.string(), config,
      [&](const std::string& samapi) { RunCalldeskIn(config.work_dir, samapi); }, err);
  std::cerr << err;
  // FBB waits for the server and reads its import file next: every way out is 0.
  return 0;
}
