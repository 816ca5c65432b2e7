/*
 * Wraps the system calls and text steps that the bridge repeats. The descriptor functions report
 * failure by false with the reason in errno, which Errno turns into a message; it must therefore
 * run before another call can change errno. ReadWhole shows that order.
 */
#include "fbb/bridge_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace calldesk::fbb {

std::string Strip(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string Join(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "/fbb.conf" gives "/", "conf/fbb.conf" gives "conf"; a bare name gave "." above.
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Octal(mode_t mode) {
  char buf[8];
  // The mask drops the file type bits: 0100644 prints as "0644".
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

bool ReadFd(int fd, std::string& out, size_t limit) {
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    // Tested before appending, so out never grows past limit; exactly limit bytes are still
    // accepted. On failure out keeps what was read so far.
    if (out.size() + static_cast<size_t>(n) > limit) {
      errno = EFBIG;
      return false;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

bool ReadWhole(const std::string& path, std::string& out, std::string& error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || !ReadFd(fd, out, kMaxReplyBytes)) {
    error = Errno("cannot read " + path);
    if (fd >= 0) close(fd);
    return false;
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
      // A write of 0 bytes sets no errno, so EIO gives the caller a reason to report.
      if (n == 0) errno = EIO;
      return false;
    }
    // A write may take only part of the bytes; the next one goes on from off. After a failure, the
    // earlier part is already written.
    off += static_cast<size_t>(n);
  }
  return true;
}

uint64_t Hash(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

bool ExistsIn(int dir_fd, const char* name) {
  struct stat st {};
  // A dangling link counts as present, but false can also mean that the lookup itself failed.
  return fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::vector<std::string> SplitLines(std::string_view file) {
  std::vector<std::string> lines;
  size_t pos = 0;
  // A final LF adds no empty line, while empty lines between others stay: "a\r\n\nb\n" gives "a",
  // "" and "b".
  while (pos < file.size()) {
    size_t end = file.find('\n', pos);
    if (end == std::string_view::npos) end = file.size();
    std::string line(file.substr(pos, end - pos));
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace calldesk::fbb
