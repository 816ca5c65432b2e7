/*
 * Carries offered messages through a directory in two steps: SpoolOffer writes an offer to a file
 * whose name holds its key, and MoveNextIn later renames the oldest such file to the incoming one.
 * Both work under the same spool lock. An offer counts as taken while its key is in a spooled name
 * or among the ledger's latest keys. DropOrphanedRunJournal and SweepLeftTemporaries remove
 * leftovers and take no lock themselves.
 */
#include "fbb/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "common/journal.h"
#include "fbb/bridge_io.h"
#include "fbb/dir_lock.h"

namespace calldesk::fbb {
namespace {

constexpr char kSpoolPrefix[] = "fbb-";
constexpr char kSpoolSuffix[] = ".msg";
constexpr char kTempSuffix[] = ".tmp";
constexpr size_t kLedgerKeys = 64;

bool HasPrefix(const std::string& name, std::string_view prefix) {
  return name.compare(0, prefix.size(), prefix) == 0;
}

bool HasSuffix(const std::string& name, std::string_view suffix) {
  return name.size() >= suffix.size() &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The names in the directory, in no order.
std::vector<std::string> Names(int dir_fd) {
  std::vector<std::string> names;
  // closedir closes the duplicate, so dir_fd stays open for the caller. Both share one read
  // position, hence the rewind: a second listing would otherwise start at the end.
  int fd = dup(dir_fd);
  DIR* d = fd < 0 ? nullptr : fdopendir(fd);
  if (!d) {
    if (fd >= 0) close(fd);
    return names;
  }
  rewinddir(d);
  while (dirent* e = readdir(d)) names.emplace_back(e->d_name);
  closedir(d);
  return names;
}

// Writes the message into the spool under a fresh name, synced, then gives it its
// .msg name, so that a spooled message is always whole.
bool WriteSpool(int dir_fd, const std::string& dir, std::string_view text, const std::string& key,
                std::string& error) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  char stamp[32];
  // Twenty digits with leading zeros make the order of names the order of time, which SpoolFiles
  // relies on when it sorts.
  std::snprintf(
      stamp, sizeof stamp, "%020lld",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
  // The offer's key in the name: an offer that is already spooled is not taken again.
  std::string base = std::string(kSpoolPrefix) + stamp + "-" + std::to_string(getpid()) + "-" + key;
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    // This ending keeps the half-written file out of SpoolFiles and lets SweepLeftTemporaries find
    // it if the process dies here.
    temp = base + "-" + std::to_string(attempt) + ".tmp";
    fd = openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                kFileMode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    error = Errno("cannot create " + Join(dir, temp));
    return false;
  }
  std::string name = base + kSpoolSuffix;
  // Synced before the rename, or a crash could leave the final name on a file whose data never
  // reached the disk.
  bool ok = WriteAll(fd, text) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) {
    error = Errno("cannot write " + Join(dir, name));
    unlinkat(dir_fd, temp.c_str(), 0);
    return false;
  }
  fsync(dir_fd);
  return true;
}

// The ledger's keys, oldest first; a missing or foreign file holds none.
std::vector<std::string> ReadLedger(int dir_fd) {
  std::vector<std::string> keys;
  int fd = openat(dir_fd, kLedgerName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return keys;
  struct stat st {};
  std::string text;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid())
    ReadFd(fd, text, 64 * 1024);
  close(fd);
  for (const std::string& line : SplitLines(text))
    if (line.size() == 16) keys.push_back(line);
  return keys;
}

// Writes a whole new ledger and renames it over the old one, so a kill midway leaves the old list
// intact. A key already listed is a success and changes nothing.
bool RememberOffer(int dir_fd, const std::string& dir, const std::string& key, std::string& error) {
  std::vector<std::string> keys = ReadLedger(dir_fd);
  if (std::find(keys.begin(), keys.end(), key) != keys.end()) return true;
  keys.push_back(key);
  if (keys.size() > kLedgerKeys) keys.erase(keys.begin(), keys.end() - kLedgerKeys);
  std::string text;
  for (const std::string& k : keys) text += k + "\n";
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp = std::string(kLedgerName) + "." + std::to_string(getpid()) + "-" +
           std::to_string(attempt) + ".tmp";
    fd = openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    error = Errno("cannot create " + Join(dir, temp));
    return false;
  }
  bool ok = WriteAll(fd, text) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || renameat(dir_fd, temp.c_str(), dir_fd, kLedgerName) != 0) {
    error = Errno("cannot write " + Join(dir, kLedgerName));
    unlinkat(dir_fd, temp.c_str(), 0);
    return false;
  }
  return true;
}

// The key a spool's name carries, or empty.
std::string SpoolKey(const std::string& spool) {
  size_t end = spool.size() - (sizeof kSpoolSuffix - 1);
  // For a four-digit pid the name has 50 characters: end is 46, the dash is at 29 and the key
  // fills 30 to 45. The size test comes first because end wraps around for very short names.
  if (spool.size() < sizeof kSpoolSuffix + 17 || spool[end - 17] != '-') return {};
  return spool.substr(end - 16, 16);
}

