/*
 * Finds, checks and reads the bridge's settings, and picks the import file out of FBB's own
 * configuration. SettingsFile chooses a path, LoadBridgeConfig opens it and checks owner, mode and
 * directory, and the text then goes to ParseBridgeConfig, which fills the caller's BridgeConfig.
 * Keys that the text does not name keep the values the structure came with. FbbImportPath is a
 * separate, more lenient reader that skips lines it has no use for.
 */
#include "fbb/bridge_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "fbb/bridge_io.h"

namespace calldesk::fbb {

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
    // A "#" anywhere cuts the line, so no value can contain one; without it, hash is npos and the
    // whole line stays.
    std::string line = Strip(raw.substr(0, hash));
    if (line.empty()) continue;
    // Only the first "=" divides: "import = a=b" gives the value "a=b". A key given twice keeps
    // its last value.
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      error = "line " + std::to_string(line_no) + ": expected key = value";
      return false;
    }
    std::string key = Strip(line.substr(0, eq));
    std::string value = Strip(line.substr(eq + 1));
    if (key == "work_dir") {
      config.work_dir = value;
    } else if (key == "import") {
      config.import_file = value;
    } else if (key == "samapi") {
      config.samapi = value;
    } else if (key == "database") {
      config.database = value;
    } else if (key == "user") {
      if (value.empty()) {
        error = "line " + std::to_string(line_no) + ": user needs an account name";
        return false;
      }
      config.user = value;
    } else if (key == "lock_wait") {
      char* rest = nullptr;
      long v = std::strtol(value.c_str(), &rest, 10);
      // "60s" leaves "s" in rest and is refused; a number too big for long is clamped by strtol
      // and fails the range test.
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

bool LoadBridgeConfig(const std::string& path, BridgeConfig& config, std::string& error) {
  const uid_t me = geteuid();
  // Whoever can change the settings chooses the account and the files we write.
  auto unsafe = [&](const struct stat& st, const std::string& what) -> bool {
    if (st.st_uid != 0 && st.st_uid != me) {
      error = what + " belongs to uid " + std::to_string(st.st_uid) + "; it must belong to root" +
              (me != 0 ? " or uid " + std::to_string(me) : "") + ", refused";
      return true;
    }
    // The sticky bit earns no exception, so a directory of mode 1777 is refused too.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      error = what + " can be written by group or others (mode " + Octal(st.st_mode) + "), refused";
      return true;
    }
    return false;
  };
  // O_NOFOLLOW makes a link in the last path component fail with ELOOP. O_NONBLOCK keeps the open
  // from waiting on a FIFO without a writer, so that the S_ISREG test below can refuse it.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = errno == ELOOP ? path + " is a symbolic link, refused (name the file itself)"
                           : Errno("cannot read " + path);
    return false;
  }
  struct stat st {};
  struct stat dir_st {};
  const std::string dir = DirName(path);
  std::string text;
  bool ok = false;
  // Asking the descriptor, not the name, ties the checks to the very file that ReadFd reads, even
  // if the name is replaced meanwhile.
  if (fstat(fd, &st) != 0) {
    error = Errno("cannot read " + path);
  } else if (!S_ISREG(st.st_mode)) {
    error = path + " is not a regular file, refused";
  } else if (!unsafe(st, path)) {
    if (stat(dir.c_str(), &dir_st) != 0) {
      error = Errno("cannot look at " + dir);
    } else if (unsafe(dir_st, "its directory " + dir)) {
      error = path + ": " + error;
    } else if (!ReadFd(fd, text, 1 << 20)) {
      error = Errno("cannot read " + path);
    } else {
      ok = true;
    }
  }
  // The branches above build their error texts first, since close may change errno.
  close(fd);
  if (!ok) return false;
  std::string line_error;
  if (!ParseBridgeConfig(text, config, line_error)) error = path + ": " + line_error;
  return true;
}

std::string SettingsFile(const std::string& given, const std::string& system_path) {
  if (!given.empty()) return given;
  struct stat st {};
  // lstat also sees a dangling link. A failure other than ENOENT, such as a denied directory,
  // still returns the path, so the later open reports it instead of the file being passed over.
  if (lstat(system_path.c_str(), &st) == 0 || errno != ENOENT) return system_path;
  return {};
}

std::string FbbImportPath(std::string_view fbb_conf) {
  size_t pos = 0;
  while (pos < fbb_conf.size()) {
    size_t end = fbb_conf.find('\n', pos);
    if (end == std::string_view::npos) end = fbb_conf.size();
    std::string line = Strip(fbb_conf.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Strip(line.substr(0, eq));
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The first match ends the search, even with an empty value. Here "#" starts a comment only at
    // the start of a line, so a value may contain it.
    if (key == "import") return Strip(line.substr(eq + 1));
  }
  return {};
}

}  // namespace calldesk::fbb
