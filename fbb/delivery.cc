#include "fbb/delivery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/journal.h"
#include "fbb/bridge_io.h"
#include "fbb/delivery_journal.h"
#include "fbb/mail_lock.h"

namespace calldesk::fbb {
namespace {

struct Replies {
  bool present = false;
  std::string content;
  uint64_t dev = 0, ino = 0;
};

// Calldesk's own second name for CALLQS.OUT, which a run keeps from its first record
// until it ends, and a killed run until the next one has recovered: the same file at
// CALLQS.RPL in the same directory, looked up without following a link.
bool IsRunsSecondName(int dir_fd, const struct stat& replies) {
  if (replies.st_nlink != 2) return false;
  const std::string link = ReplyLinkName(kIncoming);
  struct stat st {};
  return fstatat(dir_fd, link.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         st.st_dev == replies.st_dev && st.st_ino == replies.st_ino;
}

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
  } else if (st.st_nlink != 1 && !IsRunsSecondName(source.dir_fd, st)) {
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
bool CutBack(const std::string& import_file, const DeliveryJournal& journal, std::string& error) {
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
    if (!ok)
      error = Errno("cannot cut " + import_file + " back to its length before a killed delivery");
  }
  close(fd);
  return ok;
}

// The append itself, between its journal and the removal of CALLQS.OUT.
bool AppendJournaled(const ReplySource& source, const Replies& replies,
                     const std::string& import_file, const BridgeHooks& hooks, std::string& error) {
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

  DeliveryJournal journal{static_cast<uint64_t>(st.st_dev),
                          static_cast<uint64_t>(st.st_ino),
                          static_cast<uint64_t>(st.st_size),
                          replies.dev,
                          replies.ino,
                          replies.content.size(),
                          Hash(replies.content)};
  if (!WriteDeliveryJournal(source.dir_fd, source.dir_name, journal, error)) {
    close(fd);
    return false;
  }
  step(DeliveryStep::kJournalWritten);

  auto take_back = [&] {
    if (ftruncate(fd, st.st_size) != 0 || fsync(fd) != 0)
      error += " (and cannot cut it back to its old length)";
    unlinkat(source.dir_fd, kDeliveryJournalName, 0);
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
  unlinkat(source.dir_fd, kDeliveryJournalName, 0);
  step(DeliveryStep::kJournalRemoved);
  return true;
}

}  // namespace

bool DeliverReplies(const ReplySource& source, const std::string& import_file,
                    int lock_wait_seconds, std::string& error, const BridgeHooks& hooks) {
  const std::string kept =
      "; the replies wait in " + Join(source.dir_name, kReplies) + " for the next run";
  // FBB leaves its import file alone while mail.lck exists beside it.
  const std::string lock = Join(DirName(import_file), "mail.lck");
  // A first look: is there anything to take mail.lck for?
  std::optional<DeliveryJournal> journal = ReadDeliveryJournal(source.dir_fd);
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
  // While we waited for mail.lck its holder may have been another delivery of these
  // very replies: acting on the first look would cut its append back out of the
  // import file. Only what stands now, under the lock, counts.
  journal = ReadDeliveryJournal(source.dir_fd);
  replies = Replies();
  bool ok = ReadReplies(source, replies, error);
  if (ok && journal) {
    bool same_replies =
        replies.present && replies.dev == journal->replies_dev &&
        replies.ino == journal->replies_ino && replies.content.size() >= journal->replies_length &&
        Hash(std::string_view(replies.content).substr(0, journal->replies_length)) ==
            journal->replies_hash;
    if (same_replies) {
      // Killed during the delivery of these replies: whatever of them reached the
      // import file comes out again, and they go in whole below.
      ok = CutBack(import_file, *journal, error);
      if (!ok) error += kept;
    } else {
      // Their CALLQS.OUT was removed, which happens only after the append.
      unlinkat(source.dir_fd, kDeliveryJournalName, 0);
    }
  }
  if (ok && replies.present) {
    if (replies.content.empty()) {
      unlinkat(source.dir_fd, kDeliveryJournalName, 0);
      unlinkat(source.dir_fd, kReplies, 0);
    } else if (!AppendJournaled(source, replies, import_file, hooks, error)) {
      error += kept;
      ok = false;
    }
  }
  unlink(lock.c_str());
  return ok;
}

}  // namespace calldesk::fbb
