/*
 * Turns a delivery's numbers into one line of text and back, and keeps that line as a file in the
 * directory behind `dir_fd`. Writing encodes the record, syncs it under a temporary name and
 * renames it into place; reading checks the open file before decoding it. Paths built from `dir`
 * appear only in error texts.
 */
#include "fbb/delivery_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "fbb/bridge_io.h"

namespace calldesk::fbb {
namespace {

constexpr char kJournalTemp[] = "calldesk-fbb.jnl.tmp";

}  // namespace

std::string EncodeDeliveryJournal(const DeliveryJournal& j) {
  // The longest record fits: 24 characters of prefix, six numbers of up to 20 digits, six blanks,
  // 16 hex digits and the newline make 167.
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "calldesk-fbb delivery 1 %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64
                " %" PRIu64 " %016" PRIx64 "\n",
                j.import_dev, j.import_ino, j.import_length, j.replies_dev, j.replies_ino,
                j.replies_length, j.replies_hash);
  return buf;
}

std::optional<DeliveryJournal> DecodeDeliveryJournal(const std::string& text) {
  DeliveryJournal j;
  // Seven matches don't prove a whole record: a hash torn to "00ab" still parses, but encodes
  // again as sixteen digits and a newline, so the comparison below refuses it.
  if (std::sscanf(text.c_str(),
                  "calldesk-fbb delivery 1 %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64
                  " %" SCNu64 " %" SCNx64,
                  &j.import_dev, &j.import_ino, &j.import_length, &j.replies_dev, &j.replies_ino,
                  &j.replies_length, &j.replies_hash) != 7)
    return std::nullopt;
  // Only a whole record as this code writes it counts: a torn one was never acted on.
  if (EncodeDeliveryJournal(j) != text) return std::nullopt;
  return j;
}

std::optional<DeliveryJournal> ReadDeliveryJournal(int dir_fd) {
  // O_NONBLOCK keeps a FIFO at this name from stalling the open.
  int fd = openat(dir_fd, kDeliveryJournalName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) unlinkat(dir_fd, kDeliveryJournalName, 0);
    return std::nullopt;
  }
  struct stat st {};
  std::string text;
  // Checked on the descriptor, so the answers hold for the very file that is read, even if its
  // name changes hands.
  bool ours = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
              st.st_nlink == 1 && ReadFd(fd, text, 512);
  close(fd);
  std::optional<DeliveryJournal> journal = ours ? DecodeDeliveryJournal(text) : std::nullopt;
  if (!journal) unlinkat(dir_fd, kDeliveryJournalName, 0);
  return journal;
}

bool WriteDeliveryJournal(int dir_fd, const std::string& dir, const DeliveryJournal& journal,
                          std::string& error) {
  // A leftover temporary name (or whatever was planted there) goes first; the
  // exclusive create then never writes through anything.
  unlinkat(dir_fd, kJournalTemp, 0);
  int fd = openat(dir_fd, kJournalTemp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = Errno("cannot create the delivery journal " + Join(dir, kJournalTemp));
    return false;
  }
  bool ok = WriteAll(fd, EncodeDeliveryJournal(journal)) && fsync(fd) == 0;
  // close stands first so that it runs even after a failed write.
  ok = close(fd) == 0 && ok;
  if (!ok || renameat(dir_fd, kJournalTemp, dir_fd, kDeliveryJournalName) != 0) {
    error = Errno("cannot write the delivery journal " + Join(dir, kDeliveryJournalName));
    unlinkat(dir_fd, kJournalTemp, 0);
    return false;
  }
  // Makes the rename itself durable, not just the file's bytes.
  fsync(dir_fd);
  return true;
}

}  // namespace calldesk::fbb
