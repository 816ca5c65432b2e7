#include "platform/console.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace calldesk {
namespace {

constexpr int kStatusRow = 24;

// Writes everything, retrying on interruption; output errors are dropped, as a
// console cannot report them anywhere.
void WriteOut(std::string_view text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(STDOUT_FILENO, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// A terminal: the status row is addressed with ANSI sequences and the cursor is read
// back from the terminal itself.
class TerminalConsole : public Console {
 public:
  void StatusLine(std::string_view text) override {
    WriteOut("\x1b[" + std::to_string(kStatusRow) + ";1H" + std::string(text));
  }
  void Line(std::string_view text) override { WriteOut(std::string(text) + "\n"); }
  void Beep() override { WriteOut("\a"); }

  CursorPosition Cursor() override {
    WriteOut(
        "\x1b"
        "7");  // saved too, for terminals that do not report the position
    CursorPosition pos;
    known_ = QueryPosition(&pos);
    return pos;
  }

  void PlaceCursor(CursorPosition pos) override {
    if (known_) {
      WriteOut("\x1b[" + std::to_string(pos.row) + ";" + std::to_string(pos.column) + "H");
    } else {
      WriteOut(
          "\x1b"
          "8");
    }
  }

 private:
  // Asks the terminal for the cursor position (ESC [6n, answered ESC [row;colR). Gives
  // up after a short wait so that a terminal without the report cannot stall a run.
  static bool QueryPosition(CursorPosition* pos) {
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    termios saved;
    if (tcgetattr(fd, &saved) != 0) {
      close(fd);
      return false;
    }
    termios raw = saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &raw);
    bool ok = false;
    if (write(fd, "\x1b[6n", 4) == 4) {
      std::string reply;
      pollfd p{fd, POLLIN, 0};
      while (reply.size() < 32 && poll(&p, 1, 200) > 0) {
        char c;
        if (read(fd, &c, 1) != 1) break;
        reply.push_back(c);
        if (c == 'R') break;
      }
      int row = 0, col = 0;
      size_t esc = reply.find("\x1b[");
      if (esc != std::string::npos &&
          std::sscanf(reply.c_str() + esc + 2, "%d;%dR", &row, &col) == 2 && row > 0 && col > 0) {
        pos->row = row;
        pos->column = col;
        ok = true;
      }
    }
    tcsetattr(fd, TCSANOW, &saved);
    close(fd);
    return ok;
  }

  bool known_ = false;
};

// Not a terminal (a pipe, a BBS log file): every line stands on its own, ended by LF,
// with no cursor sequences, so the log stays readable. The beep is still BEL.
class PlainConsole : public Console {
 public:
  void StatusLine(std::string_view text) override { WriteOut(std::string(text) + "\n"); }
  void Line(std::string_view text) override { WriteOut(std::string(text) + "\n"); }
  void Beep() override { WriteOut("\a"); }
  CursorPosition Cursor() override { return {}; }
  void PlaceCursor(CursorPosition) override {}
};

}  // namespace

std::unique_ptr<Console> NewStdoutConsole() {
  if (isatty(STDOUT_FILENO)) return std::make_unique<TerminalConsole>();
  return std::make_unique<PlainConsole>();
}

}  // namespace calldesk
