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
#include <ctime>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/dos_errors.h"

namespace calldesk {
namespace {

// The run's files hold users' messages and replies: not for other accounts.
constexpr mode_t kCreatedFileMode = 0640;

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool HasWildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

int64_t Nanos(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_nsec);
}

int64_t NowNanos() {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return Nanos(t);
}

// The state of a file or directory that what is remembered about it depends on: any
// change to it moves one of these.
struct StatKey {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t length = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool operator==(const StatKey&) const = default;
};

StatKey KeyOf(const struct stat& st) {
  return StatKey{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                 static_cast<uint64_t>(st.st_size), Nanos(st.st_mtim), Nanos(st.st_ctim)};
}

// True when what was read at `read_ns` from a file or directory in state `key` may be
// reused for as long as the state stays the same. A change stamps the time of the
// file system's clock tick, so a second change within the tick of the last one can
// leave the stamps as they were: a read that soon after a change proves nothing.
// Whole-second stamps (FAT keeps two seconds) get a wider margin than fine ones.
bool SettledBefore(const StatKey& key, int64_t read_ns) {
  constexpr int64_t kSecond = 1000000000;
  bool coarse = key.modified_ns % kSecond == 0 && key.changed_ns % kSecond == 0;
  int64_t margin = coarse ? 3 * kSecond : kSecond / 20;
  return read_ns - std::max(key.modified_ns, key.changed_ns) > margin;
}

// The names of one directory, sorted so that a choice among several is stable.
struct Listing {
  bool is_directory = false;  // it could be opened as one
  std::vector<std::string> names;
  std::unordered_map<std::string, size_t> first_by_lower;  // lower-cased name -> index
  uint64_t bytes = 0;                                      // what it holds, roughly

  bool Has(const std::string& name) const {
    return std::binary_search(names.begin(), names.end(), name);
  }

  // The first name that differs from `name` only in letter case (or is it), if any.
  const std::string* MatchIgnoringCase(const std::string& name) const {
    auto it = first_by_lower.find(LowerAscii(std::string_view(name)));
    return it == first_by_lower.end() ? nullptr : &names[it->second];
  }
};

Listing ReadListing(const std::string& dir, StatKey* key, bool* have_key) {
  Listing l;
  *have_key = false;
  DIR* d = opendir(dir.c_str());
  if (!d) return l;
  l.is_directory = true;
  struct stat st;
  if (fstat(dirfd(d), &st) == 0) {
    *key = KeyOf(st);
    *have_key = true;
  }
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    l.names.emplace_back(n);
  }
  closedir(d);
  std::sort(l.names.begin(), l.names.end());
  // Each name is held twice (as listed and lower-cased), with the containers' share;
  // an empty directory still takes its entry.
  l.bytes = 256;
  for (size_t i = 0; i < l.names.size(); ++i) {
    l.first_by_lower.emplace(LowerAscii(std::string_view(l.names[i])), i);
    l.bytes += 2 * l.names[i].size() + 96;
  }
  return l;
}

