/*
 * Moves length-prefixed frames over a socket with loops that carry on after partial transfers and
 * interrupted calls; AwaitFrame goes through ReadFrame, which takes header and text through
 * ReadExactly.
 */
#include "fbb/frames.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace calldesk::fbb {
namespace {

bool ReadExactly(int fd, char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t k = read(fd, out + got, n - got);
    if (k < 0 && errno == EINTR) continue;
    // Zero is the end of the stream, so bytes already read do not save a frame cut short.
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

}  // namespace

bool SendFrame(int fd, char type, std::string_view text) {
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

bool ReadFrame(int fd, char& type, std::string& text) {
  char header[kFrameHeader];
  if (!ReadExactly(fd, header, sizeof header)) return false;
  uint32_t n = 0;
  std::memcpy(&n, header + 1, sizeof n);
  // Checked before the text is sized, or a bad length could ask for nearly 4 GiB.
  if (n > kMaxFrameText) return false;
  type = header[0];
  text.assign(n, '\0');
  return ReadExactly(fd, text.data(), n);
}

bool AwaitFrame(int fd, char type) {
  char got = 0;
  std::string text;
  return ReadFrame(fd, got, text) && got == type;
}

}  // namespace calldesk::fbb
