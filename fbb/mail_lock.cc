#include "fbb/mail_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>

#include "fbb/bridge_io.h"

namespace calldesk::fbb {
namespace {

struct MailLockHolder {
  bool regular = false;
  pid_t pid = 0;      ///< 0: none readable
  bool gone = false;  ///< the pid names no process
  time_t mtime = 0;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Nothing when the lock vanished while we looked.
std::optional<MailLockHolder> InspectMailLock(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  MailLockHolder h;
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return h;  // a link or something unreadable: not ours to take over
  }
  struct stat st {};
  std::string text;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ReadFd(fd, text, 64)) {
    h.regular = true;
    h.mtime = st.st_mtime;
    h.dev = st.st_dev;
    h.ino = st.st_ino;
    std::string digits = Strip(text);
    if (!digits.empty() && digits.size() <= 9 &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      h.pid = static_cast<pid_t>(std::atol(digits.c_str()));
      h.gone = h.pid > 0 && kill(h.pid, 0) != 0 && errno == ESRCH;
    }
  }
  close(fd);
  return h;
}

}  // namespace

void ClearLeftBehindMailLock(const std::string& lock) {
  std::optional<MailLockHolder> holder = InspectMailLock(lock);
  struct stat now {};
  if (holder && holder->regular && holder->gone && lstat(lock.c_str(), &now) == 0 &&
      now.st_dev == holder->dev && now.st_ino == holder->ino)
    unlink(lock.c_str());
}

bool TakeMailLock(const std::string& lock, int wait_seconds, std::string& error) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
  // The lock appears with our pid in it, never empty: it is written beside it first
  // and linked into place, so that a process killed in between leaves no lock that
  // only the wait could clear. The pid lets the next taker see when we are gone.
  const std::string mine = lock + "." + std::to_string(getpid());
  unlink(mine.c_str());
  int fd = open(mine.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    error = Errno("cannot create FBB's lock file " + mine);
    return false;
  }
  bool written = WriteAll(fd, std::to_string(getpid()) + "\n");
  written = close(fd) == 0 && written;
  if (!written) {
    error = Errno("cannot write FBB's lock file " + mine);
    unlink(mine.c_str());
    return false;
  }
  struct Unlinker {
    const std::string& path;
    ~Unlinker() { unlink(path.c_str()); }
  } remove_mine{mine};
  for (;;) {
    if (link(mine.c_str(), lock.c_str()) == 0) return true;
    if (errno != EEXIST) {
      error = Errno("cannot create FBB's lock file " + lock);
      return false;
    }
    std::optional<MailLockHolder> holder = InspectMailLock(lock);
    if (!holder) continue;
    bool left_behind =
        holder->regular &&
        (holder->pid > 0 ? holder->gone : std::time(nullptr) - holder->mtime >= wait_seconds);
    if (left_behind) {
      // Remove it only if it is still the file we looked at.
      struct stat now {};
      if (lstat(lock.c_str(), &now) == 0 && now.st_dev == holder->dev &&
          now.st_ino == holder->ino && unlink(lock.c_str()) != 0 && errno != ENOENT) {
        error = Errno("cannot remove FBB's lock file " + lock + " that a finished process left");
        return false;
      }
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      std::string why = !holder->regular ? "it is not a regular file"
                        : holder->pid > 0
                            ? "process " + std::to_string(holder->pid) + " holds it and still runs"
                            : "it names no process and changed during the wait";
      error = "FBB's lock file " + lock + " has existed for " + std::to_string(wait_seconds) +
              " seconds (" + why + "; another program is writing the import file)";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace calldesk::fbb
