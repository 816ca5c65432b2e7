#include "platform/dos_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/dos_errors.h"

namespace calldesk {
namespace {

// The run's files hold users' messages and replies: not for other accounts.
constexpr mode_t kCreatedFileMode = 0640;

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

bool HasWildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Names in `dir` accepted by `match`, sorted so that a choice among several is stable.
template <typename Match>
std::vector<std::string> DirectoryEntries(const std::string& dir, Match match) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (match(n)) names.emplace_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// True when some name in `dir` is accepted by `match`; stops at the first.
template <typename Match>
bool AnyDirectoryEntry(const std::string& dir, Match match) {
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return false;
  bool any = false;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if ((any = match(n))) break;
  }
  closedir(d);
  return any;
}

// Splits a DOS name into its directory part (Linux form, possibly empty or "/") and
// its last component.
struct SplitName {
  bool absolute = false;
  std::vector<std::string> components;
};

SplitName SplitDosName(std::string_view name) {
  std::string n(name);
  std::replace(n.begin(), n.end(), '\\', '/');
  if (n.size() >= 2 && n[1] == ':' &&
      ((n[0] >= 'A' && n[0] <= 'Z') || (n[0] >= 'a' && n[0] <= 'z')))
    n.erase(0, 2);
  SplitName out;
  out.absolute = !n.empty() && n[0] == '/';
  size_t pos = 0;
  while (pos <= n.size()) {
    size_t slash = n.find('/', pos);
    if (slash == std::string::npos) slash = n.size();
    if (slash > pos) out.components.push_back(n.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

std::string Join(const std::string& dir, const std::string& component) {
  if (dir.empty()) return component;
  if (dir.back() == '/') return dir + component;
  return dir + "/" + component;
}

// Where a DOS name leads. `exists` is false when some component is missing (the path
// then names nothing); when `have_lstat`, `st` is the lstat of `path`, so that the
// callers need not look the same name up again.
struct Found {
  std::string path;
  bool exists = true;
  bool have_lstat = false;
  struct stat st {};
};

// The Linux path of `split` with every component taken as written.
std::string ExactPath(const std::string& base_dir, const SplitName& split) {
  std::string path = split.absolute ? "/" : base_dir;
  for (const std::string& c : split.components) path = Join(path, c);
  return path;
}

Found Find(const std::string& base_dir, std::string_view name) {
  SplitName split = SplitDosName(name);
  Found f;
  std::string path = split.absolute ? "/" : base_dir;
  if (split.components.empty()) {
    f.path = path;
    return f;
  }
  // Names are mostly written as they lie on disk: one lstat settles the whole path.
  std::string exact = ExactPath(base_dir, split);
  if (lstat(exact.c_str(), &f.st) == 0) {
    f.path = std::move(exact);
    f.have_lstat = true;
    return f;
  }
  bool exists = true;     // stays true while every component so far exists
  bool all_exact = true;  // every component so far was taken as written
  for (size_t i = 0; i < split.components.size(); ++i) {
    const std::string& c = split.components[i];
    if (!exists || c == "." || c == "..") {
      path = Join(path, c);
      if (exists && !PathExists(path)) exists = false;
      continue;
    }
    std::string exact_here = Join(path, c);
    // The whole exact path was looked up above: its last component is missing.
    bool known_missing = all_exact && i + 1 == split.components.size();
    if (!known_missing && PathExists(exact_here)) {
      path = exact_here;
      continue;
    }
    all_exact = false;
    std::vector<std::string> found =
        DirectoryEntries(path, [&](std::string_view n) { return EqualIgnoringCase(n, c); });
    if (found.empty()) {
      exists = false;
      path = exact_here;
    } else {
      path = Join(path, found.front());
    }
  }
  f.path = std::move(path);
  f.exists = exists;
  return f;
}

// stat() of what `f` names (symbolic links followed), reusing its lstat when it has one.
bool StatOf(const Found& f, struct stat* st) {
  if (!f.exists) return false;
  if (f.have_lstat && !S_ISLNK(f.st.st_mode)) {
    *st = f.st;
    return true;
  }
  return stat(f.path.c_str(), st) == 0;
}

// The error number for a failed operation on `path`: a missing file whose directory
// is missing too is "path not found".
int ErrorFor(int err, const std::string& path) {
  if (err == ENOENT) {
    size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    if (!IsDirectory(parent)) return kErrPathNotFound;
    return kErrFileNotFound;
  }
  return ErrorNumberFromErrno(err);
}

[[noreturn]] void RaiseFor(int err, const std::string& path) { RaiseError(ErrorFor(err, path)); }

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A write that fails is the disk's or the device's fault, never the message's.
[[noreturn]] void RaiseWriteFailure(int err, const std::string& path) {
  RaiseOutputError(ErrorFor(err, path));
}

void WriteAll(int fd, std::string_view bytes, const std::string& path) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseWriteFailure(errno, path);
    }
    off += static_cast<size_t>(n);
  }
}

// Opens `path`; a directory is refused with 75. Opening one for writing fails with
// EISDIR already; for reading it is checked unless the caller knows it is no directory.
// Files opened for writing never follow a symbolic link in their last component: a
// link planted in a directory another account can write must not redirect our
// replies or logs. Files we create are not for other accounts (users' messages).
int OpenOrRaise(const std::string& path, int flags, bool known_no_directory = false) {
  bool writing = (flags & O_ACCMODE) != O_RDONLY;
  if (writing) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = open(path.c_str(), flags | O_CLOEXEC, kCreatedFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (writing) RaiseWriteFailure(errno, path);
    RaiseFor(errno, path);
  }
  struct stat st;
  if ((flags & O_ACCMODE) == O_RDONLY && !known_no_directory && fstat(fd, &st) == 0 &&
      S_ISDIR(st.st_mode)) {
    close(fd);
    RaiseError(kErrPathFileAccess);
  }
  return fd;
}

bool IsRegularLstat(const Found& f) { return f.have_lstat && S_ISREG(f.st.st_mode); }

// Buffered forward reading of one open file.
class FdLineReader : public LineReader {
 public:
  FdLineReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdLineReader() override { close(fd_); }

