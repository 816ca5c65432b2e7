/*
 * Builds a group of output files under temporary names and moves them to their final names
 * together. AddEntry creates the temporary file beside its target, Add hands out its path, and
 * WriteFile and CopyFrom fill it through the open descriptor. Commit then syncs and checks the
 * files before it renames the first one; without a successful Commit the destructor unlinks the
 * temporary names. A process-wide path list lets a signal handler do the same cleanup, and
 * RemoveStaleTemps clears what runs that no longer exist left behind.
 */
#include "samapi/import/file_set.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>

namespace samapi::import {
namespace {

// Temporary paths that a signal handler may remove: fixed storage, no allocation.
constexpr int kMaxTemps = 128;
constexpr int kMaxPath = 4096;
char g_temps[kMaxTemps][kMaxPath];
std::atomic<int> g_temp_count{0};

// Uses only calls that are allowed in a signal handler. With the default action restored, the
// raised signal stays pending until the handler returns and then ends the process, so the parent
// still sees death by that signal.
extern "C" void RemoveTempsAndExit(int sig) {
  int n = g_temp_count.load();
  for (int i = 0; i < n; ++i) {
    if (g_temps[i][0] != '\0') ::unlink(g_temps[i]);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void InstallHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = RemoveTempsAndExit;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

void Register(const std::string& path) {
  int i = g_temp_count.load();
  // Size kMaxPath is refused too, because the terminating NUL needs the last byte. A path not
  // listed here is still unlinked by the destructor.
  if (i >= kMaxTemps || path.size() >= kMaxPath) return;
  std::memcpy(g_temps[i], path.c_str(), path.size() + 1);
  // The count goes up only after the path is fully copied, so the handler never reads a
  // half-written slot.
  g_temp_count.store(i + 1);
}

void Forget() {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  // The slots keep their old text; with the count at 0 the handler ignores them and the next
  // Register starts again at slot 0.
  g_temp_count.store(0);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// A short write resumes at the first unwritten byte. A write of 0 bytes sets EIO, so that callers
// building a message from errno have a reason to report.
bool WriteAll(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t w = ::write(fd, data + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

// Makes finished renames durable. It is best effort: a failure is not reported, since the files
// are already in place.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// "PID" or "PID.XXXXXX" after "NAME.tmp.": the pid of the run that made it, or 0.
pid_t TempOwner(std::string_view rest) {
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  // Nine digits at most keeps the value within a 32-bit int. For example "1234" and "1234.aB3xYz"
  // give 1234, while "1234.aB3" gives 0 because its suffix is not a dot plus six characters.
  if (digits == 0 || digits > 9) return 0;
  std::string_view suffix = rest.substr(digits);
  if (!suffix.empty()) {
    if (suffix.size() != 7 || suffix[0] != '.') return 0;
    for (char c : suffix.substr(1)) {
      bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      if (!alnum) return 0;
    }
  }
  return static_cast<pid_t>(std::strtol(std::string(rest.substr(0, digits)).c_str(), nullptr, 10));
}

}  // namespace

FileSet::FileSet() { InstallHandlers(); }

FileSet::~FileSet() {
  for (const Entry& e : entries_) {
    if (!committed_) ::unlink(e.temp_path.c_str());
    if (e.fd >= 0) ::close(e.fd);
  }
  Forget();
}

FileSet::Entry* FileSet::Find(const std::string& final_path) {
  for (Entry& e : entries_) {
    if (e.final_path == final_path) return &e;
  }
  return nullptr;
}

bool FileSet::Add(const std::string& final_path, std::string* temp_path, std::string* err) {
  const Entry* e = AddEntry(final_path, err);
  if (e == nullptr) return false;
  *temp_path = e->temp_path;
  return true;
}

FileSet::Entry* FileSet::AddEntry(const std::string& final_path, std::string* err) {
  const std::string base = BaseOf(final_path);
  if (base.empty() || base == "." || base == "..") {
    *err = final_path + ": not a file name";
    return nullptr;
  }
  // The directory as it is now: the database opens its temporary file refusing
  // every symbolic link in the path, and later renames take the same directory.
  char real[PATH_MAX];
  if (::realpath(DirOf(final_path).c_str(), real) == nullptr) {
    *err = Errno(DirOf(final_path));
    return nullptr;
  }
  const std::string dir = real;
  const std::string final_real = (dir == "/" ? "" : dir) + "/" + base;
  // The comparison uses the resolved path, so two spellings of one target share one temporary
  // file.
  if (Entry* e = Find(final_real)) return e;
  // Being in the target's own directory keeps the later rename within one file system. The pid in
  // the name is what TempOwner reads back.
  std::string name = final_real + ".tmp." + std::to_string(::getpid()) + ".XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    *err = Errno("cannot create a temporary file for " + final_path);
    return nullptr;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *err = Errno(name);
    ::close(fd);
    ::unlink(name.c_str());
    return nullptr;
  }
  // Device and inode are kept so that Commit can tell whether the name still leads to this file.
  entries_.push_back({final_real, name, fd, st.st_dev, st.st_ino});
  Register(name);
  return &entries_.back();
}

bool FileSet::WriteFile(const std::string& final_path, std::string_view content, std::string* err) {
  const Entry* e = AddEntry(final_path, err);
  if (e == nullptr) return false;
  // Emptying and rewinding first means a second write to the same target replaces the earlier
  // content.
  if (::ftruncate(e->fd, 0) != 0 || ::lseek(e->fd, 0, SEEK_SET) != 0 ||
      !WriteAll(e->fd, content.data(), content.size())) {
    *err = Errno(e->temp_path);
    return false;
  }
  return true;
}

bool FileSet::CopyFrom(const std::string& final_path, const std::string& source, std::string* err) {
  // Never through a link, and never waiting on a FIFO: only a plain file is copied.
  int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) {
    *err = Errno(source);
    return false;
  }
  bool ok = CopyFromFd(final_path, in, source, err);
  ::close(in);
  return ok;
}

bool FileSet::CopyFromFd(const std::string& final_path, int in, const std::string& source,
                         std::string* err) {
  struct stat in_st;
  // Checked on the open descriptor and before AddEntry, so a refused source adds no entry to the
  // set.
  if (::fstat(in, &in_st) != 0 || !S_ISREG(in_st.st_mode)) {
    *err = source + ": not a plain file, not copied";
    return false;
  }
  const Entry* e = AddEntry(final_path, err);
  if (e == nullptr) return false;
  const int out = e->fd;
  const std::string temp = e->temp_path;
  std::string buf(1 << 20, '\0');
  bool ok = ::ftruncate(out, 0) == 0 && ::lseek(out, 0, SEEK_SET) == 0;
  if (!ok) *err = Errno(temp);
  while (ok) {
    ssize_t r = ::read(in, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *err = Errno(source);
      ok = false;
    } else if (r == 0) {
      break;
    } else if (!WriteAll(out, buf.data(), static_cast<size_t>(r))) {
      *err = Errno(temp);
      ok = false;
    }
  }
  return ok;
}

bool FileSet::Commit(std::string* err) {
  for (const Entry& e : entries_) {
    // mkostemp creates files readable by the owner only, hence the mode change. Syncing before the
    // rename keeps a final name from pointing at data that is not yet on disk.
    if (::fchmod(e.fd, kPublicFileMode) != 0 || ::fsync(e.fd) != 0) {
      *err = Errno(e.temp_path);
      return false;
    }
    // Renaming moves whatever the name holds now: it must still be this set's file.
    struct stat st;
    if (::lstat(e.temp_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != e.dev ||
        st.st_ino != e.ino) {
      *err = e.temp_path + ": no longer the file samdb wrote (replaced by another process)";
      return false;
    }
  }
  // Index files first and the database last, all in one quick run of renames.
  for (size_t i = entries_.size(); i-- > 0;) {
    const Entry& e = entries_[i];
    if (::rename(e.temp_path.c_str(), e.final_path.c_str()) != 0) {
      *err = Errno("cannot rename " + e.temp_path + " to " + e.final_path);
      return false;
    }
  }
  committed_ = true;
  Forget();
  std::set<std::string> dirs;
  for (Entry& e : entries_) {
    ::close(e.fd);
    // Keeps the destructor from closing the descriptor again.
    e.fd = -1;
    dirs.insert(DirOf(e.final_path));
  }
  for (const std::string& d : dirs) SyncDir(d);
  return true;
}

int RemoveStaleTemps(const std::string& final_path) {
  const std::string prefix = BaseOf(final_path) + ".tmp.";
  int dfd = ::open(DirOf(final_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return 0;
  DIR* dir = ::fdopendir(dfd);
  if (dir == nullptr) {
    ::close(dfd);
    return 0;
  }
  std::vector<std::string> stale;
  while (struct dirent* d = ::readdir(dir)) {
    std::string_view name = d->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    pid_t pid = TempOwner(name.substr(prefix.size()));
    // Only ESRCH proves that the owner is gone; EPERM means it runs under another user. The test
    // for pid 0 comes first because kill would take 0 as the caller's whole process group.
    if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    stale.emplace_back(name);
  }
  // Relative to the directory opened once, never following a link: a name is removed,
  // whatever it points to stays.
  int removed = 0;
  for (const std::string& name : stale) {
    struct stat st;
    // The directory stream owns dfd, so these calls have to come before closedir.
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
      continue;
    }
    if (::unlinkat(dfd, name.c_str(), 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace samapi::import
