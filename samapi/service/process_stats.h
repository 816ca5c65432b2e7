// What the service's tests read about a running process from /proc.
#ifndef CALLDESK_SAMAPI_SERVICE_PROCESS_STATS_H_
#define CALLDESK_SAMAPI_SERVICE_PROCESS_STATS_H_

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace samapi {

/// User and system time that process `pid` has used so far, in seconds; 0 when it
/// is gone. A loop that spins shows here however busy the machine is.
inline double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return 0;
  // After "pid (name) ": field 3 is the state; 14 and 15 are utime and stime.
  std::istringstream fields(stat.substr(name_end + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stoull(field);
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace samapi

#endif  // CALLDESK_SAMAPI_SERVICE_PROCESS_STATS_H_
