#include "tests/squatter.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "platform/wire_protocol.h"

namespace calldesk::testing {
namespace {

// The child's whole life: only system calls, as befits a forked copy of a test.
[[noreturn]] void Squat(const sockaddr_un& addr, socklen_t len, uid_t uid, int report) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  alarm(60);  // bounded even if the test never stops it
  gid_t gid = static_cast<gid_t>(uid);
  if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(3);
  // The kernel records the listener's credentials at listen(): after setuid.
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || bind(listener, reinterpret_cast<const sockaddr*>(&addr), len) != 0 ||
      listen(listener, 8) != 0)
    _exit(4);
  if (write(report, "L", 1) != 1) _exit(5);
  for (;;) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR) continue;
      _exit(6);
    }
    if (write(report, "c", 1) != 1) _exit(5);
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) break;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i)
        if (write(report, "b", 1) != 1) _exit(5);
    }
    close(fd);
  }
}

}  // namespace

Squatter::Squatter(int id, uid_t uid) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = wire::SocketName(id);
  std::memcpy(addr.sun_path, name.data(), name.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    Squat(addr, len, uid, fds[1]);
  }
  close(fds[1]);
  report_fd_ = fds[0];
  if (pid_ < 0) return;
  pollfd p{report_fd_, POLLIN, 0};
  char c = 0;
  listening_ = poll(&p, 1, 10000) > 0 && read(report_fd_, &c, 1) == 1 && c == 'L';
}

Squatter::~Squatter() {
  Stop();
  if (report_fd_ >= 0) close(report_fd_);
}

void Squatter::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  // The child is gone, so the pipe holds everything it reported and then ends.
  char buf[4096];
  ssize_t n;
  while ((n = read(report_fd_, buf, sizeof buf)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == 'c') ++connections_;
      if (buf[i] == 'b') ++bytes_;
    }
  }
}

}  // namespace calldesk::testing
