// The end-to-end helpers keep the tests apart from the machine they run on: children
// see only the environment a test gives them, and every test process takes multiplex
// ids of its own that nothing else serves.
#include "tests/e2e_support.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/wire_protocol.h"
#include "tests/test_support.h"

namespace calldesk::testing {
namespace {

using ::testing::Contains;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::StartsWith;

// Sets variables of this process for one scope, then puts back what was there.
class ScopedVariables {
 public:
  explicit ScopedVariables(const std::vector<std::pair<std::string, std::string>>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedVariables() {
    for (const auto& [name, old] : saved_) {
      if (old)
        setenv(name.c_str(), old->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The kind of settings a machine with the package installed may have in the
// environment of the shell that runs the tests (values of this test's own, named
// nowhere else).
const std::vector<std::pair<std::string, std::string>> kMachine = {
    {"SAMAPI", "7151"},        {"SAMDB", "/nonexistent/calldesk-test/sam.db"},
    {"SAMAPI_USER", "nobody"}, {"CALLDESK_LOCK_WAIT", "0"},
    {"TZ", "Pacific/Chatham"}, {"LC_ALL", "de_DE.UTF-8"},
    {"http_proxy", "http://127.0.0.1:9"}, {"NOTIFY_SOCKET", "/run/systemd/notify"}};

TEST(ChildEnvironmentTest, ChildrenSeeOnlyWhatTheTestGives) {
  ScopedVariables machine(kMachine);
  ScopedTempDir dir;
  // Both ways of starting a child; the second writes its environment to a file.
  ProcessResult run = RunProcess({"/usr/bin/env"}, dir.path(), {"SAMAPI=4242", "TZ=EST5"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  pid_t pid = StartProcess({"/bin/sh", "-c", "env > seen"}, dir.path(), {"SAMAPI=4242", "TZ=EST5"});
  ASSERT_EQ(WaitProcess(pid), 0);
  for (const std::string& out : {run.out, dir.Read("seen")}) {
    std::vector<std::string> env = Lines(out);
    // What the test gives replaces the fixed settings, once each.
    EXPECT_THAT(env, IsSupersetOf(std::vector<std::string>{"SAMAPI=4242", "TZ=EST5", "LC_ALL=C",
                                                           "TMPDIR=" + TempRoot()}));
    EXPECT_EQ(std::count_if(env.begin(), env.end(),
                            [](const std::string& e) { return e.rfind("SAMAPI=", 0) == 0; }),
              1);
    EXPECT_EQ(std::count_if(env.begin(), env.end(),
                            [](const std::string& e) { return e.rfind("TZ=", 0) == 0; }),
              1);
    for (const char* name : {"SAMDB=", "SAMAPI_USER=", "CALLDESK_LOCK_WAIT=", "http_proxy=",
                             "NOTIFY_SOCKET="})
      EXPECT_THAT(env, Not(Contains(StartsWith(name))));
  }
}

// A socket bound to `name` (its leading NUL included), or -1 when the name is taken.
int Bind(const std::string& name) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0)
    return fd;
  close(fd);
  return -1;
}

// True when something is bound to the service name of `id`.
bool Served(int id) {
  int fd = Bind(wire::SocketName(id));
  if (fd >= 0) close(fd);
  return fd < 0;
}

// The service name of `id`, held as another service would hold it; -1 when the name
// is taken or a test process has claimed the id (it may be about to start samapid on it).
int ServeUnclaimed(int id) {
  int fd = Bind(wire::SocketName(id));
  if (fd < 0) return -1;
  int claim = Bind(std::string(1, '\0') + "calldesk-test-id." + std::to_string(id));
  if (claim < 0) {
    close(fd);
    return -1;
  }
  close(claim);
  return fd;
}

TEST(UniqueSamapiIdTest, FarFromTheDefaultFreeAndNeverTheSameTwice) {
  std::set<int> seen;
  for (int i = 0; i < 100; ++i) {
    const int id = UniqueSamapiId();
    EXPECT_GE(id, 1000);
    EXPECT_LT(id, 169000);
    EXPECT_NE(id & 0xFF, 0) << id;
    EXPECT_FALSE(Served(id)) << id;
    EXPECT_TRUE(seen.insert(id).second) << id << " handed out twice";
  }
}

TEST(UniqueSamapiIdTest, AnIdThatSomethingServesIsPassedOver) {
  const int last = UniqueSamapiId();
  // Another service on the names of the ids that come next.
  std::vector<int> held;
  std::set<int> served;
  for (int id = last + 1; id <= last + 40; ++id) {
    int fd = ServeUnclaimed(id);
    if (fd < 0) continue;
    held.push_back(fd);
    served.insert(id);
  }
  ASSERT_FALSE(served.empty());
  for (int i = 0; i < 10; ++i) {
    const int id = UniqueSamapiId();
    EXPECT_EQ(served.count(id), 0u) << id << " is served by another";
  }
  for (int fd : held) close(fd);
}

// Two test processes that ask at the same time, from the same place in the range
// (a fork starts where its parent stands), never get the same id.
TEST(UniqueSamapiIdTest, TwoProcessesNeverShareAnId) {
  constexpr int kEach = 200;
  int ids[2], release[2];
  ASSERT_EQ(pipe(ids), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(ids[0]);
    close(release[1]);
    for (int i = 0; i < kEach; ++i) {
      int id = UniqueSamapiId();
      if (write(ids[1], &id, sizeof id) != sizeof id) _exit(1);
    }
    close(ids[1]);
    // Its ids stay claimed until the parent has taken all of its own.
    char c;
    while (read(release[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  close(ids[1]);
  close(release[0]);
  std::set<int> mine;
  for (int i = 0; i < kEach; ++i) mine.insert(UniqueSamapiId());
  int id = 0, theirs = 0;
  while (read(ids[0], &id, sizeof id) == sizeof id) {
    ++theirs;
    EXPECT_EQ(mine.count(id), 0u) << id << " went to both processes";
  }
  close(ids[0]);
  close(release[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(theirs, kEach);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace calldesk::testing
