#include "samapi/service/server.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <optional>

#include "platform/wire_protocol.h"

namespace samapi {
namespace {

namespace wire = calldesk::wire;
using std::chrono::milliseconds;

// A client that does not read its answers stops being read once this much waits.
constexpr size_t kMaxPendingOutput = 64 * 1024;
// Descriptors kept out of the connection cap: standard streams, the listening
// socket, epoll, the stop signal, the database and the one opened beside it on a
// reload (SQLite may hold a journal too), and a connection refused in passing.
constexpr size_t kReservedDescriptors = 32;
// Connections taken per wake-up: a queue of connecting clients cannot keep the
// loop from the calls of the connections it already has, nor from a stop.
constexpr int kMaxAcceptsPerWake = 64;
constexpr int kMaxEvents = 64;
// How long accept() is left alone after it failed for want of descriptors (or
// anything else): the queued clients wait instead of the loop spinning on them.
constexpr milliseconds kAcceptBackoff{250};
// At the connection cap, a newcomer takes the place of the connection quiet the
// longest, if it has been quiet at least this long: a run between two calls keeps
// its connection, one that was left open does not hold up the others.
constexpr milliseconds kQuietEnoughToReplace{1000};
// One account holds at most 1/kShareOfOneUid of the places.
constexpr size_t kShareOfOneUid = 4;
// Lines written per kind of problem and interval before the rest are only counted.
constexpr int kLinesPerInterval = 5;
// Distinct uids named in the summary of refused peers.
constexpr size_t kUidsNamed = 4;

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Whole seconds, at least 1: "in the last 10 s", "idle for 60 s".
long long Seconds(Server::Clock::duration d) {
  return std::max<long long>(1, std::chrono::round<std::chrono::seconds>(d).count());
}

std::string WhoIs(int fd, const PeerCredentials& peer) {
  return "connection " + std::to_string(fd) + " (pid " + std::to_string(peer.pid) + ", uid " +
         std::to_string(peer.uid) + ")";
}

// A socket address as ss(8) shows it: an abstract name with "@" for its NUL.
std::string Printable(const sockaddr_un& addr, socklen_t len) {
  size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
  if (n == 0) return "an unnamed socket";
  std::string name(addr.sun_path, n);
  if (name[0] == '\0') {
    name[0] = '@';
  } else {
    name = name.c_str();  // a path name ends at its NUL
  }
  return name;
}

}  // namespace

struct Server::Connection {
  int fd = -1;
  PeerCredentials peer;
  std::string in;
  std::string out;
  size_t out_sent = 0;
  uint32_t events = 0;
  Clock::time_point last_active;
  std::list<int>::iterator activity;  // its place in by_activity_
  bool pending() const { return out_sent < out.size(); }
};

Server::Server(Service* service, ServerOptions options, Log log)
    : service_(service), options_(std::move(options)), log_(std::move(log)),
      read_buffer_(64 * 1024) {}

Server::~Server() {
  for (auto& [fd, c] : connections_) close(fd);
  if (listen_fd_ >= 0) close(listen_fd_);
  if (epoll_fd_ >= 0) close(epoll_fd_);
}

bool Server::Listen(std::string* error) {
  rlimit nofile{};
  descriptor_limit_ = 1024;
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0)
    descriptor_limit_ = nofile.rlim_cur == RLIM_INFINITY
                            ? static_cast<size_t>(INT_MAX)
                            : static_cast<size_t>(nofile.rlim_cur);
  // Below twice the reserve (only a test or a very strict container sets that),
  // half the descriptors go to connections.
  max_connections_ = descriptor_limit_ > 2 * kReservedDescriptors
                         ? descriptor_limit_ - kReservedDescriptors
                         : std::max<size_t>(1, descriptor_limit_ / 2);
  max_per_uid_ = std::max<size_t>(1, max_connections_ / kShareOfOneUid);

