#include "fbb/wp_from_fbb.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "fbb/work_account.h"
#include "fbb/wp_sys.h"
#include "platform/cli_errors.h"

namespace calldesk::fbb {
namespace {

namespace fs = std::filesystem;

// Six random letters and digits: a temporary name nobody can prepare in advance.
std::string RandomSuffix() {
  static constexpr char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out.push_back(kChars[b % (sizeof kChars - 1)]);
  return out;
}

// Writes `content` to a new file beside `name` in the directory `dir_fd` and renames
// it into place, so that a reader sees either the old file or the new one, never a
// part. Everything happens relative to `dir_fd` and no link is followed: a link at
// `name` is replaced, not written through.
bool ReplaceFileAt(int dir_fd, const std::string& dir_name, const std::string& name,
                   const std::string& content, std::string& error) {
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = "." + name + "." + RandomSuffix();
    fd = openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    error = "cannot create a file in " + dir_name + ": " + std::strerror(errno);
    return false;
  }
  const std::string path = dir_name + "/" + name;
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "cannot write " + path + ": " + std::strerror(n == 0 ? EIO : errno);
      close(fd);
      unlinkat(dir_fd, temp.c_str(), 0);
      return false;
    }
    off += static_cast<size_t>(n);
  }
  if (fchmod(fd, 0644) != 0 || fsync(fd) != 0 || close(fd) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    unlinkat(dir_fd, temp.c_str(), 0);
    return false;
  }
  if (renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) {
    error = "cannot replace " + path + ": " + std::strerror(errno);
    unlinkat(dir_fd, temp.c_str(), 0);
    return false;
  }
  return true;
}

// Opens the --to directory once, creating it when missing. Root runs this command on a
// directory that the BBS's user may own, so DIR itself must not be a symbolic link:
// every later step works relative to this descriptor.
int OpenWpDir(const std::string& dir, std::string& error) {
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();  // "WP/" would follow a link
  std::error_code ec;
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    error = "cannot create " + dir + ": " + std::strerror(errno);
    return -1;
  }
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  const int open_errno = errno;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    error = dir + " is a symbolic link: give the directory itself";
  } else if (open_errno == ENOTDIR) {
    error = dir + " is not a directory";
  } else {
    error = "cannot open " + dir + ": " + std::strerror(open_errno);
  }
  return -1;
}

// The names in the directory `dir_fd`.
std::vector<std::string> NamesIn(int dir_fd) {
  std::vector<std::string> names;
  int fd = dup(dir_fd);
  if (fd < 0) return names;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return names;
  }
  rewinddir(d);
  while (struct dirent* e = readdir(d)) names.emplace_back(e->d_name);
  closedir(d);
  return names;
}

// A name this command writes: group digit, one letter or digit, ".WP" (any case).
bool IsWpFileName(const std::string& name) {
  return name.size() == 5 && std::isdigit(static_cast<unsigned char>(name[0])) &&
         std::isalnum(static_cast<unsigned char>(name[1])) && name[2] == '.' &&
         std::toupper(static_cast<unsigned char>(name[3])) == 'W' &&
         std::toupper(static_cast<unsigned char>(name[4])) == 'P';
}

}  // namespace

