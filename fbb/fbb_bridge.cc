#include "fbb/fbb_bridge.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "frame/calldesk_main.h"
#include "intake/message_intake.h"

namespace calldesk::fbb {
namespace {

constexpr char kIncoming[] = "CALLQS.IN";
constexpr char kReplies[] = "CALLQS.OUT";
constexpr char kLockName[] = "calldesk-fbb.lock";
constexpr char kJournalName[] = "calldesk-fbb.jnl";
constexpr char kJournalTemp[] = "calldesk-fbb.jnl.tmp";
constexpr char kSpoolPrefix[] = "fbb-";
constexpr char kSpoolSuffix[] = ".msg";
constexpr mode_t kFileMode = 0640;
// Calldesk writes replies of a few kilobytes; anything near this is not its file.
constexpr size_t kMaxReplyBytes = size_t{256} << 20;

// Removes blanks, tabs and line ends at both ends.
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
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Octal(mode_t mode) {
  char buf[8];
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
      if (n == 0) errno = EIO;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

// 64-bit FNV-1a: tells the replies a journal names from a later file on a reused inode.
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
  return fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// ---------------------------------------------------------------------------
// The message text as Calldesk's intake reads it.

// A text line for the intake: its first character after leading blanks is above
// the blank.
bool HasText(std::string_view line) {
  size_t i = line.find_first_not_of(' ');
  return i != std::string_view::npos && static_cast<unsigned char>(line[i]) > 32;
}

// The callsign list's own end-line test: "/EX" in the first three columns.
bool IsListEndLine(std::string_view line) { return Upper(TrimLeft(Left(line, 3))) == "/EX"; }

// A line the callsign list keeps: not an end or routing line, not blank, one digit.
bool IsListLine(std::string_view line) {
  if (IsListEndLine(line) || TrimLeft(Left(line, 2)) == "R:" || Trim(line).empty()) return false;
  return std::count_if(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; }) ==
         1;
}

// The list takes the body line and at most 23 more lines, then stops at the next
// line it would keep.
constexpr size_t kListLimit = 25;

// `text` is what follows the subject, its end line last. Returns the index of the
// line at which Calldesk's callsign list stops reading because it is full, or npos
// when it reads on to the end line. After that line Calldesk looks for the next
// message's header line. The body line is found as the intake finds it: the first
// line with text, or after routing lines the first that is not one.
size_t WhereTheListStops(const std::vector<std::string>& text) {
  size_t p = 0;
  std::string first;
  do {
    first = text[p++];
  } while (!HasText(first) && p < text.size());
  size_t body = p - 1;
  if (first.find('@') != std::string::npos) {
    body = std::string::npos;
    while (p < text.size()) {
      const std::string& line = text[p++];
      if (IsEndLine(line) || line.find("R:") == std::string::npos) {
        body = p - 1;
        break;
      }
    }
    if (body == std::string::npos) return std::string::npos;
  }
  size_t kept = text[body].empty() ? 0 : 1;
  for (size_t q = body; !IsListEndLine(text[q]);) {
    if (++q >= text.size()) return std::string::npos;
    if (!IsListLine(text[q])) continue;
    if (kept + 1 == kListLimit) return q;
    ++kept;
  }
  return std::string::npos;
}

std::vector<std::string> SplitLines(std::string_view file) {
  std::vector<std::string> lines;
  size_t pos = 0;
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

// ---------------------------------------------------------------------------
// The delivery journal: written before the replies go into the import file and
// removed after CALLQS.OUT is gone, so that a call killed in between is finished by
// the next one: the import file is cut back to its length before the append and the
// replies go out once more. The import file cannot have been taken in meanwhile,
// because mail.lck stays until the journal is gone.

struct DeliveryJournal {
  uint64_t import_dev = 0, import_ino = 0, import_length = 0;
  uint64_t replies_dev = 0, replies_ino = 0, replies_length = 0, replies_hash = 0;
};

std::string EncodeJournal(const DeliveryJournal& j) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "calldesk-fbb delivery 1 %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64
                " %" PRIu64 " %" PRIu64 " %016" PRIx64 "\n",
                j.import_dev, j.import_ino, j.import_length, j.replies_dev, j.replies_ino,
                j.replies_length, j.replies_hash);
  return buf;
}

std::optional<DeliveryJournal> DecodeJournal(const std::string& text) {
  DeliveryJournal j;
  if (std::sscanf(text.c_str(),
                  "calldesk-fbb delivery 1 %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64
                  " %" SCNu64 " %" SCNu64 " %" SCNx64,
                  &j.import_dev, &j.import_ino, &j.import_length, &j.replies_dev,
                  &j.replies_ino, &j.replies_length, &j.replies_hash) != 7)
    return std::nullopt;
  // Only a whole record as this code writes it counts: a torn one was never acted on.
  if (EncodeJournal(j) != text) return std::nullopt;
  return j;
}

// The journal of a killed call. Only one this process's user wrote counts: the
// directory's owner can plant files there, and the journal tells us what to cut off
// FBB's import file. Anything else at its name is removed.
std::optional<DeliveryJournal> ReadJournal(int dir_fd) {
  int fd = openat(dir_fd, kJournalName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) unlinkat(dir_fd, kJournalName, 0);
    return std::nullopt;
  }
  struct stat st {};
  std::string text;
  bool ours = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
              st.st_nlink == 1 && ReadFd(fd, text, 512);
  close(fd);
  std::optional<DeliveryJournal> journal = ours ? DecodeJournal(text) : std::nullopt;
  if (!journal) unlinkat(dir_fd, kJournalName, 0);
  return journal;
}

