// Who may use the service: the peer credentials of a connection (SO_PEERCRED and
// SO_PEERGROUPS) and the rule they are checked against. An abstract socket has no
// file permissions, so this check is the only gate.
#ifndef CALLDESK_SAMAPI_SERVICE_PEER_ACCESS_H_
#define CALLDESK_SAMAPI_SERVICE_PEER_ACCESS_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace samapi {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  ///< supplementary groups of the peer process
};

struct AccessRule {
  uid_t service_uid = 0;            ///< the user the service runs as
  std::optional<gid_t> allow_gid;   ///< --allow-group
};

/// True for the service's own user, root, and a process whose primary or
/// supplementary group is the allowed group.
bool PeerAllowed(const AccessRule& rule, const PeerCredentials& peer);

/// "uid 1001 (bob)", the name left out when the user database has none.
std::string UserText(uid_t uid);

/// What a refused peer is told: "refused this account, uid 1001 (bob): it admits
/// uid 110 (calldesk), root and members of group calldesk (gid 120)".
std::string RefusalNotice(const AccessRule& rule, const PeerCredentials& peer);

/// The credentials of the process at the other end of connected socket `fd`.
bool ReadPeerCredentials(int fd, PeerCredentials* peer, std::string* error);

/// A group given by name or by number.
bool ResolveGroup(const std::string& group, gid_t* gid, std::string* error);

}  // namespace samapi

#endif  // CALLDESK_SAMAPI_SERVICE_PEER_ACCESS_H_
