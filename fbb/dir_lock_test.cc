/*
 * Tests LockInDir on real files in a temporary directory: exclusion, separate names, waiting,
 * release by a killed process, and refusal of links and FIFOs. The fixture opens the directory
 * once, and its Lock helper clears the shared error text before each attempt.
 */
#include "fbb/dir_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/test_support.h"

namespace calldesk::fbb {
namespace {

using calldesk::testing::ScopedTempDir;
namespace fs = std::filesystem;

class DirLockTest : public ::testing::Test {
 protected:
  DirLockTest() : dir_fd_(open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY)) {}
  ~DirLockTest() override { close(dir_fd_); }
  DirLock Lock(const char* name, int seconds) {
    error_.clear();
    return LockInDir(dir_fd_, dir_.path(), name, seconds, error_);
  }
  // Declared before `dir_fd_`, because members are initialised in this order and the descriptor is
  // opened from this path.
  ScopedTempDir dir_;
  int dir_fd_;
  std::string error_;
};

TEST_F(DirLockTest, OneHolderAtATime) {
  DirLock first = Lock(kWorkLockName, 0);
  ASSERT_TRUE(first.held()) << error_;
  struct stat st {};
  ASSERT_EQ(stat(dir_.File(kWorkLockName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // An flock belongs to the open file description, so a second open conflicts even within one
  // process.
  DirLock second = Lock(kWorkLockName, 0);
  EXPECT_FALSE(second.held());
  EXPECT_EQ(error_,
            "another calldesk-fbb run has held " + dir_.File(kWorkLockName) + " for 0 seconds");
  first = DirLock();
  EXPECT_TRUE(Lock(kWorkLockName, 0).held()) << error_;
}

TEST_F(DirLockTest, TheWorkingDirectorysAndTheSpoolsLocksAreApart) {
  DirLock work = Lock(kWorkLockName, 0);
  ASSERT_TRUE(work.held()) << error_;
  DirLock spool = Lock(kSpoolLockName, 0);
  EXPECT_TRUE(spool.held()) << error_;
}

TEST_F(DirLockTest, AWaiterGetsTheLockWhenItsHolderLetsGo) {
  DirLock held = Lock(kSpoolLockName, 0);
  ASSERT_TRUE(held.held());
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held = DirLock();
  });
  // The limit of 30 seconds leaves ample room for the release after about 100 ms; the waiter gets
  // the lock on a later try.
  DirLock waiter = Lock(kSpoolLockName, 30);
  releaser.join();
  EXPECT_TRUE(waiter.held()) << error_;
}

// The child reports through the pipe once it has tried for the lock, so the parent never competes
// with it for the first take.
TEST_F(DirLockTest, AKilledHolderLetsGo) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    std::string error;
    DirLock lock = LockInDir(dir_fd_, dir_.path(), kWorkLockName, 0, error);
    char c = lock.held() ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  // With the parent's write end closed, a child that dies early gives end of file here instead of
  // a read that hangs.
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_EQ(c, 'y');
  EXPECT_FALSE(Lock(kWorkLockName, 0).held());
  kill(pid, SIGKILL);
  // Reaping the child first makes sure its descriptors are closed, and the lock with them, before
  // the last try.
  waitpid(pid, nullptr, 0);
  EXPECT_TRUE(Lock(kWorkLockName, 0).held()) << error_;
}

TEST_F(DirLockTest, NeverGoesThroughALinkOrTakesAnotherKindOfFile) {
  dir_.Write("outside", "keep\n");
  fs::create_symlink(dir_.File("outside"), dir_.File(kWorkLockName));
  // This link dangles: a create that followed it would make "nowhere", which the check below rules
  // out.
  fs::create_symlink(dir_.File("nowhere"), dir_.File(kSpoolLockName));
  EXPECT_FALSE(Lock(kWorkLockName, 0).held());
  EXPECT_NE(error_.find("cannot open the lock file"), std::string::npos) << error_;
  EXPECT_FALSE(Lock(kSpoolLockName, 0).held());
  EXPECT_EQ(dir_.Read("outside"), "keep\n");
  EXPECT_FALSE(fs::exists(dir_.File("nowhere")));

  // A FIFO gets past the open, so this case reaches the file type check that the links never get
  // to.
  ASSERT_EQ(mkfifo(dir_.File("calldesk-fbb.fifo").c_str(), 0600), 0);
  EXPECT_FALSE(Lock("calldesk-fbb.fifo", 0).held());
  EXPECT_NE(error_.find("is not a regular file"), std::string::npos) << error_;
}

}  // namespace
}  // namespace calldesk::fbb
