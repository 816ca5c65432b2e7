// The real `samapid` under pressure and under systemd: more connections than it has
// descriptors for, a connection flood by a user it refuses, connections left idle,
// and the listening socket that systemd passes (socket activation). The service is
// started here by hand, as a service manager would: a lower descriptor limit, a
// socket on descriptor 3 with LISTEN_FDS and LISTEN_PID.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/wire_protocol.h"
#include "samapi/sam_record.h"
#include "samapi/service/process_stats.h"
#include "samapi/service/request_blocks.h"
#include "samapi/service/wire_client.h"
#include "tests/e2e_support.h"
#include "tests/test_support.h"
#include "tests/uls_files.h"

namespace samapi {
namespace {

namespace wire = calldesk::wire;
using calldesk::Registers;
using calldesk::testing::Binary;
using calldesk::testing::ScopedTempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;

// How a test starts the service: what a strict limit or a service manager gives it.
struct Launch {
  std::vector<std::string> args;  // after --db and --id
  rlim_t descriptor_limit = 0;    // RLIMIT_NOFILE of the service; 0: the test's own
  int socket = -1;                // handed over as descriptor 3
  bool close_fd3 = false;         // descriptor 3 closed (when no socket is handed over)
  std::string listen_fds;         // LISTEN_FDS; "": neither it nor LISTEN_PID is set
  bool listen_pid_of_another = false;  // LISTEN_PID names another process
};

// A `samapid` started as `launch` says; its standard error goes to a file.
class Samapid {
 public:
  Samapid(const std::string& db, int id, const Launch& launch) {
    std::string tmpl = calldesk::testing::TempRoot() + "/samapid-limits-err-XXXXXX";
    int err_fd = mkstemp(tmpl.data());
    err_path_ = tmpl;
    std::vector<std::string> args = {Binary("samapid"), "--db", db, "--id", std::to_string(id)};
    args.insert(args.end(), launch.args.begin(), launch.args.end());
    std::vector<std::string> systemd;
    if (!launch.listen_fds.empty()) {
      // The child's own pid is written in after the fork; room for any pid.
      systemd = {"LISTEN_FDS=" + launch.listen_fds,
                 "LISTEN_PID=" + (launch.listen_pid_of_another ? std::to_string(getpid())
                                                               : std::string(20, ' '))};
    }
    std::vector<std::string> env = calldesk::testing::ChildEnvironment(systemd);
    size_t pid_entry = 0;
    for (size_t i = 0; i < env.size(); ++i)
      if (!systemd.empty() && env[i].compare(0, 11, "LISTEN_PID=") == 0) pid_entry = i;
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (pid_entry != 0 && !launch.listen_pid_of_another) {
        // Digits of getpid(), by hand: nothing that allocates between fork and exec.
        char* out = envp[pid_entry] + std::strlen("LISTEN_PID=");
        char digits[20];
        int n = 0;
        for (pid_t p = getpid(); p > 0; p /= 10) digits[n++] = static_cast<char>('0' + p % 10);
        while (n > 0) *out++ = digits[--n];
        *out = '\0';
      }
      if (launch.descriptor_limit != 0) {
        rlimit r{};
        getrlimit(RLIMIT_NOFILE, &r);
        r.rlim_cur = launch.descriptor_limit;
        if (setrlimit(RLIMIT_NOFILE, &r) != 0) _exit(126);
      }
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(err_fd, 2);
      if (launch.socket == 3) {
        fcntl(3, F_SETFD, 0);
      } else if (launch.socket >= 0) {
        dup2(launch.socket, 3);  // the copy is inherited across exec
      } else if (launch.close_fd3) {
        close(3);
      }
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(err_fd);
  }
  ~Samapid() {
    Stop();
    unlink(err_path_.c_str());
  }
  Samapid(const Samapid&) = delete;
  Samapid& operator=(const Samapid&) = delete;

