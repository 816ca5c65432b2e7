// The service loop when accept() itself fails for want of descriptors, which the
// connection cap keeps samapid from reaching on its own: the loop runs in a child
// process whose descriptors are used up by other files, so the failure is real.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/wire_protocol.h"
#include "samapi/service/database_source.h"
#include "samapi/service/process_stats.h"
#include "samapi/service/request_blocks.h"
#include "samapi/service/served_db_builder.h"
#include "samapi/service/server.h"
#include "samapi/service/service.h"
#include "samapi/service/test_records.h"
#include "samapi/service/wire_client.h"
#include "tests/e2e_support.h"
#include "tests/test_support.h"

namespace samapi {
namespace {

namespace wire = calldesk::wire;
using calldesk::testing::ScopedTempDir;
using ::testing::HasSubstr;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Waits up to `timeout` for one byte on `fd`.
bool ReadByte(int fd, milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return poll(&p, 1, static_cast<int>(timeout.count())) == 1 && read(fd, &c, 1) == 1;
}

// Runs a Server for `id` in this (forked) process with every spare descriptor used
// up, until one byte arrives on `release` (the descriptors are given back) and
// another on `stop`. Never returns.
[[noreturn]] void ServeOutOfDescriptors(const std::string& db, const std::string& log_path,
                                        int id, int ready, int release, int stop) {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = 64;
  if (setrlimit(RLIMIT_NOFILE, &r) != 0) _exit(10);
  int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ReloadingDatabase database(db, milliseconds(250), [](const std::string&) {});
  std::string error;
  if (!database.Open(&error)) _exit(11);
  Service service(id, &database);
  ServerOptions options;
  options.id = id;
  options.access.service_uid = geteuid();
  Server server(&service, options, [log_fd](const std::string& line) {
    std::string out = line + "\n";
    if (write(log_fd, out.data(), out.size()) < 0) _exit(12);
  });
  if (!server.Listen(&error)) _exit(13);
  std::vector<int> fillers;
  std::thread releaser([&fillers, release] {
    char c;
    if (read(release, &c, 1) == 1)
      for (int fd : fillers) close(fd);
  });
  for (int fd; (fd = dup(stop)) >= 0;) fillers.push_back(fd);
  if (write(ready, "r", 1) != 1) _exit(14);
  bool ok = server.Run(stop, &error);
  releaser.join();
  _exit(ok ? 0 : 15);
}

TEST(ServerTest, OutOfDescriptorsItWaitsAndThenTakesTheWaitingClient) {
  ScopedTempDir dir;
  ServedDbBuilder b;
  AddSample(b, /*all_zips=*/false);
  std::string error;
  ASSERT_TRUE(b.Write(dir.File("sam.db"), &error)) << error;
  int id = calldesk::testing::UniqueSamapiId();
  int ready[2], release[2], stop[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // The parent's ends only: should the test die, `stop` reads as closed and the
    // child ends too.
    close(ready[0]);
    close(release[1]);
    close(stop[1]);
    ServeOutOfDescriptors(dir.File("sam.db"), dir.File("log"), id, ready[1], release[0], stop[0]);
  }
  close(ready[1]);
  close(release[0]);
  close(stop[0]);
  auto finish = [&] {
    close(release[1]);
    close(stop[1]);
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid)
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      std::this_thread::sleep_for(milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -2;
  };
  if (!ReadByte(ready[0], seconds(20))) {
    ADD_FAILURE() << "the loop did not start: exit " << finish();
    return;
  }

  // The client's connection waits in the queue while no descriptor is free.
  WireClient client(id);
  ASSERT_TRUE(client.connected());
  calldesk::Registers regs;
  regs.ax = static_cast<uint16_t>(((id & 0xFF) << 8) | 1);
  ASSERT_TRUE(client.Send(wire::EncodeCall(regs, Function4("K1ABC"), std::string(600, ' '))));
  std::this_thread::sleep_for(milliseconds(500));
  double cpu_before = CpuSeconds(pid);
  std::this_thread::sleep_for(seconds(1));
  EXPECT_LT(CpuSeconds(pid) - cpu_before, 0.25) << "busy while it cannot accept";

  // Descriptors back: the same connection is taken and answered.
  ASSERT_EQ(write(release[1], "r", 1), 1);
  wire::AnswerFrame answer;
  EXPECT_TRUE(client.Receive(&answer, 10000));
  EXPECT_EQ(answer.buffer.size() == 600 ? answer.buffer.substr(kRecordOffset, 6) : "", "K1ABC ");

  ASSERT_EQ(write(stop[1], "s", 1), 1);
  EXPECT_EQ(finish(), 0);
  std::string log = dir.Read("log");
  EXPECT_THAT(log, HasSubstr("out of file descriptors (the service's, 0 connections open): "
                             "new connections wait 250 ms"));
  // One line per back-off at most, the first few of them; the rest are counted.
  EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 6) << log;
}

}  // namespace
}  // namespace samapi
