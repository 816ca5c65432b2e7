#include "platform/multiplex.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>

#include "platform/peer_check.h"
#include "platform/wire_protocol.h"

namespace calldesk {
namespace {

class InProcessMultiplex : public Multiplex {
 public:
  explicit InProcessMultiplex(MultiplexHandler handler) : handler_(std::move(handler)) {}
  Delivery Call(Registers& regs, std::string_view request, std::string& buffer) override {
    if (!handler_) return Delivery::kUnreachable;
    handler_(regs, request, buffer);
    return Delivery::kAnswered;
  }

 private:
  MultiplexHandler handler_;
};

// The client side of wire protocol v1: one connection, opened on first use and kept
// for the run. Every call waits at most timeout_ms for the service.
class SocketMultiplex : public Multiplex {
 public:
  SocketMultiplex(int id, int timeout_ms) : id_(id), timeout_ms_(timeout_ms) {}
  ~SocketMultiplex() override { Disconnect(); }

  Delivery Call(Registers& regs, std::string_view request, std::string& buffer) override {
    if (hung_) return Unreachable("the service stopped answering in time earlier");
    // A block the protocol cannot carry never reaches the service.
    if (request.size() > wire::kMaxBlock || buffer.size() > wire::kMaxBlock)
      return Unreachable("a call too large for the wire protocol");
    std::string frame = wire::EncodeCall(regs, request, buffer);
    bool had_connection = fd_ >= 0;
    Outcome outcome = Exchange(frame, buffer.size());
    // A connection that the service closed since the last call (a restart) is
    // opened again once; a call that timed out is not repeated.
    if (outcome == Outcome::kBroken && had_connection) outcome = Exchange(frame, buffer.size());
    // A service that hangs would make every later call wait as long.
    if (outcome == Outcome::kTimedOut) hung_ = true;
    if (outcome != Outcome::kAnswered) return Delivery::kUnreachable;
    regs.ax = answer_.regs.ax;
    regs.bx = answer_.regs.bx;
    regs.cx = answer_.regs.cx;
    regs.dx = answer_.regs.dx;
    buffer = answer_.buffer;
    return Delivery::kAnswered;
  }

  std::string LastFailure() const override { return failure_; }

 private:
  Delivery Unreachable(std::string why) {
    failure_ = std::move(why);
    return Delivery::kUnreachable;
  }

  enum class Outcome { kAnswered, kBroken, kFailed, kTimedOut };

