// fake_samapid: a test-only stand-in for samapid. Serves an empty FakeSam (presence,
// edition, feature byte; no records) over the abstract socket of a multiplex id with
// wire protocol v1, until SIGTERM. End-to-end tests of the run frame use it.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/wire_protocol.h"
#include "tests/fake_sam.h"

namespace {

// A single-threaded poll loop takes connections on one listening socket, collects the bytes of
// each connection in a map, and passes each complete call frame to one shared FakeSam. The
// registers and buffer that Handle leaves behind are encoded and sent back before the next frame
// is decoded. g_stop is the only state shared with the signal handler, and the loop reads it once
// per round.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int Listen(int id) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name = calldesk::wire::SocketName(id);
  std::memcpy(addr.sun_path, name.data(), name.size());
  // The length covers just the bytes of the name: in an abstract socket address zero bytes within
  // the length belong to the name too, so passing the size of the whole struct would bind a
  // different name.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would end the
    // whole process.
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int id = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help") {
      std::puts("Usage: fake_samapid --id N   (test helper: an empty SAMAPI on samapi.N)");
      return 0;
    }
    if (a == "--id" && i + 1 < argc) id = std::atoi(argv[++i]);
  }
  if (id <= 0) {
    std::fputs("fake_samapid: --id N is required\n", stderr);
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  calldesk::testing::FakeSam sam;
  // The socket name uses the full id but the fake holds its low byte: 300 becomes 44.
  sam.id = id & 0xFF;
  int listener = Listen(id);
  if (listener < 0) {
    std::perror("fake_samapid: bind");
    return 1;
  }
  std::map<int, std::string> clients;  // fd -> bytes received, not yet decoded
  while (!g_stop) {
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    for (auto& [fd, _] : clients) fds.push_back({fd, POLLIN, 0});
    // Timeouts and interrupted polls both come back here, so a signal that arrives just before
    // poll() is noticed within about 200 ms.
    if (poll(fds.data(), fds.size(), 200) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) clients[c];
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int fd = fds[i].fd;
      char buf[8192];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      bool keep = n > 0;
      if (keep) clients[fd].append(buf, static_cast<size_t>(n));
      // One recv may bring several frames or part of one, so decoding goes on until more bytes are
      // needed.
      while (keep) {
        calldesk::wire::CallFrame call;
        size_t used = 0;
        auto status = calldesk::wire::DecodeCall(clients[fd], &call, &used);
        if (status == calldesk::wire::DecodeStatus::kNeedMore) break;
        if (status != calldesk::wire::DecodeStatus::kComplete) {
          keep = false;
          break;
        }
        clients[fd].erase(0, used);
        sam.Handle(call.regs, call.request, call.buffer);
        keep = SendAll(fd, calldesk::wire::EncodeAnswer(call.regs, call.buffer));
      }
      if (!keep) {
        close(fd);
        clients.erase(fd);
      }
    }
  }
  for (auto& [fd, _] : clients) close(fd);
  close(listener);
  return 0;
}
