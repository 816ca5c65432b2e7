/*
 * Tests the clock and the free-memory figure against the system's own sources, read again here.
 * Since time and memory use move between two readings, the checks are mostly ranges.
 */
#include "platform/system.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>

namespace calldesk {
namespace {

TEST(ClockTest, GivesTheLocalDateAndTime) {
  std::time_t before = std::time(nullptr);
  DateTime now = NewSystemClock()->Now();
  std::tm tm{};
  localtime_r(&before, &tm);
  EXPECT_EQ(now.year, tm.tm_year + 1900);
  EXPECT_GE(now.month, 1);
  EXPECT_LE(now.month, 12);
  EXPECT_GE(now.day, 1);
  EXPECT_LE(now.day, 31);
  EXPECT_LE(now.hour, 23);
  EXPECT_LE(now.minute, 59);
  // 60 allows for a leap second.
  EXPECT_LE(now.second, 60);
}

TEST(FreeMemoryTest, IsBoundedByAvailablePhysicalMemory) {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kb = 0, available = 0;
  std::string rest;
  while (in >> key >> kb) {
    std::getline(in, rest);
    if (key == "MemAvailable:") available = kb * 1024;
  }
  // A kernel that reports no MemAvailable fails here, as there would be nothing to compare with.
  ASSERT_GT(available, 0u);
  uint64_t free = FreeMemoryBytes();
  EXPECT_GT(free, 0u);
  // Within 25 % of what the kernel reported a moment ago (other processes run too).
  EXPECT_LE(free, available + available / 4);
}

TEST(FreeMemoryTest, IsBoundedByTheAddressSpaceLimit) {
  // In a child, so that the lowered limit does not touch the test process.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    uint64_t used = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t headroom = 64ull << 20;
    // The current size plus 64 MiB, so the headroom found should be at most 64 MiB.
    rlimit lim{used + headroom, used + headroom};
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
    uint64_t free = FreeMemoryBytes();
    // The exit code carries the result to the parent: 0 in range, 1 out of range, 3 limit not set.
    // _exit skips the exit handlers inherited from the test process.
    _exit(free > 0 && free <= headroom ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace calldesk
