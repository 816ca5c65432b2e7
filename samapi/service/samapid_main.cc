// samapid: the resident SAMAPI service. Serves the licence database that `samdb`
// builds to every Calldesk run on this machine, over wire protocol v1.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "platform/cli_errors.h"
#include "platform/version.h"
#include "platform/wire_protocol.h"
#include "samapi/schema.h"
#include "samapi/service/data_file.h"
#include "samapi/service/database_source.h"
#include "samapi/service/sd_notify.h"
#include "samapi/service/server.h"
#include "samapi/service/service.h"

namespace {

// How soon a database that `samdb` renamed into place is picked up.
constexpr std::chrono::milliseconds kReloadCheck{250};

void LogLine(const std::string& line) {
  std::string out = "samapid: " + line + "\n";
  // One write per line, so lines of a busy service never interleave.
  if (write(STDERR_FILENO, out.data(), out.size()) < 0) return;
}

int Fail(const std::string& message) {
  LogLine(message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "samapid: the resident SAMAPI service. Answers the SAMAPI calls of Calldesk (wire\n"
      "protocol v1, docs/wire-protocol.md) from a licence database built by `samdb`,\n"
      "on the abstract Unix socket \"samapi.\" + ID, or on the socket systemd passes\n"
      "(samapid.socket). The database is only read; when `samdb` renames a new\n"
      "database into place, calls move to it without a restart."};
  std::string db_path;
  int id = calldesk::wire::kDefaultId;
  std::string allow_group;
  int idle_timeout_s = 60;
  app.add_option("--db", db_path, "The licence database (sam.db) to serve")
      ->required()
      ->check(CLI::ExistingFile);
  app.add_option("--id", id,
                 "Multiplex id, the SAMAPI value of the Calldesk runs (ids above 255 name "
                 "their own socket; the registers carry the id's low byte)")
      ->capture_default_str()
      ->check(calldesk::MultiplexIdRule());
  app.add_option("--allow-group", allow_group,
                 "Also admit processes of this group (name or number); always admitted: "
                 "the user samapid runs as, and root");
  app.add_option("--idle-timeout", idle_timeout_s,
                 "Close a connection that has sent nothing and taken no answer for this "
                 "many seconds (a client opens a new one when it calls again)")
      ->capture_default_str()
      ->check(calldesk::WholeNumberFrom(1, 86400));
  app.set_version_flag(
      "--version",
      calldesk::VersionLine("samapid", "database schema " + std::to_string(samapi::kSchemaVersion) +
                                           ", wire protocol v" +
                                           std::to_string(calldesk::kWireProtocolVersion)));
  if (int rc = calldesk::ParseOrExplain(app, "samapid", argc, argv); rc >= 0) return rc;

  // Under systemd the name is held by samapid.socket (bound at boot, kept across
  // restarts), so no other user can bind it first. Taken before any descriptor is
  // opened here, so that descriptor 3 is still the one systemd passed.
  int inherited_fd = -1;
  std::string error;
  if (!samapi::TakeListenSocket(&inherited_fd, &error)) return Fail(error);

  samapi::ServerOptions options;
  options.id = id;
  options.idle_timeout = std::chrono::seconds(idle_timeout_s);
  options.inherited_fd = inherited_fd;
  options.access.service_uid = geteuid();
  if (!allow_group.empty()) {
    gid_t gid;
    if (!samapi::ResolveGroup(allow_group, &gid, &error)) return Fail("--allow-group: " + error);
    options.access.allow_gid = gid;
  }

  // SIGTERM and SIGINT arrive through a descriptor the loop watches, so a stop
  // never lands in the middle of a call.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  int stop_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (stop_fd < 0) return Fail("signalfd failed");
  signal(SIGPIPE, SIG_IGN);

  samapi::ReloadingDatabase database(db_path, kReloadCheck, LogLine);
  if (!database.Open(&error)) return Fail("cannot serve " + error);
  samapi::Service service(id, &database);
  samapi::Server server(&service, options, LogLine);
  if (!server.Listen(&error)) return Fail(error);

  samapi::Database* db = database.Current();
  LogLine("serving " + db_path + " (" + std::to_string(db->record_count(samapi::Country::kUs)) +
          " US and " + std::to_string(db->record_count(samapi::Country::kCanada)) +
          " Canadian records, edition \"" + samapi::Printable(db->edition()) + "\") on samapi." +
          std::to_string(id) + (options.inherited_fd >= 0 ? " (socket from systemd)" : ""));
  LogLine("at most " + std::to_string(server.max_connections()) +
          " connections at once (descriptor limit " + std::to_string(server.descriptor_limit()) +
          "), " + std::to_string(server.max_connections_per_uid()) +
          " of one account; idle connections close after " + std::to_string(idle_timeout_s) + " s");
  if (!samapi::NotifyServiceManager("READY=1", &error)) LogLine(error);

  bool ok = server.Run(stop_fd, &error);
  samapi::NotifyServiceManager("STOPPING=1", &error);
  if (!ok) return Fail(error);
  LogLine("stopped");
  return 0;
}
