#include "fbb/fbb_bridge.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace calldesk::fbb {
namespace {

constexpr char kIncoming[] = "CALLQS.IN";
constexpr char kReplies[] = "CALLQS.OUT";
constexpr char kLockName[] = "calldesk-fbb.lock";
constexpr char kSpoolPrefix[] = "fbb-";
constexpr char kSpoolSuffix[] = ".msg";

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string Join(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool ReadWhole(const std::string& path, std::string& out, std::string& error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = Errno("cannot read " + path);
    return false;
  }
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = Errno("cannot read " + path);
      close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

bool WriteAll(int fd, std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

// Appends `bytes` to `path` (created when missing) and syncs it; on failure the file
// is cut back to its old length so that no partial message stays in it.
bool AppendDurably(const std::string& path, std::string_view bytes, bool separate_line,
                   std::string& error) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = Errno("cannot open " + path);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = Errno("cannot open " + path);
    close(fd);
    return false;
  }
  std::string prefix;
  if (separate_line && st.st_size > 0) {
    // A file that does not end with a line end would glue our first line to its last.
    char last = 0;
    int rfd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (rfd >= 0) {
      if (pread(rfd, &last, 1, st.st_size - 1) == 1 && last != '\n') prefix = "\r\n";
      close(rfd);
    }
  }
  bool ok = WriteAll(fd, prefix) && WriteAll(fd, bytes) && fsync(fd) == 0;
  if (!ok) {
    error = Errno("cannot write " + path);
    if (ftruncate(fd, st.st_size) != 0) error += " (and cannot cut it back to its old length)";
    close(fd);
    return false;
  }
  if (close(fd) != 0) {
    error = Errno("cannot write " + path);
    return false;
  }
  return true;
}

// Writes `bytes` to a new file `path` through a temporary name, synced.
bool WriteNewFile(const std::string& path, std::string_view bytes, std::string& error) {
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = Errno("cannot create " + tmp);
    return false;
  }
  bool ok = WriteAll(fd, bytes) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    error = Errno("cannot write " + path);
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Spooled messages of the work directory, oldest first.
std::vector<std::string> SpoolFiles(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind(kSpoolPrefix, 0) == 0 && name.size() > sizeof kSpoolSuffix &&
        name.compare(name.size() - (sizeof kSpoolSuffix - 1), std::string::npos,
                     kSpoolSuffix) == 0)
      names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Takes an exclusive flock on `path`, waiting up to `seconds`. Returns the fd or -1.
int LockFile(const std::string& path, int seconds, std::string& error) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = Errno("cannot open the lock file " + path);
    return -1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      error = Errno("cannot lock " + path);
      close(fd);
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      error = "another calldesk-fbb run has held " + path + " for " + std::to_string(seconds) +
              " seconds";
      close(fd);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return fd;
}

}  // namespace

bool ParseBridgeConfig(std::string_view text, BridgeConfig& config, std::string& error) {
  int line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    size_t hash = raw.find('#');
    std::string line = Trim(raw.substr(0, hash));
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      error = "line " + std::to_string(line_no) + ": expected key = value";
      return false;
    }
    std::string key = Trim(line.substr(0, eq));
    std::string value = Trim(line.substr(eq + 1));
    if (key == "work_dir") {
      config.work_dir = value;
    } else if (key == "import") {
      config.import_file = value;
    } else if (key == "samapi") {
      config.samapi = value;
    } else if (key == "lock_wait") {
      char* rest = nullptr;
      long v = std::strtol(value.c_str(), &rest, 10);
      if (value.empty() || *rest != '\0' || v < 0 || v > 3600) {
        error = "line " + std::to_string(line_no) + ": lock_wait must be 0 to 3600 seconds";
        return false;
      }
      config.lock_wait_seconds = static_cast<int>(v);
    } else {
      error = "line " + std::to_string(line_no) + ": unknown key \"" + key + "\"";
      return false;
    }
  }
  return true;
}