  bool AtEnd() const override { return !Fill(); }

  std::string ReadLine() override {
    if (!Fill()) RaiseError(kErrInputPastEnd);
    std::string line;
    while (Fill()) {
      const char* begin = buf_.get() + pos_;
      const char* end = buf_.get() + len_;
      const char* lf =
          static_cast<const char*>(memchr(begin, '\n', static_cast<size_t>(end - begin)));
      if (lf) {
        line.append(begin, lf);
        size_t used = static_cast<size_t>(lf - begin) + 1;
        pos_ += used;
        offset_ += used;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      line.append(begin, end);
      offset_ += len_ - pos_;
      pos_ = len_;
    }
    return line;  // last line without a line end
  }

  uint64_t Offset() const override { return offset_; }

 private:
  // Makes sure an unread byte is buffered; false at the end of the file.
  bool Fill() const {
    if (pos_ < len_) return true;
    if (eof_) return false;
    // Not zero-filled: a reader is opened for every message (MSGCUT.CFG).
    if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
    ssize_t n;
    do {
      n = read(fd_, buf_.get(), kBufferSize);
    } while (n < 0 && errno == EINTR);
    if (n < 0) RaiseError(ErrorNumberFromErrno(errno));
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    if (n == 0) eof_ = true;
    return n > 0;
  }

  static constexpr size_t kBufferSize = 1 << 16;
  int fd_;
  std::string path_;
  mutable std::unique_ptr<char[]> buf_;
  mutable size_t pos_ = 0;
  mutable size_t len_ = 0;
  mutable bool eof_ = false;
  uint64_t offset_ = 0;
};


// The directory part of `path`, "." when it has none.
std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash == 0 ? 1 : slash);
}