int RunWpFromFbb(int argc, char** argv) {
  CLI::App app{
      "Writes the White Pages files (*.WP) that Calldesk reads from LinFBB's White Pages\n"
      "database wp.sys. Each file is replaced whole; old *.WP files that no longer have\n"
      "entries are removed from DIR.",
      "samdb wp-from-fbb"};
  std::string wp_sys;
  std::string to_dir;
  std::string layout;
  int expire_days = 90;
  int record_size = kWpRecordSize64;
  app.add_option("wp_sys", wp_sys, "LinFBB's wp.sys (usually <data>/wp/wp.sys)")->required();
  app.add_option("--to", to_dir, "directory of the White Pages files (CALLDESK.CFG line 4)")
      ->required();
  app.add_option("--layout", layout,
                 "White Pages layout setting (CALLDESK.CFG line 5): ending in S puts every "
                 "callsign in group 0");
  app.add_option("--expire-days", expire_days,
                 "days after the last date at which FBB drops an entry (the second "
                 "argument of FBB's epurwp; 90 in Debian's maintenance script)")
      ->check(calldesk::WholeNumberFrom(0, 36500));
  app.add_option("--record-size", record_size,
                 "bytes per wp.sys record: 202 for a 64-bit xfbbd, 194 for a 32-bit one")
      ->check(CLI::IsMember({kWpRecordSize64, kWpRecordSize32}));
  if (int rc = calldesk::ParseOrExplain(app, "samdb wp-from-fbb", argc, argv); rc >= 0) return rc;

  std::ifstream in(wp_sys, std::ios::binary);
  if (!in) {
    std::cerr << "samdb wp-from-fbb: cannot read " << wp_sys << ": " << std::strerror(errno)
              << "\n";
    return 1;
  }
  std::ostringstream image;
  image << in.rdbuf();
  std::vector<WpRecord> records;
  std::string error;
  if (!DecodeWpSys(image.str(), record_size, records, error)) {
    std::cerr << "samdb wp-from-fbb: " << wp_sys << ": " << error
              << "; nothing written (a 32-bit xfbbd writes 194-byte records: "
                 "--record-size 194)\n";
    return 1;
  }
  if (records.empty()) {
    // Even a new FBB lists itself; an empty file is one being rewritten, and taking
    // it would wipe every White Pages file.
    std::cerr << "samdb wp-from-fbb: " << wp_sys << " holds no records; nothing written\n";
    return 1;
  }
  bool single_group =
      !layout.empty() && std::toupper(static_cast<unsigned char>(layout.back())) == 'S';
  int skipped = 0;
  int dropped = 0;
  auto files =
      BuildWpFiles(records, single_group, expire_days, kWpMaxFileBytes, skipped, dropped);

  // wp.sys is read with the caller's rights (FBB's files may be root's); the files are
  // written as the account that can change the directory they go to.
  WorkAccount account;
  if (!BecomeOwnerOf({to_dir}, account, error)) {
    std::cerr << "samdb wp-from-fbb: " << error << "; nothing written\n";
    return 1;
  }
  int dir_fd = OpenWpDir(to_dir, error);
  if (dir_fd < 0) {
    std::cerr << "samdb wp-from-fbb: " << error << "; nothing written\n";
    return 1;
  }
  size_t entries = 0;
  for (const auto& [name, content] : files) {
    if (!ReplaceFileAt(dir_fd, to_dir, name, content, error)) {
      std::cerr << "samdb wp-from-fbb: " << error << "\n";
      close(dir_fd);
      return 1;
    }
    for (char c : content) entries += c == '\n';
  }
  int removed = 0;
  for (const std::string& name : NamesIn(dir_fd)) {
    if (!IsWpFileName(name) || files.count(name)) continue;
    struct stat st;
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
      continue;
    }
    if (unlinkat(dir_fd, name.c_str(), 0) == 0) ++removed;
  }
  fsync(dir_fd);
  close(dir_fd);
  if (skipped > 0)
    std::cerr << "samdb wp-from-fbb: " << skipped
              << " callsigns left out: no White Pages group (the lookup cannot find them)\n";
  if (dropped > 0)
    std::cerr << "samdb wp-from-fbb: " << dropped
              << " least recently seen entries left out to keep each file within 64 MiB, "
                 "the most the lookup reads\n";
  std::cout << "samdb wp-from-fbb: " << entries << " entries from " << records.size()
            << " records written to " << files.size() << " file(s) in " << to_dir;
  if (removed > 0) std::cout << ", " << removed << " old file(s) removed";
  std::cout << "\n";
  return 0;
}

}  // namespace calldesk::fbb
