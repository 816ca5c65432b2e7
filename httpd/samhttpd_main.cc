// samhttpd: the station's callbook over HTTP. Answers the station's loggers (callook
// and HamQTH formats) and a small page for people from the licence database that
// `samdb` builds, read-only, following the file `samdb sync` replaces.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "httpd/service.h"
#include "platform/cli_errors.h"
#include "platform/version.h"
#include "samapi/schema.h"
#include "samapi/service/sd_notify.h"

namespace {

// Prefix, text and newline go out in one write, so that lines from several threads are less likely
// to mix. A failed write is ignored, as there is nowhere left to report it.
void LogLine(const std::string& line) {
  std::string out = "samhttpd: " + line + "\n";
  if (write(STDERR_FILENO, out.data(), out.size()) < 0) return;
}

int Fail(const std::string& message) {
  LogLine(message);
  return 1;
}

// "ADDR:PORT" (IPv4 or a bracketed IPv6 address).
bool SplitListen(const std::string& listen, std::string* host, int* port) {
  // The last colon is the separator, because an IPv6 address has its own: "[::1]:8073" gives
  // "[::1]" and "8073", and the brackets come off below.
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  *host = listen.substr(0, colon);
  if (host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  const std::string digits = listen.substr(colon + 1);
  // Five digits at most keep std::stoi in range; 65536 to 99999 get past this test and fail the
  // one at the end.
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *port = std::stoi(digits);
  return *port <= 65535 && !host->empty();
}

// A signal handler gets no argument of ours, so Stop finds the server here.
httplib::Server* g_server = nullptr;

void Stop(int) {
  if (g_server) g_server->stop();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "samhttpd: the station's callbook for its loggers. Serves the licence database\n"
      "that `samdb` builds over HTTP, read-only: callook's JSON and XML (/CALL/json,\n"
      "/CALL/xml), HamQTH's XML (/xml.php), name and zipcode searches (/search,\n"
      "/zip/NNNNN) and a page (/). Follows a database that `samdb sync` replaces."};
  app.set_version_flag("--version",
                       calldesk::VersionLine("samhttpd", "database schema " +
                                                             std::to_string(samapi::kSchemaVersion)));
  calldesk::httpd::Options options;
  std::string listen = "127.0.0.1:8073";
  std::string password_file;
  std::string port_file;
  int threads = 4;
  app.add_option("--db", options.db, "The licence database (sam.db) to serve")
      ->required()
      ->check(CLI::ExistingFile);
  app.add_option("--listen", listen,
                 "Address and port to listen on; a LAN address only when you give one")
      ->capture_default_str();
  app.add_option("--state-dir", options.state_dir,
                 "Where `samdb sync` keeps its state (default: beside the database)");
  app.add_option("--hamqth-user", options.hamqth_user,
                 "The user name HamQTH clients must log in with (default: any)");
  app.add_option("--hamqth-password-file", password_file,
                 "A file whose first line is the HamQTH password")
      ->check(CLI::ExistingFile);
  app.add_option("--rate", options.rate, "Requests a second each client may make, sustained")
      ->capture_default_str()
      ->check(calldesk::NumberFrom(0.001, 1e9));
  // Allow takes a whole token per request, so a burst below 1 would refuse everything.
  app.add_option("--burst", options.burst, "Requests each client may make at once")
      ->capture_default_str()
      ->check(calldesk::NumberFrom(1.0, 1e9));
  app.add_option("--threads", threads, "Connections served at once")
      ->capture_default_str()
      ->check(calldesk::WholeNumberFrom(1, 64));
  app.add_option("--port-file", port_file,
                 "Write the port listened on to this file once listening (for port 0)");
  // A result of 0 or more is the exit status to end with; a negative one means go on.
  if (int rc = calldesk::ParseOrExplain(app, "samhttpd", argc, argv); rc >= 0) return rc;

  std::string host;
  int port = 0;
  if (!SplitListen(listen, &host, &port)) return Fail("--listen " + listen + ": not ADDR:PORT");
  if (!password_file.empty()) {
    std::ifstream in(password_file);
    // An empty file fails here, but a file whose first line is blank gives an empty password.
    if (!std::getline(in, options.hamqth_password))
      return Fail(password_file + ": cannot read the password");
    // std::getline leaves the carriage return of a file with Windows line ends, and the comparison
    // at login would then fail.
    if (!options.hamqth_password.empty() && options.hamqth_password.back() == '\r')
      options.hamqth_password.pop_back();
  }
  // Without a user name Sessions compares nothing, so the password would have no effect.
  if (options.hamqth_user.empty() && !password_file.empty())
    return Fail("--hamqth-password-file needs --hamqth-user");

  // Declared before the server and so destroyed after it: the handlers that Install registers hold
  // a pointer to this object.
  calldesk::httpd::HttpService service(options, LogLine);
  std::string error;
  if (!service.Open(&error)) return Fail(error);

  httplib::Server server;
  // The server takes ownership of the pool. A connection holds its thread while it is kept alive.
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  service.Install(server);
  if (port == 0) {
    // The system picks the port, and the number it gives replaces the 0 in the port file and the
    // log.
    port = server.bind_to_any_port(host);
    if (port < 0) return Fail("cannot listen on " + listen + ": " + std::strerror(errno));
  } else if (!server.bind_to_port(host, port)) {
    return Fail("cannot listen on " + listen + ": " + std::strerror(errno));
  }
  if (!port_file.empty()) {
    // Written under another name and then renamed, so that a program waiting for the file never
    // reads it half written.
    const std::string tmp = port_file + ".tmp";
    std::ofstream(tmp) << port << "\n";
    if (std::rename(tmp.c_str(), port_file.c_str()) != 0)
      return Fail(port_file + ": " + std::strerror(errno));
  }
  // Set before the handlers go in: a signal that found a null pointer would be swallowed and the
  // server would run on.
  g_server = &server;
  struct sigaction sa {};
  sa.sa_handler = Stop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // Writing to a connection the client has closed then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  LogLine("serving " + options.db + " on " + host + ":" + std::to_string(port));
  // Sent only after the bind has succeeded. A failed notice is logged and the service still runs.
  if (!samapi::NotifyServiceManager("READY=1", &error)) LogLine(error);
  // Blocks until Stop ends the loop.
  server.listen_after_bind();
  samapi::NotifyServiceManager("STOPPING=1", &error);
  return 0;
}