// Makes a rename or an unlink in `path`'s directory survive a power cut.
void SyncDirectory(const std::string& path) {
  int fd = open(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Creates a new file with an unpredictable name beside `path` (never an existing
// name, never through a link) and returns its descriptor; raises when it cannot.
int CreateUniqueBeside(const std::string& path, std::string* temp) {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t r = 0;
    if (getentropy(&r, sizeof r) != 0) r = static_cast<uint64_t>(getpid()) * 2654435761u + attempt;
    std::string suffix;
    for (int i = 0; i < 10; ++i, r /= 36) suffix.push_back(kDigits[r % 36]);
    *temp = path + "." + suffix + ".new~";
    int fd = open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  kCreatedFileMode);
    if (fd >= 0) return fd;
    if (errno != EEXIST && errno != EINTR) RaiseWriteFailure(errno, *temp);
  }
  RaiseOutputError(kErrPathFileAccess);
}

class PosixRawFile : public RawFile {
 public:
  PosixRawFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixRawFile() override {
    if (map_) munmap(map_, map_length_);
    close(fd_);
  }

  std::string ReadAt(uint64_t offset, size_t length) override {
    std::string out(length, '\0');
    size_t got = 0;
    while (got < length) {
      ssize_t n = pread(fd_, out.data() + got, length - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) RaiseError(ErrorNumberFromErrno(errno));
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
  }

  void WriteAt(uint64_t offset, std::string_view bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = pwrite(fd_, bytes.data() + done, bytes.size() - done,
                         static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) RaiseWriteFailure(errno, path_);
      done += static_cast<size_t>(n);
    }
  }

  void Sync() override {
    if (map_ && msync(map_, map_length_, MS_SYNC) != 0) RaiseWriteFailure(errno, path_);
    if (fsync(fd_) != 0) RaiseWriteFailure(errno, path_);
  }

  char* MapShared(size_t length) override {
    if (map_) return map_length_ == length ? static_cast<char*>(map_) : nullptr;
    struct stat st;
    if (fstat(fd_, &st) != 0) return nullptr;
    // The space is taken now, so that a later store cannot meet a full disk.
    if (static_cast<uint64_t>(st.st_size) < length) {
      int err = posix_fallocate(fd_, 0, static_cast<off_t>(length));
      if (err != 0 && ftruncate(fd_, static_cast<off_t>(length)) != 0)
        RaiseWriteFailure(err, path_);
    }
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return nullptr;
    map_ = p;
    map_length_ = length;
    return static_cast<char*>(map_);
  }

 private:
  int fd_;
  std::string path_;
  void* map_ = nullptr;
  size_t map_length_ = 0;
};

class FlockLock : public FileLock {
 public:
  explicit FlockLock(int fd) : fd_(fd) {}
  ~FlockLock() override { close(fd_); }

 private:
  int fd_;
};

}  // namespace

int ErrorNumberFromErrno(int err) {
  switch (err) {
    case ENOENT:
      return kErrFileNotFound;
    case ENOTDIR:
      return kErrPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
      return kErrPermissionDenied;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kErrDiskFull;
    case EMFILE:
    case ENFILE:
      return kErrTooManyFiles;
    case ENAMETOOLONG:
    case EINVAL:
      return kErrBadFileName;
    case EISDIR:
    case ELOOP:
      return kErrPathFileAccess;
    case ENOMEM:
      return kErrOutOfMemory;
    case EBADF:
      return kErrBadFileNumber;
    case ENXIO:
    case ENODEV:
      return kErrDeviceUnavailable;
    case EBUSY:
      return kErrFileAlreadyOpen;
    default:
      return kErrDeviceIo;
  }
}

DosFs::DosFs(std::string base_dir) : base_dir_(std::move(base_dir)) {}

std::string DosFs::Resolve(std::string_view name) const { return Find(base_dir_, name).path; }

