/*
 * Takes an exclusive flock on a file in a directory and returns it as an object that owns the
 * descriptor. LockInDir wraps the descriptor once it is open, so every later failure closes it on
 * return.
 */
#include "fbb/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "fbb/bridge_io.h"

namespace calldesk::fbb {

DirLock& DirLock::operator=(DirLock&& other) noexcept {
  // Without this test, self-assignment would close the descriptor and keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DirLock::~DirLock() {
  if (fd_ >= 0) close(fd_);
}

DirLock LockInDir(int dir_fd, const std::string& dir, const char* name, int seconds,
                  std::string& error) {
  const std::string path = Join(dir, name);
  int fd = openat(dir_fd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    error = Errno("cannot open the lock file " + path);
    return DirLock();
  }
  DirLock lock(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "the lock file " + path + " is not a regular file";
    return DirLock();
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // flock has no timeout, so the wait is a non-blocking try every 20 ms; the deadline is looked at
  // only after a failed try.
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      error = Errno("cannot lock " + path);
      return DirLock();
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      error = "another calldesk-fbb run has held " + path + " for " + std::to_string(seconds) +
              " seconds";
      return DirLock();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return lock;
}

}  // namespace calldesk::fbb