bool WriteJournal(int dir_fd, const std::string& dir, const DeliveryJournal& journal,
                  std::string& error) {
  // A leftover temporary name (or whatever was planted there) goes first; the
  // exclusive create then never writes through anything.
  unlinkat(dir_fd, kJournalTemp, 0);
  int fd = openat(dir_fd, kJournalTemp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
  if (fd < 0) {
    error = Errno("cannot create the delivery journal " + Join(dir, kJournalTemp));
    return false;
  }
  bool ok = WriteAll(fd, EncodeJournal(journal)) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || renameat(dir_fd, kJournalTemp, dir_fd, kJournalName) != 0) {
    error = Errno("cannot write the delivery journal " + Join(dir, kJournalName));
    unlinkat(dir_fd, kJournalTemp, 0);
    return false;
  }
  fsync(dir_fd);
  return true;
}

// ---------------------------------------------------------------------------
// FBB's mail.lck. FBB leaves its import file alone while the file exists; whoever
// makes it writes its pid into it. A lock whose process is gone, or that names no
// process and has not changed for the whole wait, was left behind and is taken over.

struct MailLockHolder {
  bool regular = false;
  pid_t pid = 0;  ///< 0: none readable
  bool gone = false;  ///< the pid names no process
  time_t mtime = 0;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Nothing when the lock vanished while we looked.
std::optional<MailLockHolder> InspectMailLock(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  MailLockHolder h;
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return h;  // a link or something unreadable: not ours to take over
  }
  struct stat st {};
  std::string text;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ReadFd(fd, text, 64)) {
    h.regular = true;
    h.mtime = st.st_mtime;
    h.dev = st.st_dev;
    h.ino = st.st_ino;
    std::string digits = Strip(text);
    if (!digits.empty() && digits.size() <= 9 &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      h.pid = static_cast<pid_t>(std::atol(digits.c_str()));
      h.gone = h.pid > 0 && kill(h.pid, 0) != 0 && errno == ESRCH;
    }
  }
  close(fd);
  return h;
}

// Removes a mail.lck whose process is gone, so that FBB takes its import file in
// again, even when we have nothing to deliver: a call killed just before releasing
// the lock leaves one.
void ClearLeftBehindMailLock(const std::string& lock) {
  std::optional<MailLockHolder> holder = InspectMailLock(lock);
  struct stat now {};
  if (holder && holder->regular && holder->gone && lstat(lock.c_str(), &now) == 0 &&
      now.st_dev == holder->dev && now.st_ino == holder->ino)
    unlink(lock.c_str());
}

