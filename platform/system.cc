/*
 * Reads the local wall clock and works out how much memory the process can still take.
 * FreeMemoryBytes takes the smaller of two independent readings; each gives the largest uint64_t
 * when it knows no bound, so that the other one decides.
 */
#include "platform/system.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace calldesk {
namespace {

class SystemClock : public Clock {
 public:
  DateTime Now() override {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return DateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  }
};

// MemAvailable from /proc/meminfo, in bytes; the largest value when unknown.
uint64_t AvailablePhysical() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kb = 0;
  std::string unit;
  while (in >> key >> kb) {
    // Drops the rest of the line, so that the next read starts at a key whether or not this line
    // had a unit.
    std::getline(in, unit);
    if (key == "MemAvailable:") return kb * 1024;
  }
  return std::numeric_limits<uint64_t>::max();
}

// What the address-space limit still leaves: the limit minus the current size.
uint64_t AddressSpaceHeadroom() {
  rlimit lim{};
  if (getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<uint64_t>::max();
  std::ifstream in("/proc/self/statm");
  uint64_t pages = 0;
  in >> pages;
  uint64_t used = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  uint64_t limit = static_cast<uint64_t>(lim.rlim_cur);
  // The values are unsigned: without the test, a size above the limit would wrap to a huge
  // headroom.
  return used >= limit ? 0 : limit - used;
}

}  // namespace

std::unique_ptr<Clock> NewSystemClock() { return std::make_unique<SystemClock>(); }

uint64_t FreeMemoryBytes() { return std::min(AvailablePhysical(), AddressSpaceHeadroom()); }

}  // namespace calldesk
