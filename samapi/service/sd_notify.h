// The two service-manager protocols of systemd that samapid speaks, written out here
// so that the service needs no libsystemd: readiness (Type=notify, the sd_notify
// datagram) and socket activation (a listening socket handed over as descriptor 3,
// announced by LISTEN_FDS and LISTEN_PID).
#ifndef CALLDESK_SAMAPI_SERVICE_SD_NOTIFY_H_
#define CALLDESK_SAMAPI_SERVICE_SD_NOTIFY_H_

#include <string>
#include <string_view>

namespace samapi {

/// Sends `state` (e.g. "READY=1") to the socket named by $NOTIFY_SOCKET. Returns true
/// when the variable is unset (nothing to tell) or the datagram was sent; false, with
/// `*error` set, when it could not be sent.
bool NotifyServiceManager(std::string_view state, std::string* error);

/// The descriptor of the first socket the service manager passes.
inline constexpr int kListenFdsStart = 3;

/// The socket the service manager passed to this process: `*fd` = 3 when LISTEN_PID
/// names this process and LISTEN_FDS is 1, else -1 (started by hand, or the
/// variables were meant for another process). The variables are taken out of the
/// environment either way. False, with `*error` set, when they are malformed, name
/// a descriptor that is not open, or pass more than one socket.
bool TakeListenSocket(int* fd, std::string* error);

}  // namespace samapi

#endif  // CALLDESK_SAMAPI_SERVICE_SD_NOTIFY_H_