bool DosFs::Exists(std::string_view name) const {
  SplitName split = SplitDosName(name);
  if (split.components.empty()) return false;
  std::string last = split.components.back();
  if (!HasWildcard(last)) {
    struct stat st;
    return StatOf(Find(base_dir_, name), &st) && !S_ISDIR(st.st_mode);
  }
  // Resolve the directory part, then match the pattern against its files.
  std::string dir_name(name.substr(0, name.size() - last.size()));
  std::string dir = dir_name.empty() ? base_dir_ : Resolve(dir_name);
  return AnyDirectoryEntry(dir, [&](std::string_view n) {
    std::string entry(n);
    if (fnmatch(last.c_str(), entry.c_str(), FNM_CASEFOLD | FNM_PERIOD) != 0) return false;
    struct stat st;
    return stat(Join(dir, entry).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  });
}

uint64_t DosFs::Length(std::string_view name) const {
  Found f = Find(base_dir_, name);
  struct stat st;
  // A name that leads nowhere is stat()ed for the reason, so the error number fits.
  if (!StatOf(f, &st) && stat(f.path.c_str(), &st) != 0) RaiseFor(errno, f.path);
  return static_cast<uint64_t>(st.st_size);
}

std::optional<uint64_t> DosFs::LengthIfExists(std::string_view name) const {
  struct stat st;
  if (!StatOf(Find(base_dir_, name), &st) || S_ISDIR(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

std::string DosFs::ReadAll(std::string_view name) const {
  std::string path = Resolve(name);
  FdCloser fd(OpenOrRaise(path, O_RDONLY));
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseError(ErrorNumberFromErrno(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::unique_ptr<LineReader> DosFs::OpenForReading(std::string_view name) const {
  Found f = Find(base_dir_, name);
  int fd = OpenOrRaise(f.path, O_RDONLY, IsRegularLstat(f));
  return std::make_unique<FdLineReader>(fd, f.path);
}

std::unique_ptr<LineReader> DosFs::OpenIfExists(std::string_view name) const {
  Found f = Find(base_dir_, name);
  struct stat st;
  if (!StatOf(f, &st) || S_ISDIR(st.st_mode)) return nullptr;
  int fd = OpenOrRaise(f.path, O_RDONLY, /*known_no_directory=*/true);
  return std::make_unique<FdLineReader>(fd, f.path);
}

namespace {

class FdAppender : public Appender {
 public:
  FdAppender(int fd, std::string path, std::string name, const DosFs::AppendObserver& observer)
      : fd_(fd), path_(std::move(path)), name_(std::move(name)), observer_(observer) {}
  ~FdAppender() override { close(fd_); }
  void Append(std::string_view bytes) override {
    WriteAll(fd_, bytes, path_);
    if (observer_) observer_(name_, bytes.size());
  }

 private:
  int fd_;
  std::string path_;
  std::string name_;
  const DosFs::AppendObserver& observer_;
};

}  // namespace

// Opens `name` for appending, creating it when missing; `path` becomes its Linux path.
static int OpenAppendFd(const std::string& base_dir, const DosFs& fs, std::string_view name,
                 std::string* path) {
  // A file that exists under the name as written opens without a lookup; any other
  // case (missing, another letter case, a failure) takes the full resolution.
  *path = ExactPath(base_dir, SplitDosName(name));
  int exact_fd;
  do {
    exact_fd = open(path->c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  } while (exact_fd < 0 && errno == EINTR);
  if (exact_fd >= 0) return exact_fd;
  *path = fs.Resolve(name);
  return OpenOrRaise(*path, O_WRONLY | O_APPEND | O_CREAT);
}

std::unique_ptr<Appender> DosFs::OpenAppend(std::string_view name) const {
  std::string path;
  int fd = OpenAppendFd(base_dir_, *this, name, &path);
  return std::make_unique<FdAppender>(fd, path, std::string(name), append_observer_);
}

void DosFs::Append(std::string_view name, std::string_view bytes) const {
  std::string path;
  FdCloser fd(OpenAppendFd(base_dir_, *this, name, &path));
  WriteAll(fd.get(), bytes, path);
  if (append_observer_) append_observer_(name, bytes.size());
}

void DosFs::Overwrite(std::string_view name, uint64_t offset, std::string_view bytes) const {
  std::string path = Resolve(name);
  FdCloser fd(OpenOrRaise(path, O_RDWR | O_CREAT));
  if (lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) RaiseWriteFailure(errno, path);
  WriteAll(fd.get(), bytes, path);
}

std::string DosFs::ReadAt(std::string_view name, uint64_t offset, uint64_t length) const {
  std::string path = Resolve(name);
  FdCloser fd(OpenOrRaise(path, O_RDONLY));
  std::string out;
  char buf[1 << 16];
  while (out.size() < length) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, length - out.size()));
    ssize_t n = pread(fd.get(), buf, want, static_cast<off_t>(offset + out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseError(ErrorNumberFromErrno(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void DosFs::Truncate(std::string_view name, uint64_t length) const {
  std::string path = Resolve(name);
  FdCloser fd(OpenOrRaise(path, O_WRONLY));
  if (ftruncate(fd.get(), static_cast<off_t>(length)) != 0) RaiseWriteFailure(errno, path);
}

void DosFs::Replace(std::string_view name, std::string_view bytes) const {
  std::string path = Resolve(name);
  std::string temp;
  int raw = CreateUniqueBeside(path, &temp);
  {
    FdCloser fd(raw);
    try {
      WriteAll(fd.get(), bytes, temp);
      if (fsync(fd.get()) != 0) RaiseWriteFailure(errno, temp);
    } catch (...) {
      unlink(temp.c_str());
      throw;
    }
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(temp.c_str());
    RaiseWriteFailure(err, path);
  }
  SyncDirectory(path);
}

void DosFs::Delete(std::string_view name) const {
  std::string path = Resolve(name);
  if (unlink(path.c_str()) != 0) RaiseFor(errno, path);
}


std::optional<FileIdentity> DosFs::Identity(std::string_view name) const {
  struct stat st;
  Found f = Find(base_dir_, name);
  if (!f.exists) return std::nullopt;
  if (f.have_lstat) {
    st = f.st;
  } else if (lstat(f.path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<uint64_t>(st.st_size)};
}

void DosFs::Sync(std::string_view name) const {
  std::string path = Resolve(name);
  int raw;
  do {
    raw = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == ENOENT) return;
    RaiseWriteFailure(errno, path);
  }
  FdCloser fd(raw);
  if (fsync(fd.get()) != 0) RaiseWriteFailure(errno, path);
}

void DosFs::SyncDirectoryOf(std::string_view name) const { SyncDirectory(Resolve(name)); }

std::unique_ptr<RawFile> DosFs::OpenRaw(std::string_view name, RawAccess access) const {
  std::string path = Resolve(name);
  int flags = access == RawAccess::kRead ? O_RDONLY
              : access == RawAccess::kReadWrite ? O_RDWR
                                                : O_RDWR | O_CREAT;
  int fd = OpenOrRaise(path, flags, /*known_no_directory=*/true);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    RaiseOutputError(kErrPathFileAccess);
  }
  return std::make_unique<PosixRawFile>(fd, path);
}

std::unique_ptr<FileLock> DosFs::LockExclusive(std::string_view name, int wait_ms,
                                               LockResult* result) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    std::string path = Resolve(name);
    int fd;
    do {
      fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      *result = LockResult::kMissing;
      return nullptr;
    }
    bool busy = false;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
        busy = true;
        break;
      }
      usleep(20 * 1000);
    }
    if (busy) {
      close(fd);
      *result = LockResult::kBusy;
      return nullptr;
    }
    // The run that held the lock may have deleted or replaced the file: the lock
    // counts only when it is on the file that the name names now.
    struct stat held, now;
    if (fstat(fd, &held) == 0 && stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
        held.st_ino == now.st_ino) {
      *result = LockResult::kLocked;
      return std::make_unique<FlockLock>(fd);
    }
    close(fd);
  }
}

}  // namespace calldesk
