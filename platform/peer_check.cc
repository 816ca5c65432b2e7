/*
 * Decides whether the process at the far end of a socket is one to send a call to.
 * CheckServicePeer gets the peer's uid from the kernel, looks the configured account up afresh,
 * and lets TrustedServiceUid compare. An account that cannot be resolved only takes one uid off
 * the accepted ones.
 */
#include "platform/peer_check.h"

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace calldesk {

std::optional<uid_t> UidOfUser(const std::string& user) {
  if (user.empty()) return std::nullopt;
  std::vector<char> buf(16384);
  for (;;) {
    passwd pw;
    passwd* found = nullptr;
    int rc = getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means that the entry did not fit, so the buffer doubles from 16 KiB; at 1 MiB the
    // lookup gives up and reports no account.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return pw.pw_uid;
  }
}

std::optional<uid_t> ConfiguredServiceUid() {
  const char* user = std::getenv("SAMAPI_USER");
  return UidOfUser(user != nullptr && *user != '\0' ? user : kDefaultServiceUser);
}

bool TrustedServiceUid(uid_t peer, uid_t own_euid, std::optional<uid_t> service_uid) {
  return peer == 0 || peer == own_euid || (service_uid && peer == *service_uid);
}

bool CheckServicePeer(int fd, std::string* why) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    *why = std::string("SO_PEERCRED: ") + std::strerror(errno);
    return false;
  }
  if (TrustedServiceUid(cred.uid, geteuid(), ConfiguredServiceUid())) return true;
  *why = "an untrusted service (uid " + std::to_string(cred.uid) + ", pid " +
         std::to_string(cred.pid) + ")";
  return false;
}

}  // namespace calldesk
