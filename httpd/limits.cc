/*
 * Decides whether a client may make one more request and whether a session id still holds, from
 * the time each caller passes in. Both classes keep a capped map behind a mutex and tidy it only
 * inside these calls, with no timer. When full, the limiter turns a new client away, while the
 * sessions drop an old one.
 */
#include "httpd/limits.h"

#include <sys/random.h>

#include <algorithm>
#include <cstdio>

namespace calldesk::httpd {

bool RateLimiter::Allow(const std::string& client, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = buckets_.find(client);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kMaxClients) {
      // Forget the clients whose budget has refilled: they lose nothing by it.
      for (auto b = buckets_.begin(); b != buckets_.end();) {
        double seconds = std::chrono::duration<double>(now - b->second.last).count();
        if (b->second.tokens + seconds * rate_ >= burst_)
          b = buckets_.erase(b);
        else
          ++b;
      }
      // Nobody's partly spent budget is dropped for a newcomer, since that client would come back
      // with a full one.
      if (buckets_.size() >= kMaxClients) return false;
    }
    it = buckets_.emplace(client, Bucket{burst_, now}).first;
  }
  Bucket& b = it->second;
  double seconds = std::chrono::duration<double>(now - b.last).count();
  // With a rate of 2 and a burst of 10, 3 tokens become 6 after 1.5 seconds. Callers read the
  // clock before taking the lock, so `now` may lie before `last`; that adds nothing and leaves
  // `last` where it is.
  if (seconds > 0) b.tokens = std::min(burst_, b.tokens + seconds * rate_);
  b.last = std::max(b.last, now);
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

std::string Sessions::Open(const std::string& user, const std::string& password,
                           Clock::time_point now) {
  if (!user_.empty() && (user != user_ || password != password_)) return {};
  unsigned char bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return {};
  std::string id;
  for (unsigned char b : bytes) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    id += hex;
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = expiry_.begin(); it != expiry_.end();) {
    if (it->second <= now)
      it = expiry_.erase(it);
    else
      ++it;
  }
  if (expiry_.size() >= kMaxSessions) {
    // The session closest to its end makes room.
    auto oldest =
        std::min_element(expiry_.begin(), expiry_.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    expiry_.erase(oldest);
  }
  expiry_[id] = now + kLifetime;
  return id;
}

bool Sessions::Valid(const std::string& id, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = expiry_.find(id);
  if (it == expiry_.end()) return false;
  if (it->second <= now) {
    expiry_.erase(it);
    return false;
  }
  return true;
}

}  // namespace calldesk::httpd