std::string FbbImportPath(std::string_view fbb_conf) {
  size_t pos = 0;
  while (pos < fbb_conf.size()) {
    size_t end = fbb_conf.find('\n', pos);
    if (end == std::string_view::npos) end = fbb_conf.size();
    std::string line = Trim(fbb_conf.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(line.substr(0, eq));
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (key == "import") return Trim(line.substr(eq + 1));
  }
  return {};
}

std::string ToIncomingExchange(std::string_view fbb_file, std::string_view bid_prefix) {
  enum class State { kHeader, kSubject, kText } state = State::kHeader;
  std::string out;
  int messages = 0;
  size_t pos = 0;
  while (pos < fbb_file.size()) {
    size_t end = fbb_file.find('\n', pos);
    if (end == std::string_view::npos) end = fbb_file.size();
    std::string line(fbb_file.substr(pos, end - pos));
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    switch (state) {
      case State::kHeader: {
        if (Trim(line).empty()) break;
        state = State::kSubject;
        // FBB drops the bulletin id: give one back when the sender ends the line.
        size_t lt = line.find('<');
        if (lt == std::string::npos) break;
        std::string sender = Trim(line.substr(lt + 1));
        if (!sender.empty() && sender.find(' ') == std::string::npos) {
          line.erase(line.find_last_not_of(' ') + 1);
          line += " " + std::string(bid_prefix) + std::to_string(++messages);
        }
        break;
      }
      case State::kSubject:
        state = State::kText;
        break;
      case State::kText: {
        size_t b = line.find_first_not_of(' ');
        if (b != std::string::npos && line.size() - b >= 3) {
          std::string tag = line.substr(b, 3);
          std::transform(tag.begin(), tag.end(), tag.begin(),
                         [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
          if (tag == "/EX") state = State::kHeader;
        }
        break;
      }
    }
    out += line;
    out += "\r\n";
  }
  return out;
}

bool DeliverReplies(const std::string& reply_file, const std::string& import_file,
                    int lock_wait_seconds, std::string& error) {
  struct stat st {};
  if (stat(reply_file.c_str(), &st) != 0) return true;
  const std::string kept = "; the replies wait in " + reply_file + " for the next run";
  std::string replies;
  if (!ReadWhole(reply_file, replies, error)) {
    error += kept;
    return false;
  }
  if (replies.empty()) {
    unlink(reply_file.c_str());
    return true;
  }
  // FBB leaves its import file alone while mail.lck exists beside it.
  std::string lock = Join(DirName(import_file), "mail.lck");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(lock_wait_seconds);
  int lock_fd = -1;
  for (;;) {
    lock_fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (lock_fd >= 0) break;
    if (errno != EEXIST) {
      error = Errno("cannot create FBB's lock file " + lock) + kept;
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      error = "FBB's lock file " + lock + " has existed for " +
              std::to_string(lock_wait_seconds) +
              " seconds (another program is writing the import file, or left it behind)" +
              kept;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The pid tells a sysop who holds the lock; the lock works without it.
  WriteAll(lock_fd, std::to_string(getpid()) + "\n");
  close(lock_fd);
  bool ok = AppendDurably(import_file, replies, true, error);
  unlink(lock.c_str());
  if (!ok) {
    error += kept;
    return false;
  }
  if (unlink(reply_file.c_str()) != 0 && truncate(reply_file.c_str(), 0) != 0) {
    error = Errno("the replies are delivered, but " + reply_file +
                  " cannot be removed; they will be delivered again");
    return false;
  }
  return true;
}

bool RunBridge(const std::string& fbb_file, const BridgeConfig& config,
               const CalldeskRunner& run_calldesk, std::string& err) {
  bool all_ok = true;
  auto report = [&](const std::string& text) {
    err += "calldesk-fbb: " + text + "\n";
    all_ok = false;
  };
  const std::string& dir = config.work_dir;

  // 1. Take FBB's message into the spool, then delete FBB's file.
  std::string fbb_text, error;
  if (fbb_file.empty()) {
    // Called without a file: only answer and deliver what waits.
  } else if (!ReadWhole(fbb_file, fbb_text, error)) {
    report(error);
  } else {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%020lld",
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
    std::string spool = Join(dir, std::string(kSpoolPrefix) + stamp + "-" +
                                      std::to_string(getpid()) + kSpoolSuffix);
    if (!WriteNewFile(spool, ToIncomingExchange(fbb_text, "$FBB"), error)) {
      report(error + "; FBB's file " + fbb_file + " is left in place");
      return false;
    }
    if (unlink(fbb_file.c_str()) != 0)
      report(Errno("cannot delete FBB's file " + fbb_file) +
             " (the message is taken; if FBB offers it again it is answered twice)");
  }

  // 2. One run at a time per work directory.
  int lock_fd = LockFile(Join(dir, kLockName), config.lock_wait_seconds, error);
  if (lock_fd < 0) {
    report(error + "; the message waits in " + dir + " for the next run");
    return false;
  }

  // 3. Spooled messages, oldest first, behind whatever CALLQS.IN still holds.
  std::string incoming = Join(dir, kIncoming);
  for (const std::string& name : SpoolFiles(dir)) {
    std::string path = Join(dir, name), text;
    if (!ReadWhole(path, text, error) || !AppendDurably(incoming, text, true, error)) {
      report(error + "; spooled messages wait in " + dir + " for the next run");
      break;
    }
    if (unlink(path.c_str()) != 0) report(Errno("cannot delete " + path));
  }

  // 4. The Calldesk run.
  if (FileExists(incoming)) {
    try {
      run_calldesk(config.samapi);
    } catch (const std::exception& e) {
      report(std::string("the Calldesk run failed: ") + e.what());
    } catch (...) {
      report("the Calldesk run failed");
    }
    if (FileExists(incoming))
      report(incoming + " was not consumed (see the lines above; is CALLDESK.CFG in " + dir +
             "?); it is answered with the next message");
  }

  // 5. The replies, including any that an earlier run could not deliver.
  std::string replies = Join(dir, kReplies);
  if (config.import_file.empty()) {
    if (FileExists(replies))
      report("no import file configured; replies wait in " + replies);
  } else if (!DeliverReplies(replies, config.import_file, config.lock_wait_seconds, error)) {
    report(error);
  }
  close(lock_fd);
  return all_ok;
}

}  // namespace calldesk::fbb