  std::string name = wire::SocketName(options_.id);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (options_.inherited_fd >= 0) {
    // systemd bound the name before anyone else could: take its socket as it is,
    // once it is sure to be the one the clients of this id connect to.
    int fd = options_.inherited_fd;
    std::string from = "the socket from systemd (descriptor " + std::to_string(fd) + ")";
    struct stat st {};
    int domain = 0, type = 0, accepting = 0;
    socklen_t optlen = sizeof(int);
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
        getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &optlen) != 0 || domain != AF_UNIX ||
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &optlen) != 0 || type != SOCK_STREAM ||
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &optlen) != 0 || !accepting) {
      *error = from + " is not a listening Unix stream socket";
      return false;
    }
    sockaddr_un bound{};
    socklen_t bound_len = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0 ||
        bound_len != len || std::memcmp(bound.sun_path, name.data(), name.size()) != 0) {
      *error = from + " is " + Printable(bound, bound_len) + ", but id " +
               std::to_string(options_.id) + " is served on " + Printable(addr, len) +
               ": set ListenStream=" + Printable(addr, len) + " in samapid.socket";
      return false;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
      *error = Errno("fcntl");
      return false;
    }
    listen_fd_ = fd;
  } else {
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
      *error = Errno("socket");
      return false;
    }
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      *error = errno == EADDRINUSE
                   ? "socket " + name.substr(1) + " is in use (is another samapid serving id " +
                         std::to_string(options_.id) + "?)"
                   : Errno("bind");
      return false;
    }
    if (listen(listen_fd_, SOMAXCONN) != 0) {
      *error = Errno("listen");
      return false;
    }
  }
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) {
    *error = Errno("epoll_create1");
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listen_fd_;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev) != 0) {
    *error = Errno("epoll_ctl");
    return false;
  }
  listening_ = true;
  return true;
}

bool Server::Run(int stop_fd, std::string* error) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = stop_fd;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, stop_fd, &ev) != 0) {
    *error = Errno("epoll_ctl");
    return false;
  }
  epoll_event events[kMaxEvents];
  for (;;) {
    now_ = Clock::now();
    CloseIdle();
    if (!listening_ && now_ >= resume_listening_) ResumeListening();
    WriteSummaries(/*all=*/false);
    int n = epoll_wait(epoll_fd_, events, kMaxEvents, NextTimeout());
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = Errno("epoll_wait");
      return false;
    }
    now_ = Clock::now();
    // A stop comes before whatever else is ready in the same wake-up.
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == stop_fd) {
        WriteSummaries(/*all=*/true);
        return true;
      }
    }
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == listen_fd_) {
        if (listening_) Accept();
        continue;
      }
      auto it = connections_.find(fd);
      if (it == connections_.end()) continue;  // closed earlier in this batch
      Connection& c = *it->second;
      bool keep = true;
      // A hang-up with answers pending shows as a failed send; without, as a read of 0.
      if (events[i].events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) keep = Flush(c);
      if (keep && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) keep = OnReadable(c);
      if (keep) {
        UpdateEvents(c);
      } else {
        Close(fd);
      }
    }
  }
}

void Server::Accept() {
  for (int tries = 0; tries < kMaxAcceptsPerWake; ++tries) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      Admit(fd);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    // The listening socket stays readable while the failure lasts: leave it alone
    // for a while rather than try again at once.
    if (errno == EMFILE || errno == ENFILE) {
      Report(Problem::kNoDescriptors,
             std::string("out of file descriptors (") +
                 (errno == ENFILE ? "the system's" : "the service's") + ", " +
                 std::to_string(connections_.size()) +
                 " connections open): new connections wait " +
                 std::to_string(kAcceptBackoff.count()) + " ms");
    } else {
      Report(Problem::kAcceptFailed, Errno("accept"));
    }
    PauseListening(now_ + kAcceptBackoff);
    return;
  }
}