// The key under which a directory's listing is remembered: its path without a
// trailing separator.
std::string DirectoryKey(std::string dir) {
  if (dir.empty()) return ".";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// What the file layer remembers between look-ups (see DosFs), bounded in size.
class Remembered {
 public:
  // The listing of `dir`; `known` is dir's stat() when the caller has it; `this_run`
  // accepts a listing already found valid in this run without looking again. The
  // reference is good until the next call.
  const Listing& ListingOf(const std::string& dir, const struct stat* known, bool this_run) {
    const std::string key = DirectoryKey(dir);
    if (auto it = listings_.find(key); it != listings_.end()) {
      if (this_run && it->second.seen_in_run == run_) return it->second.listing;
      struct stat st;
      if (!known && stat(key.c_str(), &st) == 0) known = &st;
      if (known && KeyOf(*known) == it->second.key) {
        it->second.seen_in_run = run_;
        return it->second.listing;
      }
      name_bytes_ -= it->second.listing.bytes;
      listings_.erase(it);
    }
    const int64_t read_ns = NowNanos();
    StatKey state;
    bool have_state;
    Listing fresh = ReadListing(key, &state, &have_state);
    if (!have_state || !SettledBefore(state, read_ns) ||
        fresh.bytes > DosFs::kRememberedNameBytes) {
      unremembered_ = std::move(fresh);
      return unremembered_;
    }
    if (name_bytes_ + fresh.bytes > DosFs::kRememberedNameBytes) {
      listings_.clear();
      name_bytes_ = 0;
    }
    name_bytes_ += fresh.bytes;
    RememberedListing& r = listings_[key];
    r.key = state;
    r.seen_in_run = run_;
    r.listing = std::move(fresh);
    return r.listing;
  }

  // True when the remembered listing of `dir` holds no name like `name` (in any
  // letter case) and `dir` is unchanged since: `name` is missing from it, found with
  // one stat, or none when `this_run` accepts a listing already seen in this run.
  // Otherwise it takes the usual look-up.
  bool KnownMissing(const std::string& dir, const std::string& name, bool this_run) {
    auto it = listings_.find(DirectoryKey(dir));
    if (it == listings_.end() || it->second.listing.MatchIgnoringCase(name)) return false;
    if (this_run && it->second.seen_in_run == run_) return true;
    struct stat st;
    if (stat(it->first.c_str(), &st) != 0 || !(KeyOf(st) == it->second.key)) return false;
    it->second.seen_in_run = run_;
    return true;
  }

  // The listing of `dir` when this run has found it valid already.
  const Listing* ListingSeenThisRun(const std::string& dir) const {
    auto it = listings_.find(DirectoryKey(dir));
    return it != listings_.end() && it->second.seen_in_run == run_ ? &it->second.listing
                                                                    : nullptr;
  }

  // The directory that a directory part leads to when this run has found it in
  // another letter case than `written` (its path as written) already.
  const std::string* DirectoryFoundThisRun(const std::string& written) const {
    auto it = found_directories_.find(written);
    return it != found_directories_.end() && it->second.run == run_ ? &it->second.path
                                                                     : nullptr;
  }

  void RememberDirectoryFound(const std::string& written, const std::string& path) {
    // Only the White Pages directory is looked up so; the bound is for safety.
    if (found_directories_.size() >= 64) found_directories_.clear();
    found_directories_[written] = FoundDirectory{path, run_};
  }

  void BeginRun() { ++run_; }

  // Whether others may write the directory `dir`, as this run first saw it: its mode
  // is looked at once a run, not for every reply's trailer.
  std::optional<bool> SharedDirectorySeen(const std::string& dir) const {
    auto it = shared_directories_.find(dir);
    if (it == shared_directories_.end() || it->second.run != run_) return std::nullopt;
    return it->second.shared;
  }
  void RememberSharedDirectory(const std::string& dir, bool shared) {
    if (shared_directories_.size() >= 64) shared_directories_.clear();
    shared_directories_[dir] = SharedDirectory{shared, run_};
  }

  // A create, rename or delete of ours in `dir`.
  void ForgetDirectory(const std::string& dir) {
    if (auto it = listings_.find(DirectoryKey(dir)); it != listings_.end()) {
      name_bytes_ -= it->second.listing.bytes;
      listings_.erase(it);
    }
  }

  // The content read from `path` when it was in state `key`, if remembered.
  std::shared_ptr<const std::string> Content(const std::string& path, const StatKey& key) {
    auto it = contents_.find(path);
    if (it == contents_.end()) return nullptr;
    if (!(it->second.key == key)) {
      ForgetContent(path);
      return nullptr;
    }
    use_order_.splice(use_order_.begin(), use_order_, it->second.use);
    return it->second.text;
  }

  void RememberContent(const std::string& path, const StatKey& key,
                       std::shared_ptr<const std::string> text) {
    ForgetContent(path);
    if (text->size() > DosFs::kRememberedFileBytes) return;
    // The least recently used go first.
    while (!use_order_.empty() && content_bytes_ + text->size() > DosFs::kRememberedContentBytes)
      ForgetContent(std::string(use_order_.back()));
    use_order_.push_front(path);
    content_bytes_ += text->size();
    contents_[path] = RememberedContent{key, std::move(text), use_order_.begin()};
  }

  void ForgetContent(const std::string& path) {
    auto it = contents_.find(path);
    if (it == contents_.end()) return;
    content_bytes_ -= it->second.text->size();
    use_order_.erase(it->second.use);
    contents_.erase(it);
  }

  uint64_t content_bytes() const { return content_bytes_; }
  uint64_t name_bytes() const { return name_bytes_; }

 private:
  struct RememberedListing {
    StatKey key;
    uint64_t seen_in_run = 0;  // the last run that found the directory as listed
    Listing listing;
  };
  struct RememberedContent {
    StatKey key;
    std::shared_ptr<const std::string> text;
    std::list<std::string>::iterator use;
  };
  struct FoundDirectory {
    std::string path;
    uint64_t run = 0;
  };
  uint64_t run_ = 1;
  std::unordered_map<std::string, FoundDirectory> found_directories_;
  struct SharedDirectory {
    bool shared = false;
    uint64_t run = 0;
  };
  std::unordered_map<std::string, SharedDirectory> shared_directories_;
  std::unordered_map<std::string, RememberedListing> listings_;
  uint64_t name_bytes_ = 0;
  Listing unremembered_;  // a listing too fresh or too big to keep, for one use
  std::unordered_map<std::string, RememberedContent> contents_;
  std::list<std::string> use_order_;  // most recently used first
  uint64_t content_bytes_ = 0;
};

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
// then names nothing); `parent_is_directory` then tells whether the directory of the
// last component exists. When `have_lstat`, `st` is the lstat of `path`, so that the
// callers need not look the same name up again.
struct Found {
  std::string path;
  bool exists = true;
  bool parent_is_directory = true;
  bool have_lstat = false;
  struct stat st {};
};

// The Linux path of `split` with every component taken as written.
std::string ExactPath(const std::string& base_dir, const SplitName& split) {
  std::string path = split.absolute ? "/" : base_dir;
  for (const std::string& c : split.components) path = Join(path, c);
  return path;
}

Found Find(const std::string& base_dir, std::string_view name, Remembered& memory,
           Currency currency = Currency::kNow) {
  SplitName split = SplitDosName(name);
  Found f;
  std::string path = split.absolute ? "/" : base_dir;
  if (split.components.empty()) {
    f.path = path;
    return f;
  }
  std::string exact_dir = split.absolute ? "/" : base_dir;
  for (size_t i = 0; i + 1 < split.components.size(); ++i)
    exact_dir = Join(exact_dir, split.components[i]);
  std::string exact = Join(exact_dir, split.components.back());
  const std::string& last_name = split.components.back();
  // A directory part in another letter case than on disk (the White Pages path is
  // upper-cased, its directory may not be) that this run has found already, with a
  // listing this run has found valid: the name is settled without a look-up.
  if (currency == Currency::kRun && split.components.size() > 1 && last_name != "." &&
      last_name != "..") {
    if (const std::string* dir = memory.DirectoryFoundThisRun(exact_dir)) {
      if (const Listing* listing = memory.ListingSeenThisRun(*dir)) {
        const std::string* match =
            listing->Has(last_name) ? &last_name : listing->MatchIgnoringCase(last_name);
        f.path = Join(*dir, match ? *match : last_name);
        f.exists = match != nullptr;
        return f;
      }
    }
  }
  // A name missing from a directory written as it lies on disk, whose listing is
  // remembered: one stat of the directory settles it, none in Currency::kRun (the
  // White Pages file of a callsign group the BBS has no entry for).
  if (memory.KnownMissing(exact_dir.empty() ? "." : exact_dir, split.components.back(),
                          currency == Currency::kRun)) {
    f.path = std::move(exact);
    f.exists = false;
    return f;
  }
  // Names are mostly written as they lie on disk: one lstat settles the whole path.
  if (lstat(exact.c_str(), &f.st) == 0) {
    f.path = std::move(exact);
    f.have_lstat = true;
    return f;
  }
  bool exists = true;     // stays true while every component so far exists
  bool all_exact = true;  // every component so far was taken as written
  // The stat() of `path` when the walk has it, to check a remembered listing against.
  struct stat dir_st;
  bool have_dir_st = false;
  for (size_t i = 0; i < split.components.size(); ++i) {
    const std::string& c = split.components[i];
    const bool last = i + 1 == split.components.size();
    if (!exists || c == "." || c == "..") {
      if (last) f.parent_is_directory = exists && IsDirectory(path.empty() ? "." : path);
      path = Join(path, c);
      if (exists && !PathExists(path)) exists = false;
      have_dir_st = false;
      continue;
    }
    if (last && !all_exact && currency == Currency::kRun)
      memory.RememberDirectoryFound(exact_dir, path);
    std::string exact_here = Join(path, c);
    // The whole exact path was looked up above: its last component is missing.
    bool known_missing = all_exact && last;
    struct stat here;
    if (!known_missing && lstat(exact_here.c_str(), &here) == 0) {
      path = std::move(exact_here);
      dir_st = here;
      have_dir_st = !S_ISLNK(here.st_mode);
      continue;
    }
    all_exact = false;
    const std::string dir = path.empty() ? "." : path;
    const Listing& listing =
        memory.ListingOf(dir, have_dir_st ? &dir_st : nullptr, currency == Currency::kRun);
    if (last) f.parent_is_directory = listing.is_directory;
    have_dir_st = false;
    if (const std::string* match = listing.MatchIgnoringCase(c)) {
      path = Join(path, *match);
    } else {
      exists = false;
      path = std::move(exact_here);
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

std::string ReadToEnd(int fd) {
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseError(ErrorNumberFromErrno(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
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

// Buffered forward reading of a file, a chunk at a time.
class ChunkLineReader : public LineReader {
 public:
  explicit ChunkLineReader(size_t chunk) : chunk_(chunk) {}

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

 protected:
  // Reads the next up to `n` bytes into `buf`: their count, 0 at the end; raises.
  virtual size_t ReadChunk(char* buf, size_t n) const = 0;

 private:
  // Makes sure an unread byte is buffered; false at the end of the file.
  bool Fill() const {
    if (pos_ < len_) return true;
    if (eof_) return false;
    // Not zero-filled: a reader may be opened for every message.
    if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(chunk_);
    size_t n = ReadChunk(buf_.get(), chunk_);
    pos_ = 0;
    len_ = n;
    if (n == 0) eof_ = true;
    return n > 0;
  }

  size_t chunk_;
  mutable std::unique_ptr<char[]> buf_;
  mutable size_t pos_ = 0;
  mutable size_t len_ = 0;
  mutable bool eof_ = false;
  uint64_t offset_ = 0;
};

class FdLineReader : public ChunkLineReader {
 public:
  static constexpr size_t kBufferSize = 1 << 16;  // bytes taken in one read

  explicit FdLineReader(int fd) : ChunkLineReader(kBufferSize), fd_(fd) {}
  ~FdLineReader() override { close(fd_); }

 protected:
  size_t ReadChunk(char* buf, size_t n) const override {
    ssize_t got;
    do {
      got = read(fd_, buf, n);
    } while (got < 0 && errno == EINTR);
    if (got < 0) RaiseError(ErrorNumberFromErrno(errno));
    return static_cast<size_t>(got);
  }

 private:
  int fd_;
};

class RawFileLineReader : public ChunkLineReader {
 public:
  // Small chunks: such a file (the rotating trailer) is read a few lines at a time.
  explicit RawFileLineReader(RawFile& file) : ChunkLineReader(4096), file_(file) {}

 protected:
  size_t ReadChunk(char* buf, size_t n) const override {
    std::string bytes = file_.ReadAt(next_, n);
    std::memcpy(buf, bytes.data(), bytes.size());
    next_ += bytes.size();
    return bytes.size();
  }

 private:
  RawFile& file_;
  mutable uint64_t next_ = 0;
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
    // The space is taken now, so that a later store cannot meet a full disk: a store
    // into a page the disk has no room for kills the process (SIGBUS). A file system
    // that cannot reserve gets the bytes written instead, which takes the blocks too.
    int err = posix_fallocate(fd_, 0, static_cast<off_t>(length));
    if (err == EOPNOTSUPP || err == EINVAL) {
      std::string bytes = ReadAt(0, length);
      bytes.resize(length, '\0');
      WriteAt(0, bytes);
    } else if (err != 0) {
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

class DosFs::Memory : public Remembered {};

DosFs::DosFs(std::string base_dir)
    : base_dir_(std::move(base_dir)), memory_(std::make_unique<Memory>()) {}

DosFs::~DosFs() = default;

uint64_t DosFs::RememberedContentBytes() const { return memory_->content_bytes(); }
uint64_t DosFs::RememberedNameBytes() const { return memory_->name_bytes(); }

std::string TextLineReader::ReadLine() {
  if (AtEnd()) RaiseError(kErrInputPastEnd);
  const std::string& t = *text_;
  size_t lf = t.find('\n', offset_);
  if (lf == std::string::npos) {
    std::string line = t.substr(offset_);  // last line without a line end
    offset_ = t.size();
    return line;
  }
  std::string line = t.substr(offset_, lf - offset_);
  offset_ = lf + 1;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string DosFs::Resolve(std::string_view name) const {
  return Find(base_dir_, name, *memory_).path;
}

bool DosFs::Exists(std::string_view name) const {
  SplitName split = SplitDosName(name);
  if (split.components.empty()) return false;
  std::string last = split.components.back();
  if (!HasWildcard(last)) {
    struct stat st;
    return StatOf(Find(base_dir_, name, *memory_), &st) && !S_ISDIR(st.st_mode);
  }
  // Resolve the directory part, then match the pattern against its files.
  std::string dir_name(name.substr(0, name.size() - last.size()));
  std::string dir = dir_name.empty() ? base_dir_ : Resolve(dir_name);
  for (const std::string& entry : memory_->ListingOf(dir, nullptr, false).names) {
    if (fnmatch(last.c_str(), entry.c_str(), FNM_CASEFOLD | FNM_PERIOD) != 0) continue;
    struct stat st;
    if (stat(Join(dir, entry).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return true;
  }
  return false;
}

uint64_t DosFs::Length(std::string_view name) const {
  Found f = Find(base_dir_, name, *memory_);
  struct stat st;
  // A name that leads nowhere is stat()ed for the reason, so the error number fits.
  if (!StatOf(f, &st) && stat(f.path.c_str(), &st) != 0) RaiseFor(errno, f.path);
  return static_cast<uint64_t>(st.st_size);
}

std::optional<uint64_t> DosFs::LengthIfExists(std::string_view name) const {
  struct stat st;
  if (!StatOf(Find(base_dir_, name, *memory_), &st) || S_ISDIR(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

std::string DosFs::ReadAll(std::string_view name) const {
  std::string path = Resolve(name);
  FdCloser fd(OpenOrRaise(path, O_RDONLY));
  return ReadToEnd(fd.get());
}

void DosFs::BeginRun() const { memory_->BeginRun(); }

bool DosFs::PlantedByAnother(std::string_view name) const {
  Found f = Find(base_dir_, name, *memory_);
  if (!f.exists) return false;
  const size_t slash = f.path.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : f.path.substr(0, slash + 1);
  std::optional<bool> shared = memory_->SharedDirectorySeen(parent);
  if (!shared) {
    struct stat dir;
    shared = stat(parent.c_str(), &dir) == 0 && (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    memory_->RememberSharedDirectory(parent, *shared);
  }
  if (!*shared) return false;
  struct stat file;
  if (f.have_lstat) {
    file = f.st;
  } else if (lstat(f.path.c_str(), &file) != 0) {
    return false;
  }
  return file.st_uid != 0 && file.st_uid != geteuid();
}

FileStatus DosFs::Status(std::string_view name, Currency currency) const {
  Found f = Find(base_dir_, name, *memory_, currency);
  FileStatus s;
  s.path = f.path;
  if (!f.exists) {
    s.kind = f.parent_is_directory ? FileStatus::Kind::kMissing : FileStatus::Kind::kNoDirectory;
    return s;
  }
  struct stat st;
  if (!StatOf(f, &st)) {
    s.kind = FileStatus::Kind::kMissing;  // a dangling link
    return s;
  }
  if (S_ISDIR(st.st_mode)) {
    s.kind = FileStatus::Kind::kDirectory;
    return s;
  }
  s.kind = FileStatus::Kind::kFile;
  s.length = static_cast<uint64_t>(st.st_size);
  s.regular = S_ISREG(st.st_mode);
  StatKey key = KeyOf(st);
  s.device = key.device;
  s.inode = key.inode;
  s.modified_ns = key.modified_ns;
  s.changed_ns = key.changed_ns;
  return s;
}

std::shared_ptr<const std::string> DosFs::ReadWhole(const FileStatus& status) const {
  if (!status.regular || status.length > kRememberedFileBytes) {
    FdCloser fd(OpenOrRaise(status.path, O_RDONLY));
    return std::make_shared<const std::string>(ReadToEnd(fd.get()));
  }
  const StatKey looked_up{status.device, status.inode, status.length, status.modified_ns,
                          status.changed_ns};
  if (auto text = memory_->Content(status.path, looked_up)) return text;
  const int64_t read_ns = NowNanos();
  FdCloser fd(OpenOrRaise(status.path, O_RDONLY, /*known_no_directory=*/true));
  struct stat st;
  bool have_state = fstat(fd.get(), &st) == 0;
  if (have_state && S_ISDIR(st.st_mode)) RaiseError(kErrPathFileAccess);
  auto text = std::make_shared<const std::string>(ReadToEnd(fd.get()));
  // Kept under the state of the file that was read, when the whole of it was.
  if (have_state && S_ISREG(st.st_mode) && text->size() == static_cast<uint64_t>(st.st_size) &&
      SettledBefore(KeyOf(st), read_ns))
    memory_->RememberContent(status.path, KeyOf(st), text);
  return text;
}

std::unique_ptr<LineReader> DosFs::OpenForReading(std::string_view name) const {
  Found f = Find(base_dir_, name, *memory_);
  int fd = OpenOrRaise(f.path, O_RDONLY, IsRegularLstat(f));
  return std::make_unique<FdLineReader>(fd);
}

std::unique_ptr<LineReader> DosFs::OpenIfExists(std::string_view name) const {
  Found f = Find(base_dir_, name, *memory_);
  struct stat st;
  if (!StatOf(f, &st) || S_ISDIR(st.st_mode)) return nullptr;
  int fd = OpenOrRaise(f.path, O_RDONLY, /*known_no_directory=*/true);
  return std::make_unique<FdLineReader>(fd);
}

std::unique_ptr<LineReader> LinesOf(RawFile& file) {
  return std::make_unique<RawFileLineReader>(file);
}

std::unique_ptr<LineReader> DosFs::OpenIfExistsRemembered(std::string_view name) const {
  const FileStatus file = Status(name);
  if (file.kind != FileStatus::Kind::kFile) return nullptr;
  if (file.length > FdLineReader::kBufferSize) {
    return std::make_unique<FdLineReader>(
        OpenOrRaise(file.path, O_RDONLY, /*known_no_directory=*/true));
  }
  return std::make_unique<TextLineReader>(ReadWhole(file));
}

namespace {

class FdAppender : public Appender {
 public:
  FdAppender(int fd, std::string path, std::string name, const DosFs::AppendObserver& observer)
      : fd_(fd), path_(std::move(path)), name_(std::move(name)), observer_(observer) {}
  ~FdAppender() override { close(fd_); }
  void Append(std::string_view bytes) override {
    WriteAll(fd_, bytes, path_);
    if (observer_) observer_(name_, bytes.size(), false);
  }

 private:
  int fd_;
  std::string path_;
  std::string name_;
  const DosFs::AppendObserver& observer_;
};

}  // namespace

int DosFs::OpenAppendFd(std::string_view name, std::string* path, bool* created) const {
  // A file that exists under the name as written opens without a lookup; any other
  // case (missing, another letter case, a failure) takes the full resolution.
  *path = ExactPath(base_dir_, SplitDosName(name));
  int exact_fd;
  do {
    exact_fd = open(path->c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  } while (exact_fd < 0 && errno == EINTR);
  *created = false;
  if (exact_fd >= 0) return exact_fd;
  Found f = Find(base_dir_, name, *memory_);
  *path = std::move(f.path);
  *created = !f.exists;
  return OpenOrRaise(*path, O_WRONLY | O_APPEND | O_CREAT);
}

void DosFs::Changed(const std::string& path, bool names) const {
  memory_->ForgetContent(path);
  if (names) memory_->ForgetDirectory(ParentOf(path));
}

std::unique_ptr<Appender> DosFs::OpenAppend(std::string_view name) const {
  std::string path;
  bool created;
  int fd = OpenAppendFd(name, &path, &created);
  Changed(path, created);
  if (created && append_observer_) append_observer_(name, 0, true);
  return std::make_unique<FdAppender>(fd, path, std::string(name), append_observer_);
}

void DosFs::Append(std::string_view name, std::string_view bytes) const {
  std::string path;
  bool created;
  FdCloser fd(OpenAppendFd(name, &path, &created));
  if (created || !bytes.empty()) Changed(path, created);
  WriteAll(fd.get(), bytes, path);
  if (append_observer_) append_observer_(name, bytes.size(), created);
}

void DosFs::Overwrite(std::string_view name, uint64_t offset, std::string_view bytes) const {
  std::string path = Resolve(name);
  FdCloser fd(OpenOrRaise(path, O_RDWR | O_CREAT));
  Changed(path, /*names=*/true);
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
  Changed(path, /*names=*/false);
  if (ftruncate(fd.get(), static_cast<off_t>(length)) != 0) RaiseWriteFailure(errno, path);
}

void DosFs::Replace(std::string_view name, std::string_view bytes) const {
  std::string path = Resolve(name);
  std::string temp;
  int raw = CreateUniqueBeside(path, &temp);
  Changed(path, /*names=*/true);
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
  Changed(path, /*names=*/true);
}


std::optional<int64_t> DosFs::BirthTime(std::string_view name) const {
  std::string path = Resolve(name);
  struct statx sx;
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0 ||
      !(sx.stx_mask & STATX_BTIME) || !S_ISREG(sx.stx_mode))
    return std::nullopt;
  return static_cast<int64_t>(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec;
}

bool DosFs::Link(std::string_view existing, std::string_view new_name) const {
  std::string from = Resolve(existing);
  std::string to = Resolve(new_name);
  if (unlink(to.c_str()) != 0 && errno != ENOENT) RaiseWriteFailure(errno, to);
  Changed(to, /*names=*/true);
  // Without a follow flag a symbolic link planted under `existing` is linked itself,
  // and then is no regular file for Identity.
  if (linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0) return true;
  switch (errno) {
    case EPERM:
    case EXDEV:
    case EMLINK:
    case EOPNOTSUPP:
    case ENOENT:
      return false;
    default:
      RaiseWriteFailure(errno, to);
  }
}

std::optional<FileIdentity> DosFs::Identity(std::string_view name) const {
  struct stat st;
  Found f = Find(base_dir_, name, *memory_);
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
  int flags = access == RawAccess::kRead ? O_RDONLY
              : access == RawAccess::kReadWrite ? O_RDWR
                                                : O_RDWR | O_CREAT;
  // A file that exists under the name as written opens without a lookup (the
  // rotating trailer, for every reply); a create, or any failure, takes the full
  // resolution, which fails the same way when the name is right.
  std::string path = ExactPath(base_dir_, SplitDosName(name));
  int fd = -1;
  if (access != RawAccess::kCreate) {
    do {
      fd = open(path.c_str(), flags | O_CLOEXEC | (access == RawAccess::kRead ? 0 : O_NOFOLLOW));
    } while (fd < 0 && errno == EINTR);
  }
  if (fd < 0) {
    path = Resolve(name);
    fd = OpenOrRaise(path, flags, /*known_no_directory=*/true);
  }
  if (access != RawAccess::kRead) Changed(path, access == RawAccess::kCreate);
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
