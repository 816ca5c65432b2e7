// Clock and free memory.
#ifndef CALLDESK_PLATFORM_SYSTEM_H_
#define CALLDESK_PLATFORM_SYSTEM_H_

#include <cstdint>
#include <memory>

namespace calldesk {

struct DateTime {
  int year = 1970;  // four digits
  int month = 1;    // 1-12
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  /// Current local date and time.
  virtual DateTime Now() = 0;
};

std::unique_ptr<Clock> NewSystemClock();

/// Bytes the process can still allocate: the smaller of the available physical
/// memory and what its address-space limit leaves.
uint64_t FreeMemoryBytes();

}  // namespace calldesk

#endif  // CALLDESK_PLATFORM_SYSTEM_H_
