/*
 * Turns a location (a directory, a zip archive or a plain file) plus a member name into a
 * forward-only byte stream. OpenMember decides which of the three it has and hands over to
 * OpenFile or OpenZipMember. Both refuse an input whose known size is over the limit, then wrap
 * the real reader in a CappedSource that counts the bytes as they come. Failures to open go to the
 * caller's err string, while failures during reading make Read return -1 and are fetched with
 * error(). An empty err beside a false return means the member was simply not there.
 */
#include "samapi/import/input_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

namespace samapi::import {
namespace {

// Changes the bytes A to Z and nothing else, so the result does not depend on the locale and the
// bytes of UTF-8 names pass through unchanged.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

// A path ending in a slash gives an empty string, so a folder entry in an archive cannot match a
// non-empty member name.
std::string BaseName(const std::string& p) {
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Owns the descriptor it is given and closes it on destruction, so the caller must not close it as
// well.
class FileSource : public ByteSource {
 public:
  FileSource(int fd, int64_t size) : fd_(fd), size_(size) {}
  ~FileSource() override { ::close(fd_); }
  int64_t Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return r;
      // A signal that interrupts the read before data arrives is no failure of the file, so the
      // read is tried again.
      if (errno == EINTR) continue;
      error_ = std::strerror(errno);
      return -1;
    }
  }
  int64_t Size() const override { return size_; }
  std::string error() const override { return error_; }

 private:
  int fd_;
  int64_t size_;
  std::string error_;
};

// Fails a Read once more than `max` bytes have come. What a source holds is counted
// as it streams, since a zip member can unpack to more than it declares.
class CappedSource : public ByteSource {
 public:
  CappedSource(std::unique_ptr<ByteSource> inner, int64_t max)
      : inner_(std::move(inner)), max_(max) {}
  int64_t Read(char* buf, size_t n) override {
    // Passing the limit is final: later calls fail here without touching the inner source.
    if (!error_.empty()) return -1;
    int64_t r = inner_->Read(buf, n);
    if (r <= 0) return r;
    taken_ += r;
    // Exactly max_ bytes are allowed. With a limit of 1000, reads of 600 and 400 succeed and one
    // further byte fails. The bytes of the failing read are already in buf but are not reported as
    // delivered.
    if (taken_ > max_) {
      error_ = "holds more than " + LimitText(max_) + ", the limit for one file (no licence "
               "file is that large)";
      return -1;
    }
    return r;
  }
  int64_t Size() const override { return inner_->Size(); }
  std::string error() const override { return error_.empty() ? inner_->error() : error_; }

 private:
  std::unique_ptr<ByteSource> inner_;
  int64_t max_;
  int64_t taken_ = 0;
  std::string error_;
};

std::string TooLarge(const std::string& name, const char* what, int64_t size, int64_t max) {
  return name + ": " + what + std::to_string(size) + " bytes, over the limit of " +
         LimitText(max) + " for one file (no licence file is that large)";
}

// zip_discard closes the archive without writing anything back, which is enough for one opened
// read-only.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

class ZipSource : public ByteSource {
 public:
  ZipSource(std::unique_ptr<zip_t, ZipCloser> archive,
            std::unique_ptr<zip_file_t, ZipFileCloser> file, int64_t size)
      : archive_(std::move(archive)), file_(std::move(file)), size_(size) {}
  ~ZipSource() override {
    file_.reset();  // the member must close before its archive
    archive_.reset();
  }
  int64_t Read(char* buf, size_t n) override {
    zip_int64_t r = zip_fread(file_.get(), buf, n);
    if (r < 0) {
      error_ = zip_error_strerror(zip_file_get_error(file_.get()));
      return -1;
    }
    return r;
  }
  int64_t Size() const override { return size_; }
  std::string error() const override { return error_; }

 private:
  std::unique_ptr<zip_t, ZipCloser> archive_;
  std::unique_ptr<zip_file_t, ZipFileCloser> file_;
  int64_t size_;
  std::string error_;
};

// Takes the first entry whose name matches without its folder and regardless of case. On success
// the archive moves into the source with the open member, because libzip reads the member through
// it; on the other paths the unique_ptr closes it.
bool OpenZipMember(const std::string& zip_path, const std::string& member, InputFile* out,
                   std::string* err, int64_t max_bytes) {
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open(zip_path.c_str(), ZIP_RDONLY, &code));
  if (!archive) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    *err = zip_path + ": " + zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return false;
  }
  const std::string want = Lower(member);
  zip_int64_t n = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
    if (name == nullptr || Lower(BaseName(name)) != want) continue;
    zip_stat_t st;
    zip_stat_init(&st);
    // Stays -1 when the archive gives no size; the check below then lets the member through and
    // the streaming count alone enforces the limit.
    int64_t size = -1;
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &st) == 0 &&
        (st.valid & ZIP_STAT_SIZE)) {
      // The declared size is an unsigned 64-bit number. Without the clamp a value above INT64_MAX
      // would turn negative and slip past the comparison with max_bytes.
      size = static_cast<int64_t>(std::min<zip_uint64_t>(st.size, INT64_MAX));
    }
    const std::string display = BaseName(zip_path) + ":" + name;
    // Refused before a byte is unpacked; what it really holds is counted as it streams.
    if (size > max_bytes) {
      *err = TooLarge(display, "declares ", size, max_bytes);
      return false;
    }
    std::unique_ptr<zip_file_t, ZipFileCloser> file(
        zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0));
    if (!file) {
      *err = zip_path + ":" + name + ": " + zip_strerror(archive.get());
      return false;
    }
    out->display_name = display;
    out->source = std::make_unique<CappedSource>(
        std::make_unique<ZipSource>(std::move(archive), std::move(file), size), max_bytes);
    return true;
  }
  // An empty message tells the caller that the archive was readable but has no such member.
  err->clear();
  return false;
}

}  // namespace