void Server::Admit(int fd) {
  PeerCredentials peer;
  std::string error;
  if (!ReadPeerCredentials(fd, &peer, &error)) {
    Report(Problem::kPeerCredentials, "connection refused: " + error);
    close(fd);
    return;
  }
  // Refused peers cost one accept, the credentials and a close, and never a place.
  if (!PeerAllowed(options_.access, peer)) {
    Report(Problem::kRefusedPeer,
           WhoIs(fd, peer) +
               " refused: not the service's user, root or a member of the allowed group",
           peer.uid);
    // The client shows the sysop why, instead of a service that seems not to run.
    const std::string notice = calldesk::wire::EncodeNotice(RefusalNotice(options_.access, peer));
    if (send(fd, notice.data(), notice.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
      // A client that is gone already needs no notice.
    }
    close(fd);
    return;
  }
  // An account at its share gets a place only from its own quietest connection,
  // before any place is given or another account's quiet one taken.
  if (auto held = held_by_uid_.find(peer.uid);
      held != held_by_uid_.end() && held->second >= max_per_uid_) {
    auto own = std::find_if(by_activity_.begin(), by_activity_.end(), [&](int other) {
      return connections_.at(other)->peer.uid == peer.uid;
    });
    Connection* quiet = own == by_activity_.end() ? nullptr : connections_.at(*own).get();
    auto idle = quiet ? now_ - quiet->last_active : Clock::duration::zero();
    if (!quiet ||
        idle < std::min<Clock::duration>(kQuietEnoughToReplace, options_.idle_timeout)) {
      Report(Problem::kRefusedShare,
             WhoIs(fd, peer) + " refused: uid " + std::to_string(peer.uid) + " holds " +
                 std::to_string(held->second) + " connections, the most one account may (a " +
                 "quarter of " + std::to_string(max_connections_) + ")",
             peer.uid);
      close(fd);
      return;
    }
    Report(Problem::kIdle, Who(*quiet) + " closed: idle for " + std::to_string(Seconds(idle)) +
                               " s, its place taken by a new connection of its account");
    Close(quiet->fd);
  }
  if (connections_.size() >= max_connections_) {
    Connection& quiet = *connections_.at(by_activity_.front());
    auto idle = now_ - quiet.last_active;
    if (idle < std::min<Clock::duration>(kQuietEnoughToReplace, options_.idle_timeout)) {
      Report(Problem::kRefusedFull,
             WhoIs(fd, peer) + " refused: " + std::to_string(connections_.size()) +
                 " connections open, the most the descriptor limit (" +
                 std::to_string(descriptor_limit_) + ") leaves room for");
      close(fd);
      return;
    }
    Report(Problem::kIdle, Who(quiet) + " closed: idle for " + std::to_string(Seconds(idle)) +
                               " s, its place taken by a new connection");
    Close(quiet.fd);
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    Report(Problem::kDropped, WhoIs(fd, peer) + " dropped: " + Errno("epoll_ctl"));
    close(fd);
    return;
  }
  auto c = std::make_unique<Connection>();
  c->fd = fd;
  c->peer = std::move(peer);
  c->events = ev.events;
  c->activity = by_activity_.insert(by_activity_.end(), fd);
  c->last_active = now_;
  ++held_by_uid_[c->peer.uid];
  connections_[fd] = std::move(c);
}

bool Server::OnReadable(Connection& c) {
  if (c.out.size() - c.out_sent >= kMaxPendingOutput) return true;  // read again when flushed
  ssize_t n = recv(c.fd, read_buffer_.data(), read_buffer_.size(), MSG_DONTWAIT);
  if (n > 0) {
    c.in.append(read_buffer_.data(), static_cast<size_t>(n));
    Touch(c);
  }
  if (n == 0) {
    if (!c.in.empty())
      Report(Problem::kMidFrame, Who(c) + " closed in the middle of a frame (" +
                                     std::to_string(c.in.size()) + " bytes unanswered)");
    return false;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
    Report(Problem::kDropped, Who(c) + " dropped: " + Errno("recv"));
    return false;
  }
  size_t at = 0;
  for (;;) {
    wire::CallFrame frame;
    size_t consumed = 0;
    wire::DecodeStatus s =
        wire::DecodeCall(std::string_view(c.in).substr(at), &frame, &consumed);
    if (s == wire::DecodeStatus::kNeedMore) break;
    if (s == wire::DecodeStatus::kBadMagic || s == wire::DecodeStatus::kTooLong) {
      Report(Problem::kBadFrame,
             Who(c) + " closed: " +
                 (s == wire::DecodeStatus::kBadMagic
                      ? std::string("not a wire protocol v1 frame (bad magic)")
                      : "a block length above " + std::to_string(wire::kMaxBlock)));
      Flush(c);  // the calls before the bad frame still get their answers, if they fit
      return false;
    }
    at += consumed;
    const bool answered = service_->Call(frame.regs, frame.request, frame.buffer);
    if (std::string e = service_->TakeError(); !e.empty())
      Report(Problem::kDatabaseError, "database error: " + e);
    if (!answered) {
      // No answer rather than a wrong one: the client counts the call as lost (or
      // sends it again on a new connection, answered from a database opened anew).
      Report(Problem::kUnanswered,
             Who(c) + " closed unanswered: " + service_->Unanswered());
      Flush(c);  // the calls before it keep their answers, if they fit
      return false;
    }
    c.out.append(wire::EncodeAnswer(frame.regs, frame.buffer));
  }
  c.in.erase(0, at);
  return Flush(c);
}

bool Server::Flush(Connection& c) {
  while (c.pending()) {
    ssize_t n = send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent,
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.out_sent += static_cast<size_t>(n);
      Touch(c);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0 && errno == EINTR) continue;
    Report(Problem::kGoneBeforeAnswer,
           Who(c) + " went away before its answer was sent" +
               (n < 0 ? " (" + std::string(std::strerror(errno)) + ")" : ""));
    return false;
  }
  c.out.clear();
  c.out_sent = 0;
  return true;
}

