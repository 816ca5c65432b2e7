// `calldesk --check`: reads CALLDESK.CFG and MSGCUT.CFG as a run would, shows the
// value of each setting and the line it came from, and warns of what would make a run
// fail or do what the sysop did not mean. Changes nothing.
#ifndef CALLDESK_FRAME_SETUP_CHECK_H_
#define CALLDESK_FRAME_SETUP_CHECK_H_

#include <string>

#include "common/run.h"

namespace calldesk {

/// What the check found, as text for standard output.
struct SetupReport {
  std::string text;
  int errors = 0;    ///< findings that make a run fail or end early
  int warnings = 0;  ///< findings a run survives, with a result the sysop may not mean
};

/// Checks the set-up in env.fs's directory: the settings, the directories and files a
/// run uses, and whether the database answers. `database` is the SAMDB value (empty:
/// the service of env.samapi_env's id is asked).
SetupReport CheckSetup(const Env& env, const std::string& database);

}  // namespace calldesk

#endif  // CALLDESK_FRAME_SETUP_CHECK_H_
