/*
 * Handles the environment-variable side of running under systemd: one function sends a state
 * datagram to the socket named by NOTIFY_SOCKET, the other takes over a listening socket passed as
 * a descriptor. Both succeed without doing anything when their variables are absent, so a start
 * from a shell works too. TakeListenSocket clears its variables and can deliver the socket only
 * once, while NOTIFY_SOCKET stays set for later notifications.
 */
#include "samapi/service/sd_notify.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace samapi {
namespace {

// A decimal number that is all of `text`; false for anything else.
bool ParseNumber(const char* text, long* value) {
  // strtol alone would accept leading blanks and a sign, so " 12" and "-1" are refused here.
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  *value = std::strtol(text, &end, 10);
  return errno == 0 && *end == '\0';
}

}  // namespace

bool NotifyServiceManager(std::string_view state, std::string* error) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr || *env == '\0') return true;
  std::string path(env);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if ((path[0] != '/' && path[0] != '@') || path.size() >= sizeof addr.sun_path) {
    *error = "NOTIFY_SOCKET \"" + path + "\" is not a socket path";
    return false;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  // The length counts only the bytes of the name. In the abstract namespace trailing zeros would
  // belong to the name and address a different socket.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("NOTIFY_SOCKET: ") + std::strerror(errno);
    return false;
  }
  ssize_t n = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                     reinterpret_cast<sockaddr*>(&addr), len);
  // close may overwrite errno, so the result of sendto is kept first.
  int saved = errno;
  close(fd);
  if (n != static_cast<ssize_t>(state.size())) {
    *error = "NOTIFY_SOCKET " + path + ": " + std::strerror(saved);
    return false;
  }
  return true;
}

bool TakeListenSocket(int* fd, std::string* error) {
  *fd = -1;
  const char* pid_text = std::getenv("LISTEN_PID");
  const char* fds_text = std::getenv("LISTEN_FDS");
  bool passed = pid_text != nullptr && fds_text != nullptr;
  // Copied because unsetenv may invalidate the pointers getenv returned.
  std::string pid_copy = pid_text ? pid_text : "";
  std::string fds_copy = fds_text ? fds_text : "";
  // Whatever they say, they were meant for this process only.
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (!passed) return true;
  long pid = 0, count = 0;
  if (!ParseNumber(pid_copy.c_str(), &pid) || !ParseNumber(fds_copy.c_str(), &count)) {
    *error = "LISTEN_PID=" + pid_copy + " LISTEN_FDS=" + fds_copy + ": not numbers";
    return false;
  }
  // Variables addressed to another process, or a count of zero, mean no socket was passed:
  // success, with *fd still -1.
  if (pid != static_cast<long>(getpid()) || count == 0) return true;
  if (count != 1) {
    *error = "systemd passed " + fds_copy +
             " sockets; samapid.socket must name one (ListenStream=@samapi.ID)";
    return false;
  }
  int flags = fcntl(kListenFdsStart, F_GETFD);
  if (flags < 0) {
    *error = "LISTEN_FDS=1, but descriptor 3 is not open";
    return false;
  }
  // Passed on to no program samapid might run.
  fcntl(kListenFdsStart, F_SETFD, flags | FD_CLOEXEC);
  *fd = kListenFdsStart;
  return true;
}

}  // namespace samapi
