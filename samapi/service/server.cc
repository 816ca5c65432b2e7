#include "samapi/service/server.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "platform/wire_protocol.h"

namespace samapi {
namespace {

namespace wire = calldesk::wire;

// A client that does not read its answers stops being read once this much waits.
constexpr size_t kMaxPendingOutput = 64 * 1024;

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

struct Server::Connection {
  int fd = -1;
  PeerCredentials peer;
  std::string in;
  std::string out;
  size_t out_sent = 0;
  uint32_t events = 0;
  bool pending() const { return out_sent < out.size(); }
};

Server::Server(Service* service, ServerOptions options, Log log)
    : service_(service), options_(std::move(options)), log_(std::move(log)),
      read_buffer_(64 * 1024) {}

Server::~Server() {
  for (auto& [fd, c] : connections_) close(fd);
  if (listen_fd_ >= 0) close(listen_fd_);
  if (epoll_fd_ >= 0) close(epoll_fd_);
  if (spare_fd_ >= 0) close(spare_fd_);
}

bool Server::Listen(std::string* error) {
  std::string name = wire::SocketName(options_.id);
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    *error = Errno("socket");
    return false;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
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
  spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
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
  epoll_event events[64];
  for (;;) {
    int n = epoll_wait(epoll_fd_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = Errno("epoll_wait");
      return false;
    }
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == stop_fd) return true;
      if (fd == listen_fd_) {
        Accept();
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
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      Admit(fd);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if ((errno == EMFILE || errno == ENFILE) && spare_fd_ >= 0) {
      // Out of descriptors: take the client off the queue and close it, rather than
      // have the listening socket report it again and again.
      close(spare_fd_);
      int dropped = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (dropped >= 0) close(dropped);
      spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
      log_("connection refused: out of file descriptors (" +
           std::to_string(connections_.size()) + " connections open)");
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) log_(Errno("accept"));
    return;
  }
}

void Server::Admit(int fd) {
  auto c = std::make_unique<Connection>();
  c->fd = fd;
  std::string error;
  if (!ReadPeerCredentials(fd, &c->peer, &error)) {
    log_("connection refused: " + error);
    close(fd);
    return;
  }
  if (!PeerAllowed(options_.access, c->peer)) {
    log_(Who(*c) + " refused: not the service's user, root or a member of the allowed group");
    close(fd);
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    log_(Who(*c) + " dropped: " + Errno("epoll_ctl"));
    close(fd);
    return;
  }
  c->events = ev.events;
  connections_[fd] = std::move(c);
}

bool Server::OnReadable(Connection& c) {
  if (c.out.size() - c.out_sent >= kMaxPendingOutput) return true;  // read again when flushed
  ssize_t n = recv(c.fd, read_buffer_.data(), read_buffer_.size(), MSG_DONTWAIT);
  if (n > 0) c.in.append(read_buffer_.data(), static_cast<size_t>(n));
  if (n == 0) {
    if (!c.in.empty())
      log_(Who(c) + " closed in the middle of a frame (" + std::to_string(c.in.size()) +
           " bytes unanswered)");
    return false;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
    log_(Who(c) + " dropped: " + Errno("recv"));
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
      log_(Who(c) + " closed: " +
           (s == wire::DecodeStatus::kBadMagic
                ? std::string("not a wire protocol v1 frame (bad magic)")
                : "a block length above " + std::to_string(wire::kMaxBlock)));
      Flush(c);  // the calls before the bad frame still get their answers, if they fit
      return false;
    }
    at += consumed;
    service_->Call(frame.regs, frame.request, frame.buffer);
    if (std::string e = service_->TakeError(); !e.empty()) log_("database error: " + e);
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
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0 && errno == EINTR) continue;
    log_(Who(c) + " went away before its answer was sent" +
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

void Server::Close(int fd) {
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
  connections_.erase(fd);
}

std::string Server::Who(const Connection& c) const {
  return "connection " + std::to_string(c.fd) + " (pid " + std::to_string(c.peer.pid) +
         ", uid " + std::to_string(c.peer.uid) + ")";
}

}  // namespace samapi