  // Exit status (128 + signal when killed), or -1 when it still runs after `timeout`.
  int Wait(milliseconds timeout) {
    if (pid_ <= 0) return status_;
    auto deadline = steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      if (steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  // SIGTERM; the exit status, or -1 when it did not stop within 5 s (it is killed then).
  int Stop() {
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    int code = Wait(seconds(5));
    if (code < 0) {
      kill(pid_, SIGKILL);
      Wait(seconds(5));
    }
    return code;
  }
  std::string Stderr() const {
    std::ifstream in(err_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  size_t LogLines() const {
    std::string err = Stderr();
    return static_cast<size_t>(std::count(err.begin(), err.end(), '\n'));
  }
  double CpuSeconds() const { return samapi::CpuSeconds(pid_); }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string err_path_;
};

// A Unix socket bound to the name of `id`, as samapid.socket makes it.
int BoundSocket(int id, int type, bool listening) {
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  std::string name = wire::SocketName(id);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
  if (listening) {
    EXPECT_EQ(listen(fd, SOMAXCONN), 0);
  }
  return fd;
}

// The first number in the line of `log` that contains `text`; -1 when none does.
long NumberOnLineWith(const std::string& log, const std::string& text) {
  size_t at = log.find(text);
  if (at == std::string::npos) return -1;
  size_t begin = log.rfind('\n', at);
  std::smatch m;
  std::string line = log.substr(begin == std::string::npos ? 0 : begin + 1, at - begin);
  return std::regex_search(line, m, std::regex("[0-9]+")) ? std::stol(m.str()) : -1;
}

class SamapidLimitsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = new ScopedTempDir;
    const std::vector<calldesk::testing::UlsLicence> licences = {
        {.usi = "3100001", .call = "KA1AAA", .first = "JOHN", .last = "SMITH",
         .street = "12 OAK ST", .city = "SPRINGFIELD", .state = "MA", .zip = "01101",
         .operator_class = "E"},
        {.usi = "3100002", .call = "KB1BBB", .first = "MARY", .last = "JONES",
         .street = "45 ELM ST", .city = "SPRINGFIELD", .state = "MA", .zip = "01101",
         .operator_class = "G"},
    };
    calldesk::testing::WriteUlsFiles(*data_, "", licences);
    data_->Write("amateur_delim.txt",
                 "callsign;first_name;surname;address_line;city;prov_cd;postal_code;qual_a;"
                 "qual_b;qual_c;qual_d;qual_e;club_name;club_name_2;club_address;club_city;"
                 "club_prov_cd;club_postal_code\r\n"
                 "VE3XAB;Robert;Tremblay;12 Maple Ave;Ottawa;ON;K1A0B1;A;;;;;;;;;;\r\n");
    data_->Write("US.txt",
                 "US\t01101\tSpringfield\tMassachusetts\tMA\tHampden\t013\t\t\t42.1\t-72.5\t4\n");
    calldesk::testing::RunSamdb(
        {"import", "--no-cty", "--uls", data_->path(), "--ised",
         data_->File("amateur_delim.txt"), "--counties", data_->File("US.txt"), "--db",
         data_->File("sam.db"), "--zip-dir", data_->path()},
        data_->path());
  }
  static void TearDownTestSuite() {
    delete data_;
    data_ = nullptr;
  }

  void SetUp() override { id_ = calldesk::testing::UniqueSamapiId(); }

  static std::string db() { return data_->File("sam.db"); }

  Registers CallRegs() const {
    Registers regs;
    regs.ax = static_cast<uint16_t>(((id_ & 0xFF) << 8) | 1);
    return regs;
  }

  // The callsign of the record a lookup on `client` answers; "" when unanswered.
  std::string Lookup(WireClient& client, const std::string& call) {
    Registers regs = CallRegs();
    std::string buffer(600, ' ');
    if (!client.Call(regs, Function4(call), buffer)) return "";
    return buffer.substr(kRecordOffset, call.size());
  }
  std::string Lookup(const std::string& call) {
    WireClient client(id_);
    return Lookup(client, call);
  }

  static ScopedTempDir* data_;
  int id_ = 0;
};

ScopedTempDir* SamapidLimitsTest::data_ = nullptr;

TEST_F(SamapidLimitsTest, MoreConnectionsThanDescriptorsLeaveItAnswering) {
  Launch launch;
  launch.descriptor_limit = 64;
  Samapid service(db(), id_, launch);
  ASSERT_TRUE(WaitForService(id_)) << service.Stderr();
  EXPECT_THAT(service.Stderr(), HasSubstr("at most 32 connections at once (descriptor limit 64)"));

  std::vector<std::unique_ptr<WireClient>> held;
  for (int i = 0; i < 1100; ++i) held.push_back(std::make_unique<WireClient>(id_));
  // Once it has taken or refused them all, it waits while they stay open.
  std::this_thread::sleep_for(seconds(1));
  double cpu_before = service.CpuSeconds();
  std::this_thread::sleep_for(seconds(1));
  EXPECT_LT(service.CpuSeconds() - cpu_before, 0.25) << "busy with nothing to do";
  // A new client takes the place of one of the connections left open.
  EXPECT_EQ(Lookup("KA1AAA"), "KA1AAA");
  held.clear();
  EXPECT_EQ(Lookup("KB1BBB"), "KB1BBB");
  WireClient after(id_);
  for (const char* call : {"KA1AAA", "VE3XAB", "KB1BBB"}) EXPECT_EQ(Lookup(after, call), call);

  size_t lines = service.LogLines();
  EXPECT_EQ(service.Stop(), 0);
  std::string log = service.Stderr();
  EXPECT_LT(lines, 30u) << log;
  // One account has a quarter of the places; its quietest gives way to its next one.
  EXPECT_THAT(log, HasSubstr(" holds 8 connections, the most one account may (a quarter of 32)"));
  EXPECT_THAT(log, HasSubstr("its place taken by a new connection of its account"));
  // The refusals beyond the first few come out as one count when it stops.
  EXPECT_GT(NumberOnLineWith(log, "more connections refused (one account's share reached)"), 500)
      << log;
  EXPECT_THAT(log, HasSubstr("samapid: stopped"));
}

TEST_F(SamapidLimitsTest, AFloodOfRefusedConnectionsLeavesAllowedClientsAnswered) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Samapid service(db(), id_, {});
  ASSERT_TRUE(WaitForService(id_)) << service.Stderr();

  // Eight processes of a user the service refuses connect as fast as they can.
  const auto flood_end = steady_clock::now() + seconds(2);
  std::string name = wire::SocketName(id_);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  std::vector<pid_t> flooders;
  for (int i = 0; i < 8; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(3);
      while (steady_clock::now() < flood_end) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
        close(fd);
      }
      _exit(0);
    }
    flooders.push_back(pid);
  }
  // Meanwhile Calldesk runs come and go: each a connection of its own and a few calls.
  int runs = 0, unanswered = 0;
  while (steady_clock::now() < flood_end) {
    WireClient run(id_);
    for (const char* call : {"KA1AAA", "KB1BBB", "VE3XAB", "KA1AAA", "KB1BBB"})
      if (Lookup(run, call) != call) ++unanswered;
    ++runs;
  }
  for (pid_t pid : flooders) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_GT(runs, 0);
  EXPECT_EQ(unanswered, 0) << "of " << runs << " runs";

