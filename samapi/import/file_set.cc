#include "samapi/import/file_set.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace samapi::import {
namespace {

// Temporary paths that a signal handler may remove: fixed storage, no allocation.
constexpr int kMaxTemps = 128;
constexpr int kMaxPath = 4096;
char g_temps[kMaxTemps][kMaxPath];
std::atomic<int> g_temp_count{0};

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
  if (i >= kMaxTemps || path.size() >= kMaxPath) return;
  std::memcpy(g_temps[i], path.c_str(), path.size() + 1);
  g_temp_count.store(i + 1);
}

void Forget() {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  g_temp_count.store(0);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

bool SyncPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

FileSet::FileSet() { InstallHandlers(); }

FileSet::~FileSet() {
  if (committed_) return;
  for (const Entry& e : entries_) ::unlink(e.temp_path.c_str());
  Forget();
}

std::string FileSet::Add(const std::string& final_path) {
  for (const Entry& e : entries_) {
    if (e.final_path == final_path) return e.temp_path;
  }
  std::string temp = final_path + ".tmp." + std::to_string(::getpid());
  entries_.push_back({final_path, temp});
  Register(temp);
  return temp;
}

bool FileSet::WriteFile(const std::string& final_path, std::string_view content, std::string* err) {
  std::string temp = Add(final_path);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *err = temp + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < content.size()) {
    ssize_t w = ::write(fd, content.data() + done, content.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      *err = temp + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(w);
  }
  if (::close(fd) != 0) {
    *err = temp + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool FileSet::Commit(std::string* err) {
  for (const Entry& e : entries_) {
    if (!SyncPath(e.temp_path)) {
      *err = e.temp_path + ": " + std::strerror(errno);
      return false;
    }
  }
  // Index files first and the database last, all in one quick run of renames.
  for (size_t i = entries_.size(); i-- > 0;) {
    const Entry& e = entries_[i];
    if (::rename(e.temp_path.c_str(), e.final_path.c_str()) != 0) {
      *err = "cannot rename " + e.temp_path + " to " + e.final_path + ": " + std::strerror(errno);
      return false;
    }
  }
  committed_ = true;
  Forget();
  for (const Entry& e : entries_) SyncPath(DirOf(e.final_path));
  return true;
}

int RemoveStaleTemps(const std::string& final_path) {
  const std::string dir = DirOf(final_path);
  size_t slash = final_path.find_last_of('/');
  const std::string prefix =
      (slash == std::string::npos ? final_path : final_path.substr(slash + 1)) + ".tmp.";
  int removed = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string pid_text = name.substr(prefix.size());
    if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    if (std::filesystem::remove(entry.path(), ec)) ++removed;
  }
  return removed;
}

bool CopyFile(const std::string& from, const std::string& to, std::string* err) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *err = from + ": " + std::strerror(errno);
    return false;
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    *err = to + ": " + std::strerror(errno);
    ::close(in);
    return false;
  }
  std::string buf(1 << 20, '\0');
  bool ok = true;
  for (;;) {
    ssize_t r = ::read(in, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *err = from + ": " + std::strerror(errno);
      ok = false;
      break;
    }
    if (r == 0) break;
    ssize_t done = 0;
    while (done < r) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(r - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        *err = to + ": " + std::strerror(errno);
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  ::close(in);
  if (::close(out) != 0 && ok) {
    *err = to + ": " + std::strerror(errno);
    ok = false;
  }
  return ok;
}

}  // namespace samapi::import
