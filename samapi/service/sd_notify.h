// Readiness for systemd (Type=notify): the sd_notify datagram protocol, written out
// here so that the service needs no libsystemd.
#ifndef CALLDESK_SAMAPI_SERVICE_SD_NOTIFY_H_
#define CALLDESK_SAMAPI_SERVICE_SD_NOTIFY_H_

#include <string>
#include <string_view>

namespace samapi {

/// Sends `state` (e.g. "READY=1") to the socket named by $NOTIFY_SOCKET. Returns true
/// when the variable is unset (nothing to tell) or the datagram was sent; false, with
/// `*error` set, when it could not be sent.
bool NotifyServiceManager(std::string_view state, std::string* error);

}  // namespace samapi

#endif  // CALLDESK_SAMAPI_SERVICE_SD_NOTIFY_H_
