// The call layer: the only code that speaks to SAMAPI, through the multiplex seam.
#ifndef CALLDESK_SAM_SAMAPI_CALL_H_
#define CALLDESK_SAM_SAMAPI_CALL_H_

#include <string>
#include <string_view>

#include "common/run.h"

namespace calldesk {

/// The multiplex id from the SAMAPI environment text: its leading number, rounded,
/// when above 0; otherwise 153.
int MultiplexIdFromEnv(std::string_view samapi_env);

/// The presence test: AX = id*256, no buffers; resident when AL comes back 01h with
/// a nonzero AH. Opens run.multiplex when it is not open yet. When not resident and
/// `why` is given, it says why, for the sysop ("no service listens on @samapi.153").
bool SamapiPresent(Run& run, std::string* why = nullptr);

/// One SAMAPI call: AH = multiplex id, AL = 01h, `request` at DS:SI, `buffer` at
/// ES:DI. A function the service does not have leaves `buffer` as it was; a call
/// that does not reach the service throws ServiceLost.
void SamCall(Run& run, std::string_view request, std::string& buffer);

}  // namespace calldesk

#endif  // CALLDESK_SAM_SAMAPI_CALL_H_
