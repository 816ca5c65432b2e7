#include "platform/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "tests/test_support.h"

namespace calldesk {
namespace {

// Points standard output at `fd` for the life of the object.
class StdoutTo {
 public:
  explicit StdoutTo(int fd) : saved_(dup(STDOUT_FILENO)) {
    fflush(stdout);
    dup2(fd, STDOUT_FILENO);
  }
  ~StdoutTo() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

void Exercise(Console& c) {
  c.StatusLine("SRV>:status");
  c.Line("ordinary");
  c.Line("");
  c.Beep();
  c.PlaceCursor({5, 25});
}

TEST(ConsoleTest, PlainLinesWhenNotATerminal) {
  calldesk::testing::ScopedTempDir dir;
  int fd = open(dir.File("out").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  {
    StdoutTo redirect(fd);
    auto console = NewStdoutConsole();
    CursorPosition pos = console->Cursor();
    EXPECT_EQ(pos.row, 1);
    EXPECT_EQ(pos.column, 1);
    Exercise(*console);
  }
  close(fd);
  EXPECT_EQ(dir.Read("out"), "SRV>:status\nordinary\n\n\a");
}

TEST(ConsoleTest, AnsiSequencesOnATerminal) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  {
    StdoutTo redirect(slave);
    auto console = NewStdoutConsole();
    Exercise(*console);
  }
  close(slave);
  std::string got;
  char buf[256];
  fcntl(master, F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(master);
  // The terminal turns LF into CR LF. Without a position report (the cursor was never
  // read) the cursor goes back to where it was saved.
  EXPECT_EQ(got,
            "\x1b[24;1HSRV>:status"
            "ordinary\r\n\r\n\a\x1b"
            "8");
}

}  // namespace
}  // namespace calldesk