  size_t lines = service.LogLines();
  EXPECT_EQ(service.Stop(), 0);
  std::string log = service.Stderr();
  EXPECT_LT(lines, 30u) << log.substr(0, 4000);
  EXPECT_THAT(log, HasSubstr("uid 65534) refused: not the service's user"));
  long counted = NumberOnLineWith(log, "more connections refused (not the service's user");
  EXPECT_GT(counted, 1000) << "the flood did not happen: " << log;
  EXPECT_THAT(log, ::testing::ContainsRegex("in the last [0-9]+ s, uid 65534\n"));
}

// An account of the allowed group that opens every connection it can, and keeps each
// busy, holds a quarter of the places: the BBS's run, as another account, is answered.
TEST_F(SamapidLimitsTest, OneAccountHoldsAtMostAQuarterOfTheConnections) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Launch launch;
  launch.descriptor_limit = 64;  // 32 places, 8 of one account
  launch.args = {"--allow-group", std::to_string(kNobody)};
  Samapid service(db(), id_, launch);
  ASSERT_TRUE(WaitForService(id_)) << service.Stderr();
  EXPECT_THAT(service.Stderr(), HasSubstr("(descriptor limit 64), 8 of one account"));

  int report[2], stop[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_EQ(pipe(stop), 0);
  pid_t flooder = fork();
  if (flooder == 0) {
    close(report[0]);
    close(stop[1]);
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(3);
    std::vector<std::unique_ptr<WireClient>> opened, held;
    for (int i = 0; i < 40; ++i) opened.push_back(std::make_unique<WireClient>(id_));
    // Those still answered once all are open (a slow machine may have seen one of
    // its own give way to the next).
    for (auto& client : opened)
      if (Lookup(*client, "KA1AAA") == "KA1AAA") held.push_back(std::move(client));
    const char answered = static_cast<char>(held.size());
    if (write(report[1], &answered, 1) != 1) _exit(4);
    // Busy, so that no place of its own counts as quiet, until told to stop.
    pollfd done{stop[0], POLLIN, 0};
    while (poll(&done, 1, 100) == 0) {
      for (auto& client : held) Lookup(*client, "KB1BBB");
    }
    _exit(0);
  }
  close(report[1]);
  close(stop[0]);
  char answered = 0;
  EXPECT_EQ(read(report[0], &answered, 1), 1);
  close(report[0]);
  EXPECT_EQ(answered, 8);
  // Runs come and go meanwhile, each with a connection of its own.
  int unanswered = 0;
  for (int run = 0; run < 20; ++run) {
    WireClient client(id_);
    for (const char* call : {"KA1AAA", "VE3XAB"})
      if (Lookup(client, call) != call) ++unanswered;
  }
  EXPECT_EQ(unanswered, 0);
  close(stop[1]);
  int status = 0;
  ASSERT_EQ(waitpid(flooder, &status, 0), flooder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(service.Stop(), 0);
  EXPECT_THAT(service.Stderr(),
              HasSubstr("uid 65534) refused: uid 65534 holds 8 connections, the most one "
                        "account may (a quarter of 32)"));
}

TEST_F(SamapidLimitsTest, IdleConnectionsAreClosed) {
  Launch launch;
  launch.args = {"--idle-timeout", "1"};
  Samapid service(db(), id_, launch);
  ASSERT_TRUE(WaitForService(id_)) << service.Stderr();
  EXPECT_THAT(service.Stderr(), HasSubstr("idle connections close after 1 s"));

  WireClient silent(id_);
  WireClient half(id_);  // stops in the middle of a frame
  Registers regs = CallRegs();
  ASSERT_TRUE(half.Send(wire::EncodeCall(regs, Function4("KA1AAA"), std::string(600, ' '))
                            .substr(0, 40)));
  auto start = steady_clock::now();
  // A client that keeps calling keeps its connection.
  std::atomic<bool> done{false};
  std::atomic<int> calls{0}, unanswered{0};
  std::thread steady([&] {
    WireClient client(id_);
    while (!done) {
      if (Lookup(client, "KA1AAA") != "KA1AAA") ++unanswered;
      ++calls;
      std::this_thread::sleep_for(milliseconds(100));
    }
  });
  EXPECT_TRUE(silent.ClosedByPeer(10000));
  EXPECT_TRUE(half.ClosedByPeer(10000));
  EXPECT_GE(steady_clock::now() - start, milliseconds(900));  // not before its time
  std::this_thread::sleep_for(milliseconds(1500));           // the steady client, past 1 s
  done = true;
  steady.join();
  EXPECT_GT(calls, 10);
  EXPECT_EQ(unanswered, 0);
  EXPECT_THAT(service.Stderr(),
              ::testing::ContainsRegex(R"(uid [0-9]+\) closed: idle for [0-9]+ s)"));
}

TEST_F(SamapidLimitsTest, ServesTheSocketSystemdPasses) {
  int listener = BoundSocket(id_, SOCK_STREAM, /*listening=*/true);
  Launch launch;
  launch.socket = listener;
  launch.listen_fds = "1";
  {
    Samapid service(db(), id_, launch);
    ASSERT_TRUE(WaitForService(id_)) << service.Stderr();
    EXPECT_EQ(Lookup("KA1AAA"), "KA1AAA");
    EXPECT_THAT(service.Stderr(), HasSubstr("on samapi." + std::to_string(id_) +
                                            " (socket from systemd)"));
    EXPECT_EQ(service.Stop(), 0);
  }
  // Between two runs of the service the name stays taken, by the socket alone; a
  // client that calls then is answered by the next run.
  WireClient waiting(id_);
  ASSERT_TRUE(waiting.connected());
  Registers regs = CallRegs();
  ASSERT_TRUE(waiting.Send(wire::EncodeCall(regs, Function4("VE3XAB"), std::string(600, ' '))));
  Samapid next(db(), id_, launch);
  wire::AnswerFrame answer;
  ASSERT_TRUE(waiting.Receive(&answer, 10000)) << next.Stderr();
  EXPECT_EQ(answer.buffer.substr(kRecordOffset, 6), "VE3XAB");
  EXPECT_EQ(next.Stop(), 0);
  close(listener);

  // LISTEN_PID of another process: not meant for this one, which binds the name itself.
  launch.socket = -1;
  launch.close_fd3 = true;
  launch.listen_pid_of_another = true;
  Samapid by_hand(db(), id_, launch);
  ASSERT_TRUE(WaitForService(id_)) << by_hand.Stderr();
  EXPECT_EQ(Lookup("KB1BBB"), "KB1BBB");
  EXPECT_THAT(by_hand.Stderr(), Not(HasSubstr("socket from systemd")));
}

TEST_F(SamapidLimitsTest, RefusesASocketThatIsNotItsOwn) {
  int other_id = calldesk::testing::UniqueSamapiId();
  std::string other = "@samapi." + std::to_string(other_id);
  std::string own = "@samapi." + std::to_string(id_);
  struct Case {
    const char* name;
    std::function<int()> make;  // what descriptor 3 is; -1: nothing
    std::string listen_fds;
    std::string says;
  };
  auto listening = [this] { return BoundSocket(id_, SOCK_STREAM, true); };
  const std::vector<Case> cases = {
      {"the name of another id", [&] { return BoundSocket(other_id, SOCK_STREAM, true); }, "1",
       "is " + other + ", but id " + std::to_string(id_) + " is served on " + own},
      {"not listening", [this] { return BoundSocket(id_, SOCK_STREAM, false); }, "1",
       "is not a listening Unix stream socket"},
      {"a datagram socket", [this] { return BoundSocket(id_, SOCK_DGRAM, false); }, "1",
       "is not a listening Unix stream socket"},
      {"a file", [] { return open(db().c_str(), O_RDONLY | O_CLOEXEC); }, "1",
       "is not a listening Unix stream socket"},
      {"nothing on descriptor 3", [] { return -1; }, "1", "descriptor 3 is not open"},
      {"two sockets", listening, "2", "passed 2 sockets"},
      {"not a number", listening, "one", "not numbers"},
  };
  for (const Case& c : cases) {
    Launch launch;
    launch.socket = c.make();
    launch.close_fd3 = launch.socket < 0;
    launch.listen_fds = c.listen_fds;
    Samapid service(db(), id_, launch);
    EXPECT_EQ(service.Wait(seconds(20)), 1) << c.name << ": " << service.Stderr();
    EXPECT_THAT(service.Stderr(), HasSubstr(c.says)) << c.name;
    if (launch.socket >= 0) close(launch.socket);
  }
}

}  // namespace
}  // namespace samapi
