#include "samapi/service/sd_notify.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace samapi {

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
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("NOTIFY_SOCKET: ") + std::strerror(errno);
    return false;
  }
  ssize_t n = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                     reinterpret_cast<sockaddr*>(&addr), len);
  int saved = errno;
  close(fd);
  if (n != static_cast<ssize_t>(state.size())) {
    *error = "NOTIFY_SOCKET " + path + ": " + std::strerror(saved);
    return false;
  }
  return true;
}

}  // namespace samapi
