// The guards in front of samhttpd's answers: a per-client request budget and the
// HamQTH sessions.
#ifndef CALLDESK_HTTPD_LIMITS_H_
#define CALLDESK_HTTPD_LIMITS_H_

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace calldesk::httpd {

using Clock = std::chrono::steady_clock;

/// A token bucket per client address: `burst` requests at once, refilled at `rate`
/// a second. Thread-safe.
class RateLimiter {
 public:
  RateLimiter(double rate, double burst) : rate_(rate), burst_(burst) {}
  /// Takes one request of `client` at `now`; false when its budget is spent.
  bool Allow(const std::string& client, Clock::time_point now);

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point last;
  };
  // So many clients are remembered at most; full buckets are forgotten first.
  static constexpr size_t kMaxClients = 4096;
  double rate_;
  double burst_;
  std::mutex mu_;
  std::map<std::string, Bucket> buckets_;
};

/// HamQTH's sessions: issued for the configured user name and password (any when
/// no user is set), valid for an hour after they are issued. Thread-safe.
class Sessions {
 public:
  static constexpr std::chrono::hours kLifetime{1};
  Sessions(std::string user, std::string password)
      : user_(std::move(user)), password_(std::move(password)) {}
  /// A new session id, or "" when the credentials are wrong.
  std::string Open(const std::string& user, const std::string& password, Clock::time_point now);
  bool Valid(const std::string& id, Clock::time_point now);

 private:
  static constexpr size_t kMaxSessions = 1024;
  std::string user_;
  std::string password_;
  std::mutex mu_;
  std::map<std::string, Clock::time_point> expiry_;
};

}  // namespace calldesk::httpd

#endif  // CALLDESK_HTTPD_LIMITS_H_