bool TakeMailLock(const std::string& lock, int wait_seconds, std::string& error) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
  // The lock appears with our pid in it, never empty: it is written beside it first
  // and linked into place, so that a process killed in between leaves no lock that
  // only the wait could clear. The pid lets the next taker see when we are gone.
  const std::string mine = lock + "." + std::to_string(getpid());
  unlink(mine.c_str());
  int fd = open(mine.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    error = Errno("cannot create FBB's lock file " + mine);
    return false;
  }
  bool written = WriteAll(fd, std::to_string(getpid()) + "\n");
  written = close(fd) == 0 && written;
  if (!written) {
    error = Errno("cannot write FBB's lock file " + mine);
    unlink(mine.c_str());
    return false;
  }
  struct Unlinker {
    const std::string& path;
    ~Unlinker() { unlink(path.c_str()); }
  } remove_mine{mine};
  for (;;) {
    if (link(mine.c_str(), lock.c_str()) == 0) return true;
    if (errno != EEXIST) {
      error = Errno("cannot create FBB's lock file " + lock);
      return false;
    }
    std::optional<MailLockHolder> holder = InspectMailLock(lock);
    if (!holder) continue;
    bool left_behind =
        holder->regular && (holder->pid > 0 ? holder->gone
                                            : std::time(nullptr) - holder->mtime >= wait_seconds);
    if (left_behind) {
      // Remove it only if it is still the file we looked at.
      struct stat now {};
      if (lstat(lock.c_str(), &now) == 0 && now.st_dev == holder->dev &&
          now.st_ino == holder->ino && unlink(lock.c_str()) != 0 && errno != ENOENT) {
        error = Errno("cannot remove FBB's lock file " + lock + " that a finished process left");
        return false;
      }
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      std::string why = !holder->regular ? "it is not a regular file"
                        : holder->pid > 0
                            ? "process " + std::to_string(holder->pid) + " holds it and still runs"
                            : "it names no process and changed during the wait";
      error = "FBB's lock file " + lock + " has existed for " + std::to_string(wait_seconds) +
              " seconds (" + why + "; another program is writing the import file)";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// ---------------------------------------------------------------------------
// Delivery.

struct Replies {
  bool present = false;
  std::string content;
  uint64_t dev = 0, ino = 0;
};

// Reads CALLQS.OUT through the directory descriptor, never through a link, and only
// as the file the working account wrote: not a hard link to someone else's file.
bool ReadReplies(const ReplySource& source, Replies& replies, std::string& error) {
  const std::string path = Join(source.dir_name, kReplies);
  int fd = openat(source.dir_fd, kReplies, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    error = errno == ELOOP ? path + " is a symbolic link; nothing is delivered from it (remove it)"
                           : Errno("cannot read " + path);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = Errno("cannot read " + path);
  } else if (!S_ISREG(st.st_mode)) {
    error = path + " is not a regular file; nothing is delivered from it (remove it)";
  } else if (st.st_uid != source.owner) {
    error = path + " belongs to uid " + std::to_string(st.st_uid) +
            ", not to the account that works in " + source.dir_name + " (uid " +
            std::to_string(source.owner) + "); nothing is delivered from it";
  } else if (st.st_nlink != 1) {
    error = path + " has other names (hard links); nothing is delivered from it (remove it)";
  } else if (!ReadFd(fd, replies.content, kMaxReplyBytes)) {
    error = Errno("cannot read " + path);
  } else {
    replies.present = true;
    replies.dev = st.st_dev;
    replies.ino = st.st_ino;
    close(fd);
    return true;
  }
  close(fd);
  return false;
}

// Puts the import file back to its length before the killed append, when it is
// still that file: nothing can have taken it in meanwhile (mail.lck stayed).
bool CutBack(const std::string& import_file, const DeliveryJournal& journal,
             std::string& error) {
  int fd = open(import_file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;  // taken away by hand: nothing of ours is in it
    error = Errno("cannot open " + import_file);
    return false;
  }
  struct stat st {};
  bool ok = true;
  if (fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_dev) == journal.import_dev &&
      static_cast<uint64_t>(st.st_ino) == journal.import_ino &&
      static_cast<uint64_t>(st.st_size) >= journal.import_length) {
    ok = ftruncate(fd, static_cast<off_t>(journal.import_length)) == 0 && fsync(fd) == 0;
    if (!ok) error = Errno("cannot cut " + import_file + " back to its length before a killed delivery");
  }
  close(fd);
  return ok;
}

// The append itself, between its journal and the removal of CALLQS.OUT.
bool AppendJournaled(const ReplySource& source, const Replies& replies,
                     const std::string& import_file, const BridgeHooks& hooks,
                     std::string& error) {
  auto step = [&](DeliveryStep s) {
    if (hooks.after_step) hooks.after_step(s);
  };
  int fd = open(import_file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    error = Errno("cannot open " + import_file);
    if (fd >= 0) close(fd);
    return false;
  }
  std::string prefix;
  char last = 0;
  // A file that does not end with a line end would glue our first line to its last.
  if (st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') prefix = "\r\n";

  DeliveryJournal journal{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                          static_cast<uint64_t>(st.st_size), replies.dev, replies.ino,
                          replies.content.size(), Hash(replies.content)};
  if (!WriteJournal(source.dir_fd, source.dir_name, journal, error)) {
    close(fd);
    return false;
  }
  step(DeliveryStep::kJournalWritten);

  auto take_back = [&] {
    if (ftruncate(fd, st.st_size) != 0 || fsync(fd) != 0)
      error += " (and cannot cut it back to its old length)";
    unlinkat(source.dir_fd, kJournalName, 0);
    close(fd);
  };
  if (!WriteAll(fd, prefix) || !WriteAll(fd, replies.content) || fsync(fd) != 0) {
    error = Errno("cannot write " + import_file);
    take_back();
    return false;
  }
  step(DeliveryStep::kAppended);

  if (unlinkat(source.dir_fd, kReplies, 0) != 0) {
    error = Errno("cannot remove " + Join(source.dir_name, kReplies)) +
            " (the replies are taken back out of " + import_file + ")";
    take_back();
    return false;
  }
  fsync(source.dir_fd);
  close(fd);
  step(DeliveryStep::kRepliesRemoved);
  unlinkat(source.dir_fd, kJournalName, 0);
  step(DeliveryStep::kJournalRemoved);
  return true;
}

// ---------------------------------------------------------------------------
// The working account and the child that works in the directory.

struct WorkAccount {
  bool drop = false;  ///< the child becomes `uid`/`gid`
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
};

// Which account works in the directory: the caller when it is not root and the
// directory is its own; else `user`. When the caller cannot become `user`, it works
// there itself only if no other account can write the directory.
bool ChooseAccount(int dir_fd, const std::string& dir, const std::string& user,
                   WorkAccount& account, std::string& error) {
  struct stat st {};
  if (fstat(dir_fd, &st) != 0) {
    error = Errno("cannot look at " + dir);
    return false;
  }
  uid_t me = geteuid();
  account.uid = me;
  account.gid = getegid();
  account.name = "uid " + std::to_string(me);
  if (me != 0 && st.st_uid == me) return true;

  std::vector<char> buf(16384);
  passwd pw {};
  passwd* found = nullptr;
  if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0) found = nullptr;
  if (found && found->pw_uid != 0 && me == 0) {
    account.drop = true;
    account.uid = found->pw_uid;
    account.gid = found->pw_gid;
    account.name = user;
    return true;
  }
  std::string why = !found               ? "there is no account \"" + user + "\" to work there as"
                    : found->pw_uid == 0 ? "the account \"" + user + "\" is root"
                                         : "calldesk-fbb runs as uid " + std::to_string(me) +
                                               ", not as root, and cannot become \"" + user +
                                               "\"";
  if (st.st_uid != me || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error = "refusing to work in " + dir + ": another account can write it (owner uid " +
            std::to_string(st.st_uid) + ", mode " + Octal(st.st_mode) + "), and " + why +
            " (set user = in calldesk-fbb.conf, or --user)";
    return false;
  }
  return true;
}

bool DropPrivileges(const WorkAccount& account, std::string& error) {
  if (initgroups(account.name.c_str(), account.gid) != 0 || setgid(account.gid) != 0 ||
      setuid(account.uid) != 0) {
    error = Errno("cannot become " + account.name);
    return false;
  }
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  if (getresuid(&ru, &eu, &su) != 0 || getresgid(&rg, &eg, &sg) != 0 || ru != account.uid ||
      eu != account.uid || su != account.uid || rg != account.gid || eg != account.gid ||
      sg != account.gid) {
    error = "cannot become " + account.name + ": the ids did not all change";
    return false;
  }
  if (setuid(0) == 0 || seteuid(0) == 0) {
    error = "cannot become " + account.name + " for good: root could be taken back";
    return false;
  }
  return true;
}

// Frames between the child and the caller: a type byte, a 32-bit length, the text.
// Child to caller: 'E' a failure line, 'S' the message is spooled, 'L' the working
// directory is locked, 'R' the Calldesk runs are over. Caller to child: one byte
// after 'L' and after 'R', once the caller has delivered.
constexpr uint32_t kMaxFrameText = 65536;

bool SendFrame(int fd, char type, std::string_view text = {}) {
  text = text.substr(0, kMaxFrameText);
  std::string frame(1, type);
  uint32_t n = static_cast<uint32_t>(text.size());
  frame.append(reinterpret_cast<const char*>(&n), sizeof n);
  frame.append(text);
  size_t off = 0;
  while (off < frame.size()) {
    ssize_t k = send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    off += static_cast<size_t>(k);
  }
  return true;
}

bool ReadExactly(int fd, char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t k = read(fd, out + got, n - got);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

bool ReadFrame(int fd, char& type, std::string& text) {
  uint32_t n = 0;
  if (!ReadExactly(fd, &type, 1) || !ReadExactly(fd, reinterpret_cast<char*>(&n), sizeof n) ||
      n > kMaxFrameText)
    return false;
  text.assign(n, '\0');
  return ReadExactly(fd, text.data(), n);
}

bool AwaitCaller(int fd) {
  char c = 0;
  return ReadExactly(fd, &c, 1);
}

// Writes the message into the spool under a fresh name, synced, then gives it its
// .msg name, so that a spooled message is always whole.
bool WriteSpool(int dir_fd, const std::string& dir, std::string_view text, const std::string& key,
                std::string& error) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%020lld",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
  // The offer's key in the name: an offer that is already spooled is not taken again.
  std::string base = std::string(kSpoolPrefix) + stamp + "-" + std::to_string(getpid()) + "-" + key;
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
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

// ---------------------------------------------------------------------------
// Offers already taken. A call killed after it spooled FBB's file but before it
// deleted it leaves the file for FBB to offer again: the offer's key (its content
// and the identity of FBB's file) is known then, in a spool's name while the spool
// waits and in this ledger once the spool has gone into CALLQS.IN.

constexpr char kLedgerName[] = "calldesk-fbb.taken";
constexpr size_t kLedgerKeys = 64;

// The key of one offer of FBB's file: its content and which file it was, when.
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
  if (spool.size() < sizeof kSpoolSuffix + 17 || spool[end - 17] != '-') return {};
  return spool.substr(end - 16, 16);
}

// Spooled messages of the working directory, oldest first.
std::vector<std::string> SpoolFiles(int dir_fd) {
  std::vector<std::string> names;
  int fd = dup(dir_fd);
  DIR* d = fd < 0 ? nullptr : fdopendir(fd);
  if (!d) {
    if (fd >= 0) close(fd);
    return names;
  }
  rewinddir(d);
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    struct stat st {};
    if (name.rfind(kSpoolPrefix, 0) == 0 && name.size() > sizeof kSpoolSuffix &&
        name.compare(name.size() - (sizeof kSpoolSuffix - 1), std::string::npos,
                     kSpoolSuffix) == 0 &&
        fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Makes the spooled message the incoming file, by a rename: the message is in
// CALLQS.IN or in the spool, never in both.
bool MoveIn(int dir_fd, const std::string& dir, const std::string& spool, std::string& error) {
  int rc = renameat2(dir_fd, spool.c_str(), dir_fd, kIncoming, RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without RENAME_NOREPLACE: we hold the directory's lock.
    rc = ExistsIn(dir_fd, kIncoming) ? 0 : renameat(dir_fd, spool.c_str(), dir_fd, kIncoming);
  }
  if (rc != 0 && errno != EEXIST) {
    error = Errno("cannot move " + Join(dir, spool) + " to " + Join(dir, kIncoming));
    return false;
  }
  fsync(dir_fd);
  return true;
}

// Takes an exclusive flock on the lock file, waiting up to `seconds`. The fd or -1.
int LockWorkDir(int dir_fd, const std::string& dir, int seconds, std::string& error) {
  const std::string path = Join(dir, kLockName);
  int fd = openat(dir_fd, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  kFileMode);
  if (fd < 0) {
    error = Errno("cannot open the lock file " + path);
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "the lock file " + path + " is not a regular file";
    close(fd);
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

// Answers CALLQS.IN, then each spooled message in turn, one Calldesk run each, until
// one is not consumed. Reports through `report`.
void AnswerWaiting(int dir_fd, const std::string& dir, const BridgeConfig& config,
                   const CalldeskRunner& run_calldesk,
                   const std::function<void(const std::string&)>& report) {
  const std::string incoming = Join(dir, kIncoming);
  for (;;) {
    if (!ExistsIn(dir_fd, kIncoming)) {
      std::vector<std::string> spool = SpoolFiles(dir_fd);
      if (spool.empty()) return;
      std::string error;
      const std::string key = SpoolKey(spool.front());
      if (!key.empty() && !RememberOffer(dir_fd, dir, key, error)) {
        report(error + "; spooled messages wait in " + dir + " for the next run");
        return;
      }
      if (!MoveIn(dir_fd, dir, spool.front(), error)) {
        report(error + "; spooled messages wait in " + dir + " for the next run");
        return;
      }
    }
    int status = kExitOk;
    try {
      status = run_calldesk(config.samapi);
    } catch (const std::exception& e) {
      report(std::string("the Calldesk run failed: ") + e.what());
    } catch (...) {
      report("the Calldesk run failed");
    }
    if (status == kExitServiceLost) {
      report("the database service stopped answering during the run; the messages it did not "
             "answer wait in " + incoming + " for the next call (see the lines above)");
      return;
    }
    if (status == kExitBusy) {
      report("another Calldesk run kept " + incoming + " past the wait; its messages wait for "
             "the next call");
      return;
    }
    if (status != kExitOk) report("the Calldesk run ended with status " + std::to_string(status));
    if (ExistsIn(dir_fd, kIncoming)) {
      report(incoming + " was not consumed (see the lines above; is CALLDESK.CFG in " + dir +
             "?); it is answered with the next message");
      return;
    }
  }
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

struct WorkOrder {
  int channel = -1;
  int dir_fd = -1;
  const WorkAccount* account = nullptr;
  const BridgeConfig* config = nullptr;
  const std::optional<std::string>* exchange = nullptr;
  const std::string* offer_key = nullptr;
  const std::string* left_in_place = nullptr;  ///< the note for a failure before spooling
  const CalldeskRunner* run_calldesk = nullptr;
};

// The child: everything that is done inside the working directory.
[[noreturn]] void Work(const WorkOrder& order) {
  const std::string& dir = order.config->work_dir;
  auto report = [&](const std::string& text) { SendFrame(order.channel, 'E', text); };
  const std::string as =
      order.account->drop ? " (calldesk-fbb works there as " + order.account->name + ")" : "";
  std::string error;
  if (order.account->drop && !DropPrivileges(*order.account, error)) {
    report(error + *order.left_in_place);
    _exit(1);
  }
  if (fchdir(order.dir_fd) != 0) {
    report(Errno("cannot enter " + dir) + as + *order.left_in_place);
    _exit(1);
  }
  if (*order.exchange) {
    if (!AlreadyTaken(order.dir_fd, *order.offer_key) &&
        !WriteSpool(order.dir_fd, dir, **order.exchange, *order.offer_key, error)) {
      report(error + as + *order.left_in_place);
      _exit(1);
    }
    SendFrame(order.channel, 'S');
  }
  int lock_fd = LockWorkDir(order.dir_fd, dir, order.config->lock_wait_seconds, error);
  if (lock_fd < 0) {
    report(error + as + "; the message waits in " + dir + " for the next run");
    _exit(1);
  }
  // The caller first finishes a delivery that a killed call left.
  if (!SendFrame(order.channel, 'L') || !AwaitCaller(order.channel)) _exit(1);
  AnswerWaiting(order.dir_fd, dir, *order.config, *order.run_calldesk, report);
  // The lock stays ours until the caller has delivered the replies.
  if (SendFrame(order.channel, 'R')) AwaitCaller(order.channel);
  _exit(0);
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
    std::string line = Strip(raw.substr(0, hash));
    if (line.empty()) continue;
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
      error = what + " belongs to uid " + std::to_string(st.st_uid) +
              "; it must belong to root" + (me != 0 ? " or uid " + std::to_string(me) : "") +
              ", refused";
      return true;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      error = what + " can be written by group or others (mode " + Octal(st.st_mode) +
              "), refused";
      return true;
    }
    return false;
  };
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
  close(fd);
  if (!ok) return false;
  std::string line_error;
  if (!ParseBridgeConfig(text, config, line_error)) error = path + ": " + line_error;
  return true;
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
    if (key == "import") return Strip(line.substr(eq + 1));
  }
  return {};
}

std::optional<std::string> ToIncomingExchange(std::string_view fbb_file, std::string_view bid,
                                              std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<std::string> {
    if (error) *error = why;
    return std::nullopt;
  };
  std::vector<std::string> lines = SplitLines(fbb_file);
  size_t i = 0;
  while (i < lines.size() && Strip(lines[i]).empty()) ++i;
  if (i == lines.size()) return fail("holds no message");

  // FBB drops the bulletin id: give one back when the sender ends the line, so that
  // a blank follows the sender as the header test wants.
  std::string header = lines[i++];
  size_t lt = header.find('<');
  std::string sender = lt == std::string::npos ? "" : Strip(header.substr(lt + 1));
  if (!sender.empty() && sender.find(' ') == std::string::npos) {
    header.erase(header.find_last_not_of(" \t") + 1);
    header += " " + std::string(bid);
  }
  std::optional<std::string> read_sender = HeaderSender(header);
  if (sender.empty() || !read_sender || read_sender->empty())
    return fail("does not begin with a message header naming its sender (\"SP CALLQS < CALL\")");
  std::string subject = i < lines.size() ? lines[i++] : "";

  // The text runs to the last line that holds anything; an end line there is the
  // message's end, written back as "/EX" in the first column, which every end-line
  // test of Calldesk reads.
  size_t last = lines.size();
  while (last > i && Strip(lines[last - 1]).empty()) --last;
  if (last > i && IsEndLine(lines[last - 1])) --last;
  std::vector<std::string> text(lines.begin() + static_cast<std::ptrdiff_t>(i),
                                lines.begin() + static_cast<std::ptrdiff_t>(last));
  // Any other end line would end the message early, and whatever followed would
  // be read as further messages, with senders of the user's choosing. A leading
  // no-break space keeps it text: the end-line tests skip only blanks, the reply
  // shows no text line, and the callsign scan finds the same words.
  for (std::string& line : text)
    if (IsEndLine(line)) line.insert(0, 1, '\xA0');
  text.push_back("/EX");
  // Where a full callsign list stops, Calldesk goes on looking for a header line,
  // and almost any line reads as one. Nothing reads the text after that point.
  size_t stop = WhereTheListStops(text);
  if (stop != std::string::npos && stop + 1 < text.size() - 1)
    text.erase(text.begin() + static_cast<std::ptrdiff_t>(stop + 1), text.end() - 1);

  std::string out = header + "\r\n" + subject + "\r\n";
  for (const std::string& line : text) out += line + "\r\n";
  return out;
}

bool DeliverReplies(const ReplySource& source, const std::string& import_file,
                    int lock_wait_seconds, std::string& error, const BridgeHooks& hooks) {
  const std::string kept =
      "; the replies wait in " + Join(source.dir_name, kReplies) + " for the next run";
  // FBB leaves its import file alone while mail.lck exists beside it.
  const std::string lock = Join(DirName(import_file), "mail.lck");
  std::optional<DeliveryJournal> journal = ReadJournal(source.dir_fd);
  Replies replies;
  if (!ReadReplies(source, replies, error)) return false;
  if (!journal && replies.content.empty()) {
    if (replies.present) unlinkat(source.dir_fd, kReplies, 0);
    ClearLeftBehindMailLock(lock);
    return true;
  }
  if (!TakeMailLock(lock, lock_wait_seconds, error)) {
    error += kept;
    return false;
  }
  if (hooks.after_step) hooks.after_step(DeliveryStep::kLockTaken);
  bool ok = true;
  if (journal) {
    bool same_replies = replies.present && replies.dev == journal->replies_dev &&
                        replies.ino == journal->replies_ino &&
                        replies.content.size() >= journal->replies_length &&
                        Hash(std::string_view(replies.content).substr(
                            0, journal->replies_length)) == journal->replies_hash;
    if (same_replies) {
      // Killed during the delivery of these replies: whatever of them reached the
      // import file comes out again, and they go in whole below.
      ok = CutBack(import_file, *journal, error);
      if (!ok) error += kept;
    } else {
      // Their CALLQS.OUT was removed, which happens only after the append.
      unlinkat(source.dir_fd, kJournalName, 0);
    }
  }
  if (ok && replies.present) {
    if (replies.content.empty()) {
      unlinkat(source.dir_fd, kJournalName, 0);
      unlinkat(source.dir_fd, kReplies, 0);
    } else if (!AppendJournaled(source, replies, import_file, hooks, error)) {
      error += kept;
      ok = false;
    }
  }
  unlink(lock.c_str());
  return ok;
}

bool RunBridge(const std::string& fbb_file, const BridgeConfig& config,
               const CalldeskRunner& run_calldesk, std::string& err, const BridgeHooks& hooks) {
  bool all_ok = true;
  auto report = [&](const std::string& text) {
    err += "calldesk-fbb: " + text + "\n";
    all_ok = false;
  };
  const std::string& dir = config.work_dir;

  // 1. FBB's message, read with the caller's rights, as one exchange message.
  std::optional<std::string> exchange;
  std::string offer_key;
  if (!fbb_file.empty()) {
    std::string text, error;
    if (!ReadWhole(fbb_file, text, error)) {
      report(error);
    } else if (!(exchange = ToIncomingExchange(text, "$FBB", &error))) {
      report(fbb_file + " " + error + "; it is left in place");
    } else {
      offer_key = OfferKey(fbb_file, text);
    }
  }
  const std::string left_in_place =
      exchange ? "; FBB's file " + fbb_file + " is left in place" : "";

  // 2. The working directory, and the account that works in it.
  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    report(Errno("cannot open " + dir) + left_in_place);
    return false;
  }
  WorkAccount account;
  std::string error;
  if (!ChooseAccount(dir_fd, dir, config.user, account, error)) {
    report(error + left_in_place);
    close(dir_fd);
    return false;
  }

  // 3. The child does the work inside the directory; this process deletes FBB's file
  // once the child has spooled the message, and delivers the replies.
  int channel[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
    report(Errno("cannot start the work in " + dir) + left_in_place);
    close(dir_fd);
    return false;
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    report(Errno("cannot start the work in " + dir) + left_in_place);
    close(channel[0]);
    close(channel[1]);
    close(dir_fd);
    return false;
  }
  if (pid == 0) {
    close(channel[0]);
    Work(WorkOrder{channel[1], dir_fd, &account, &config, &exchange, &offer_key, &left_in_place,
                   &run_calldesk});
  }
  close(channel[1]);

  const ReplySource source{dir_fd, dir, account.uid};
  const std::string replies = Join(dir, kReplies);
  auto deliver = [&] {
    if (config.import_file.empty()) {
      if (ExistsIn(dir_fd, kReplies)) report("no import file configured; replies wait in " + replies);
    } else if (!DeliverReplies(source, config.import_file, config.lock_wait_seconds, error,
                               hooks)) {
      report(error);
    }
  };
  bool spooled = false;
  char type = 0;
  std::string text;
  while (ReadFrame(channel[0], type, text)) {
    if (type == 'E') {
      report(text);
    } else if (type == 'S' && !spooled) {
      spooled = true;
      if (unlink(fbb_file.c_str()) != 0)
        report(Errno("cannot delete FBB's file " + fbb_file) +
               " (the message is taken; offered again unchanged, it is not answered twice)");
    } else if (type == 'L') {
      if (ExistsIn(dir_fd, kJournalName)) deliver();
      if (!SendFrame(channel[0], 'G')) break;
    } else if (type == 'R') {
      deliver();
      SendFrame(channel[0], 'D');
    }
  }
  close(channel[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status))
    report("the work in " + dir + " was ended by signal " + std::to_string(WTERMSIG(status)) +
           (spooled ? "" : left_in_place));
  close(dir_fd);
  return all_ok;
}

}  // namespace calldesk::fbb