// Picks the largest unit that divides the value exactly, so no message shows a rounded limit:
// 65536 becomes "64 KiB", while 1536 stays "1536 bytes". Zero is kept out of the units, which
// would all divide it.
std::string LimitText(int64_t bytes) {
  static constexpr struct {
    int shift;
    const char* unit;
  } kUnits[] = {{30, " GiB"}, {20, " MiB"}, {10, " KiB"}};
  for (const auto& u : kUnits) {
    if (bytes > 0 && bytes % (int64_t{1} << u.shift) == 0) {
      return std::to_string(bytes >> u.shift) + u.unit;
    }
  }
  return std::to_string(bytes) + " bytes";
}

std::unique_ptr<ByteSource> OpenFile(const std::string& path, std::string* err,
                                     int64_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = path + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat st;
  // Asking the open descriptor, not the path, gives the size of the very file that will be read.
  // If that fails, -1 passes the check below and only the streaming count applies.
  int64_t size = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  if (size > max_bytes) {
    ::close(fd);
    *err = TooLarge(path, "", size, max_bytes);
    return nullptr;
  }
  return std::make_unique<CappedSource>(std::make_unique<FileSource>(fd, size), max_bytes);
}

// Tests for the signature of a local file header. A file that cannot be opened or has fewer than
// four bytes counts as no zip, and so does an archive without entries, which begins with a
// different signature.
bool IsZipArchive(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char head[4] = {};
  ssize_t r = ::read(fd, head, 4);
  ::close(fd);
  return r == 4 && std::memcmp(head, "PK\x03\x04", 4) == 0;
}

bool OpenMember(const std::string& location, const std::string& member, InputFile* out,
                std::string* err, int64_t max_bytes) {
  err->clear();
  std::error_code ec;
  if (std::filesystem::is_directory(location, ec)) {
    const std::string want = Lower(member);
    for (const auto& entry : std::filesystem::directory_iterator(location, ec)) {
      // The first match in directory order is taken, and that order is unspecified if two names
      // differ only in case.
      if (Lower(entry.path().filename().string()) != want) continue;
      std::string path = entry.path().string();
      out->source = OpenFile(path, err, max_bytes);
      out->display_name = path;
      return out->source != nullptr;
    }
    return false;
  }
  if (!std::filesystem::exists(location, ec)) {
    *err = location + ": " +
           (ec == std::errc::permission_denied ? "permission denied (a directory on the way)"
                                               : "no such file or directory");
    return false;
  }
  // A file this account may not read is not a missing one.
  if (int fd = ::open(location.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    ::close(fd);
  } else {
    *err = location + ": " +
           (errno == EACCES ? "permission denied: this account, uid " +
                                  std::to_string(::geteuid()) + ", may not read it"
                            : std::strerror(errno));
    return false;
  }
  // The content is tested before the name, so a zip archive is searched for the member even if the
  // archive itself bears the member's name.
  if (IsZipArchive(location)) return OpenZipMember(location, member, out, err, max_bytes);
  if (Lower(BaseName(location)) == Lower(member)) {
    out->source = OpenFile(location, err, max_bytes);
    out->display_name = location;
    return out->source != nullptr;
  }
  return false;
}

// Returns false both for a missing member and for a failed read, and drops the message; after a
// failed read content may hold the part that came.
bool ReadSmallMember(const std::string& location, const std::string& member, std::string* content) {
  InputFile in;
  std::string err;
  if (!OpenMember(location, member, &in, &err)) return false;
  content->clear();
  char buf[4096];
  for (;;) {
    int64_t r = in.source->Read(buf, sizeof buf);
    if (r < 0) return false;
    if (r == 0) break;
    content->append(buf, static_cast<size_t>(r));
    // Bounds the memory used: reading stops once more than 1 MiB is held, and what has been read
    // so far is returned as success.
    if (content->size() > (1u << 20)) break;
  }
  return true;
}

}  // namespace samapi::import
