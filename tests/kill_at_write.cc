// Preloaded into a program under test: kills it with SIGKILL at one chosen write to a
// chosen file, so that a test can stop a run at an exact instant instead of hoping a
// timed kill falls there. Set by the environment:
//   KILL_AT_WRITE_FILE  the file's name (the end of its path), e.g. CALLQS.OUT
//   KILL_AT_WRITE_COUNT which write to it, from 1
//   KILL_AT_WRITE_HOW   before (the write does not happen), torn (half of it is
//                       written), after (all of it is written)
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using WriteFn = ssize_t (*)(int, const void*, size_t);

bool NamesTheFile(int fd, const char* file) {
  char link[64], path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  size_t len = std::strlen(file);
  return static_cast<size_t>(n) >= len + 1 && path[n - len - 1] == '/' &&
         std::strcmp(path + n - len, file) == 0;
}

int seen = 0;

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
  static WriteFn real = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
  const char* file = std::getenv("KILL_AT_WRITE_FILE");
  const char* at = std::getenv("KILL_AT_WRITE_COUNT");
  if (!file || !at || count == 0 || !NamesTheFile(fd, file) || ++seen != std::atoi(at))
    return real(fd, buf, count);
  std::string how = std::getenv("KILL_AT_WRITE_HOW") ? std::getenv("KILL_AT_WRITE_HOW") : "";
  if (how == "torn") real(fd, buf, count / 2);
  if (how == "after") real(fd, buf, count);
  kill(getpid(), SIGKILL);
  pause();
  return -1;
}
