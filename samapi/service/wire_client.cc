/*
 * Talks to the service over one blocking Unix stream socket, for tests. The constructor connects,
 * Call sends an encoded frame through Send and waits for the answer in Receive, and both work on
 * the shared descriptor, where -1 means not connected. Bytes that arrive beyond one frame stay in
 * a buffer for the next Receive.
 */
#include "samapi/service/wire_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>

namespace samapi {

namespace wire = calldesk::wire;

WireClient::WireClient(int id) {
  std::string name = wire::SocketName(id);
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  // An abstract socket name is delimited by the address length, not by a zero byte, so the length
  // must cover the name exactly; passing sizeof addr would add zero bytes to the name.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) Close();
}

WireClient::~WireClient() { Close(); }

// Resetting the descriptor makes a second Close, such as the destructor's, harmless even if the
// number has been reused.
void WireClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool WireClient::Send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process.
    ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return fd_ >= 0;
}

// Decodes before polling, because an earlier recv may already have brought the whole next frame.
// The deadline is fixed once, so bytes trickling in do not extend the wait.
bool WireClient::Receive(wire::AnswerFrame* answer, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    size_t consumed = 0;
    wire::DecodeStatus s = wire::DecodeAnswer(in_, answer, &consumed);
    if (s == wire::DecodeStatus::kComplete) {
      in_.erase(0, consumed);
      return true;
    }
    if (s != wire::DecodeStatus::kNeedMore || fd_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[16384];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
  }
}

bool WireClient::Call(calldesk::Registers& regs, std::string_view request, std::string& buffer) {
  if (!Send(wire::EncodeCall(regs, request, buffer))) return false;
  wire::AnswerFrame answer;
  // The checks come before the first assignment, so a failed call leaves regs and buffer as they
  // were.
  if (!Receive(&answer) || answer.buffer.size() != buffer.size()) return false;
  regs.ax = answer.regs.ax;
  regs.bx = answer.regs.bx;
  regs.cx = answer.regs.cx;
  regs.dx = answer.regs.dx;
  buffer = answer.buffer;
  return true;
}

bool WireClient::ClosedByPeer(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[16384];
    // Pending answers are read and dropped, since recv reports the close only after them.
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return true;
}

bool WaitForService(int id, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    WireClient client(id);
    calldesk::Registers regs;
    // The id goes in the high byte and 0 in the low one: id 0xC0 gives ax 0xC000.
    regs.ax = static_cast<uint16_t>((id & 0xFF) << 8);
    std::string none;
    if (client.connected() && client.Call(regs, {}, none) && (regs.ax & 0xFF) == 1 &&
        (regs.ax >> 8) != 0)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace samapi
