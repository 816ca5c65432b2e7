// Whom the socket client believes. The service's socket has an abstract name, which
// any local user can bind before the real service does; so the client asks the
// kernel who holds the other end of the connection before it sends a call.
#ifndef CALLDESK_PLATFORM_PEER_CHECK_H_
#define CALLDESK_PLATFORM_PEER_CHECK_H_

#include <sys/types.h>

#include <optional>
#include <string>

namespace calldesk {

/// The account the service runs as when SAMAPI_USER is unset or empty.
inline constexpr char kDefaultServiceUser[] = "calldesk";

/// The uid of the account named `user`; none when no such account exists.
std::optional<uid_t> UidOfUser(const std::string& user);

/// The uid of the account the service is configured to run as (SAMAPI_USER, or
/// kDefaultServiceUser); none when that account does not exist.
std::optional<uid_t> ConfiguredServiceUid();

/// True for the uids a client believes: root, the client's own effective uid, and
/// the service's configured account.
bool TrustedServiceUid(uid_t peer, uid_t own_euid, std::optional<uid_t> service_uid);

/// Checks the process at the other end of the connected socket `fd`. False when the
/// kernel cannot tell or the peer is not trusted, with the reason in `why`.
bool CheckServicePeer(int fd, std::string* why);

}  // namespace calldesk

#endif  // CALLDESK_PLATFORM_PEER_CHECK_H_
