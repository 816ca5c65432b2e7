// samhttpd's routes: the callook and HamQTH answers, the searches and the page, all
// read from one database generation per request, behind the request limits.
#ifndef CALLDESK_HTTPD_SERVICE_H_
#define CALLDESK_HTTPD_SERVICE_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "httpd/limits.h"
#include "samapi/service/database_source.h"

namespace httplib {
class Server;
}

namespace calldesk::httpd {

struct Options {
  std::string db;                ///< the database that `samdb` builds and replaces
  std::string state_dir;         ///< where `samdb sync` keeps its state; "": beside db
  std::string hamqth_user;       ///< "": any user name and password get a session
  std::string hamqth_password;
  double rate = 20;              ///< requests a second per client, sustained
  double burst = 200;            ///< requests at once per client
};

/// Longest request target taken; a longer one is answered 414.
inline constexpr size_t kMaxTarget = 512;

class HttpService {
 public:
  using Log = std::function<void(const std::string& line)>;
  HttpService(Options options, Log log);
  /// Opens the database; false with `*error` when it cannot be served.
  bool Open(std::string* error);
  /// Puts the routes and limits on `server`.
  void Install(httplib::Server& server);

 private:
  /// Runs `answer` with the database of this request; null when there is none.
  template <typename F>
  auto WithDatabase(F&& answer);
  std::string Page(const std::string& call, const std::string& first, const std::string& mi,
                   const std::string& last, bool canadian, const std::string& zip,
                   const std::string& next);

  Options options_;
  Log log_;
  std::mutex db_mu_;  // one database, one request at a time: SQLite's handle is not shared
  samapi::ReloadingDatabase source_;
  RateLimiter limiter_;
  Sessions sessions_;
};

}  // namespace calldesk::httpd

#endif  // CALLDESK_HTTPD_SERVICE_H_
