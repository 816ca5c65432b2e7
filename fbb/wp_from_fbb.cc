#include "fbb/wp_from_fbb.h"

#include <fcntl.h>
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

#include "fbb/wp_sys.h"

namespace calldesk::fbb {
namespace {

namespace fs = std::filesystem;

// Writes `content` beside `path` and renames it into place, so that a reader sees
// either the old file or the new one, never a part.
bool ReplaceFile(const fs::path& path, const std::string& content, std::string& error) {
  std::string tmpl = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) {
    error = std::string("cannot create a file in ") + path.parent_path().string() + ": " +
            std::strerror(errno);
    return false;
  }
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "cannot write " + path.string() + ": " + std::strerror(errno);
      close(fd);
      unlink(name.data());
      return false;
    }
    off += static_cast<size_t>(n);
  }
  fchmod(fd, 0644);
  if (fsync(fd) != 0 || close(fd) != 0) {
    error = "cannot write " + path.string() + ": " + std::strerror(errno);
    unlink(name.data());
    return false;
  }
  if (rename(name.data(), path.c_str()) != 0) {
    error = "cannot replace " + path.string() + ": " + std::strerror(errno);
    unlink(name.data());
    return false;
  }
  return true;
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
      ->check(CLI::Range(0, 36500));
  app.add_option("--record-size", record_size,
                 "bytes per wp.sys record: 202 for a 64-bit xfbbd, 194 for a 32-bit one")
      ->check(CLI::IsMember({kWpRecordSize64, kWpRecordSize32}));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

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

  std::error_code ec;
  fs::create_directories(to_dir, ec);
  if (!fs::is_directory(to_dir, ec)) {
    std::cerr << "samdb wp-from-fbb: " << to_dir << " is not a directory\n";
    return 1;
  }
  size_t entries = 0;
  for (const auto& [name, content] : files) {
    if (!ReplaceFile(fs::path(to_dir) / name, content, error)) {
      std::cerr << "samdb wp-from-fbb: " << error << "\n";
      return 1;
    }
    for (char c : content) entries += c == '\n';
  }
  int removed = 0;
  for (const auto& entry : fs::directory_iterator(to_dir, ec)) {
    std::string name = entry.path().filename().string();
    if (!IsWpFileName(name) || files.count(name)) continue;
    if (fs::remove(entry.path(), ec)) ++removed;
  }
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