  bool Connect() {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    // Bounds connect() too, when the service's backlog is full.
    timeval tv{timeout_ms_ / 1000, (timeout_ms_ % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string name = wire::SocketName(id_);
    if (name.size() > sizeof addr.sun_path) {
      Disconnect();
      return false;
    }
    std::memcpy(addr.sun_path, name.data(), name.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    int rc;
    do {
      rc = connect(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      failure_ = errno == ECONNREFUSED
                     ? "no service listens on " + Printable(name) +
                           " (samapid is not running, or runs with another --id)"
                     : std::string(std::strerror(errno)) + " on " + Printable(name);
      Disconnect();
      return false;
    }
    // Anyone may have bound the name first: no call goes to a peer we do not trust,
    // and the caller sees no service, as if nothing listened.
    std::string why;
    if (!CheckServicePeer(fd_, &why)) {
      failure_ = why + " on " + Printable(name);
      Disconnect();
      return false;
    }
    return true;
  }

  void Disconnect() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // Milliseconds left before `deadline`, at least 0.
  static int Left(std::chrono::steady_clock::time_point deadline) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now())
                  .count();
    return ms < 0 ? 0 : static_cast<int>(ms);
  }

  // Waits for `events` on the connection; false on timeout or error.
  bool Wait(short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      pollfd p{fd_, events, 0};
      int rc = poll(&p, 1, Left(deadline));
      if (rc < 0 && errno == EINTR) continue;
      return rc > 0;
    }
  }

  // Sends one call and reads its answer. kBroken: the connection failed in a way a
  // fresh connection may cure; kFailed: no service or a bad answer; kTimedOut: the
  // service took the call but did not answer in time.
  Outcome Exchange(const std::string& frame, size_t buffer_size) {
    if (fd_ < 0) {
      failure_.clear();
      if (!Connect()) {
        if (failure_.empty()) failure_ = "no service on " + Printable(wire::SocketName(id_));
        return Outcome::kFailed;
      }
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
    size_t sent = 0;
    while (sent < frame.size()) {
      if (!Wait(POLLOUT, deadline)) return Fail(Outcome::kTimedOut, "no answer in time");
      ssize_t n = send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        // A service that refused us has closed already; its notice may be waiting.
        if (TakeNotice()) return Fail(Outcome::kFailed, failure_);
        return Fail(sent == 0 ? Outcome::kBroken : Outcome::kFailed, "connection lost");
      }
      sent += static_cast<size_t>(n);
    }
    std::string in;
    char buf[8192];
    for (;;) {
      size_t consumed = 0;
      wire::DecodeStatus status = wire::DecodeAnswer(in, &answer_, &consumed);
      if (status == wire::DecodeStatus::kComplete) {
        if (consumed != in.size() || answer_.buffer.size() != buffer_size)
          return Fail(Outcome::kFailed, "an answer that does not fit the call");
        return Outcome::kAnswered;
      }
      if (status == wire::DecodeStatus::kBadMagic) {
        std::string notice;
        status = wire::DecodeNotice(in, &notice, &consumed);
        if (status == wire::DecodeStatus::kComplete)
          return Fail(Outcome::kFailed, NoticeFailure(notice));
      }
      if (status != wire::DecodeStatus::kNeedMore)
        return Fail(Outcome::kFailed, "an answer the protocol does not allow");
      if (!Wait(POLLIN, deadline)) return Fail(Outcome::kTimedOut, "no answer in time");
      ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Closed before any byte of the answer: the service went away since the last call.
      if (n <= 0)
        return Fail(in.empty() ? Outcome::kBroken : Outcome::kFailed,
                    in.empty() ? "connection lost" : "an answer cut short");
      in.append(buf, static_cast<size_t>(n));
    }
  }

  // Reads a notice that is already waiting on the connection; true when one was there
  // (failure_ then says what it told).
  bool TakeNotice() {
    std::string in;
    char buf[wire::kMaxNotice + 16];
    for (;;) {
      ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
      std::string notice;
      size_t consumed = 0;
      wire::DecodeStatus status = wire::DecodeNotice(in, &notice, &consumed);
      if (status == wire::DecodeStatus::kComplete) {
        failure_ = NoticeFailure(notice);
        return true;
      }
      if (status != wire::DecodeStatus::kNeedMore) return false;
    }
  }

  std::string NoticeFailure(const std::string& notice) const {
    return "the service on " + Printable(wire::SocketName(id_)) + " " + notice;
  }

  Outcome Fail(Outcome outcome, std::string why) {
    failure_ = std::move(why);
    Disconnect();
    return outcome;
  }

  // The socket name for a message: its leading NUL shown as "@", as ss(8) shows it.
  static std::string Printable(std::string name) {
    if (!name.empty() && name[0] == '\0') name[0] = '@';
    return name;
  }

  int id_;
  int timeout_ms_;
  int fd_ = -1;
  bool hung_ = false;
  std::string failure_;
  wire::AnswerFrame answer_;
};

}  // namespace

std::unique_ptr<Multiplex> NewInProcessMultiplex(MultiplexHandler handler) {
  return std::make_unique<InProcessMultiplex>(std::move(handler));
}

std::unique_ptr<Multiplex> NewSocketMultiplex(int id) {
  return NewSocketMultiplex(id, kMultiplexTimeoutMs);
}

std::unique_ptr<Multiplex> NewSocketMultiplex(int id, int timeout_ms) {
  return std::make_unique<SocketMultiplex>(id, timeout_ms);
}

}  // namespace calldesk