// True when this offer of FBB's file was taken by an earlier call that was killed
// before it could delete the file.
bool AlreadyTaken(int dir_fd, const std::string& key) {
  std::vector<std::string> keys = ReadLedger(dir_fd);
  if (std::find(keys.begin(), keys.end(), key) != keys.end()) return true;
  for (const std::string& spool : SpoolFiles(dir_fd))
    if (SpoolKey(spool) == key) return true;
  return false;
}

// Makes the spooled message the incoming file, by a rename: the message is in
// CALLQS.IN or in the spool, never in both.
bool MoveIn(int dir_fd, const std::string& dir, const std::string& spool, std::string& error) {
  int rc = renameat2(dir_fd, spool.c_str(), dir_fd, kIncoming, RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without RENAME_NOREPLACE: we hold the directory's lock.
    rc = ExistsIn(dir_fd, kIncoming) ? 0 : renameat(dir_fd, spool.c_str(), dir_fd, kIncoming);
  }
  // An incoming file already there is no error: it is not overwritten, and the message stays in
  // the spool.
  if (rc != 0 && errno != EEXIST) {
    error = Errno("cannot move " + Join(dir, spool) + " to " + Join(dir, kIncoming));
    return false;
  }
  fsync(dir_fd);
  return true;
}

}  // namespace

// Mixes the file's identity, time and size into the hash of its content. An unchanged file left
// undeleted gives the same key again, while the same text in a newly written file normally gives
// another. ReadLedger and SpoolKey depend on the fixed 16 digits.
std::string OfferKey(const std::string& path, std::string_view content) {
  struct stat st {};
  stat(path.c_str(), &st);
  uint64_t h = Hash(content);
  for (uint64_t v : {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<uint64_t>(st.st_mtim.tv_sec),
                     static_cast<uint64_t>(st.st_mtim.tv_nsec), static_cast<uint64_t>(st.st_size)})
    h = (h ^ v) * 0x100000001b3ULL;
  char key[17];
  std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(h));
  return key;
}

bool SpoolOffer(int dir_fd, const std::string& dir, std::string_view text, const std::string& key,
                int lock_seconds, std::string& error) {
  // Held over both the check and the write; otherwise two calls could each find the key absent and
  // spool the offer twice.
  DirLock lock = LockInDir(dir_fd, dir, kSpoolLockName, lock_seconds, error);
  if (!lock.held()) return false;
  return AlreadyTaken(dir_fd, key) || WriteSpool(dir_fd, dir, text, key, error);
}

std::vector<std::string> SpoolFiles(int dir_fd) {
  std::vector<std::string> names;
  for (std::string& name : Names(dir_fd)) {
    struct stat st {};
    if (HasPrefix(name, kSpoolPrefix) && name.size() > sizeof kSpoolSuffix &&
        HasSuffix(name, kSpoolSuffix) &&
        fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool MoveNextIn(int dir_fd, const std::string& dir, int lock_seconds, bool& moved,
                std::string& error) {
  moved = false;
  DirLock lock = LockInDir(dir_fd, dir, kSpoolLockName, lock_seconds, error);
  if (!lock.held()) return false;
  std::vector<std::string> spool = SpoolFiles(dir_fd);
  if (spool.empty()) return true;
  const std::string key = SpoolKey(spool.front());
  // Recorded before the move: a kill between the two leaves the message spooled, and the next call
  // finds the key listed and moves it. In the other order the key would vanish with the spooled
  // name, and the same offer could be taken twice.
  if (!key.empty() && !RememberOffer(dir_fd, dir, key, error)) return false;
  if (!MoveIn(dir_fd, dir, spool.front(), error)) return false;
  moved = true;
  return true;
}

void DropOrphanedRunJournal(int dir_fd) {
  // While an incoming file exists, the journal and reply link may belong to a run still to be
  // finished, so they stay.
  if (ExistsIn(dir_fd, kIncoming)) return;
  unlinkat(dir_fd, JournalName(kIncoming).c_str(), 0);
  unlinkat(dir_fd, ReplyLinkName(kIncoming).c_str(), 0);
}

void SweepLeftTemporaries(int dir_fd, time_t now) {
  const uid_t me = geteuid();
  const std::string ledger_temp = std::string(kLedgerName) + ".";
  for (const std::string& name : Names(dir_fd)) {
    if (!HasSuffix(name, kTempSuffix) ||
        !(HasPrefix(name, kSpoolPrefix) || HasPrefix(name, ledger_temp)))
      continue;
    struct stat st {};
    // The age limit spares a temporary that a running call may still be writing.
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == me && now - st.st_mtime >= kLeftTemporaryAgeSeconds)
      unlinkat(dir_fd, name.c_str(), 0);
  }
}

}  // namespace calldesk::fbb