void Server::UpdateEvents(Connection& c) {
  uint32_t want = 0;
  if (c.pending()) want |= EPOLLOUT;
  if (c.out.size() - c.out_sent < kMaxPendingOutput) want |= EPOLLIN;
  if (want == c.events) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.fd = c.fd;
  epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev);
  c.events = want;
}

void Server::Touch(Connection& c) {
  c.last_active = now_;
  by_activity_.splice(by_activity_.end(), by_activity_, c.activity);
}

void Server::Close(int fd) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  by_activity_.erase(it->second->activity);
  if (auto held = held_by_uid_.find(it->second->peer.uid);
      held != held_by_uid_.end() && --held->second == 0) {
    held_by_uid_.erase(held);
  }
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
  connections_.erase(it);
}

void Server::CloseIdle() {
  while (!by_activity_.empty()) {
    Connection& c = *connections_.at(by_activity_.front());
    auto idle = now_ - c.last_active;
    if (idle < options_.idle_timeout) return;
    Report(Problem::kIdle, Who(c) + " closed: idle for " + std::to_string(Seconds(idle)) + " s");
    Close(c.fd);
  }
}

void Server::PauseListening(Clock::time_point until) {
  resume_listening_ = until;
  if (!listening_) return;
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
  listening_ = false;
}

void Server::ResumeListening() {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listen_fd_;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev) != 0) {
    Report(Problem::kAcceptFailed, Errno("epoll_ctl"));
    resume_listening_ = now_ + kAcceptBackoff;
    return;
  }
  listening_ = true;
}

int Server::NextTimeout() const {
  std::optional<Clock::time_point> next;
  auto earliest = [&next](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
  if (!by_activity_.empty())
    earliest(connections_.at(by_activity_.front())->last_active + options_.idle_timeout);
  if (!listening_) earliest(resume_listening_);
  for (const ProblemLog& p : problems_)
    if (p.suppressed > 0) earliest(p.window_end);
  if (!next) return -1;
  if (*next <= now_) return 0;
  // Rounded up: waking a little early would only find nothing due and wait again.
  return static_cast<int>(std::min<long long>(
      INT_MAX, std::chrono::ceil<milliseconds>(*next - now_).count()));
}

void Server::Report(Problem kind, const std::string& line, std::optional<uid_t> uid) {
  ProblemLog& p = problems_[static_cast<size_t>(kind)];
  if (now_ >= p.window_end) {
    WriteSummaries(/*all=*/false);
    if (now_ >= p.window_end) {
      p.window_start = now_;
      p.window_end = now_ + options_.log_interval;
      p.written = 0;
    }
  }
  if (p.written < kLinesPerInterval) {
    ++p.written;
    log_(line);
    return;
  }
  ++p.suppressed;
  if (uid && p.uids.size() < kUidsNamed &&
      std::find(p.uids.begin(), p.uids.end(), *uid) == p.uids.end())
    p.uids.push_back(*uid);
}

void Server::WriteSummaries(bool all) {
  static constexpr const char* kWhat[] = {
      "connections refused (not the service's user, root or a member of the allowed group)",
      "connections refused (connection limit reached)",
      "connections refused (one account's share reached)",
      "times out of file descriptors",
      "failed accepts",
      "connections refused (credentials unreadable)",
      "connections closed for a bad frame",
      "connections closed in the middle of a frame",
      "connections gone before their answer",
      "connections dropped",
      "idle connections closed",
      "database errors",
      "connections closed unanswered (no database to answer from)",
  };
  static_assert(std::size(kWhat) == static_cast<size_t>(Problem::kCount));
  for (size_t k = 0; k < problems_.size(); ++k) {
    ProblemLog& p = problems_[k];
    if (p.suppressed == 0 || (!all && now_ < p.window_end)) continue;
    std::string line = std::to_string(p.suppressed) + " more " + kWhat[k] + " in the last " +
                       std::to_string(Seconds(now_ - p.window_start)) + " s";
    if (!p.uids.empty()) {
      line += p.uids.size() == 1 ? ", uid" : ", uids";
      for (size_t i = 0; i < p.uids.size(); ++i)
        line += (i == 0 ? " " : ", ") + std::to_string(p.uids[i]);
    }
    log_(line);
    // The problem goes on: the next interval starts at once and is only counted.
    p.suppressed = 0;
    p.uids.clear();
    p.window_start = now_;
    p.window_end = now_ + options_.log_interval;
    p.written = kLinesPerInterval;
  }
}

std::string Server::Who(const Connection& c) const { return WhoIs(c.fd, c.peer); }

}  // namespace samapi
