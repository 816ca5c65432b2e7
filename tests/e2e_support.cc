/*
 * Runs child processes for the end-to-end tests and turns their wait statuses into plain exit
 * codes. Argument and environment arrays are built before each fork, so the child only makes
 * system calls until execve. One way of starting a child captures its output through pipes under a
 * deadline; the other returns a pid at once, to be waited for later. A service process can be kept
 * running on an id claimed for this test process, and its readiness must be awaited before a batch
 * is sent to it.
 */
#include "tests/e2e_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/multiplex.h"
#include "platform/wire_protocol.h"
#include "tests/test_support.h"

namespace calldesk::testing {
namespace {

// The pointers lead into the strings of `v`, so `v` must outlive the result and stay unchanged.
// The closing null is how execve finds the end of the array.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The arguments and the whole environment of a child, ready for execve.
struct ExecArgs {
  // The pointer arrays refer to this object's own strings, so a copy of it would still point into
  // the original.
  ExecArgs(const std::vector<std::string>& argv, std::vector<std::string> environment)
      : args(argv), env(std::move(environment)) {
    cargs = CStrings(args);
    cenv = CStrings(env);
  }
  std::vector<std::string> args, env;
  std::vector<char*> cargs, cenv;
};

// Sets NAME=value in `env`, replacing an entry of the same name.
void SetVariable(std::vector<std::string>& env, const std::string& entry) {
  // The name keeps its '=', so "TZ=" matches only TZ and not a longer name that starts the same
  // way.
  const std::string name = entry.substr(0, entry.find('=') + 1);
  for (std::string& e : env) {
    if (e.compare(0, name.size(), name) == 0) {
      e = entry;
      return;
    }
  }
  env.push_back(entry);
}

// An abstract Unix socket bound to `name` (its leading NUL included), or -1 when
// something holds the name already.
int BindAbstract(const std::string& name) {
  // Close-on-exec keeps the socket out of the programs started later; otherwise a child could hold
  // the name after this process ended.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  // An abstract name is as long as the address length says. Passing the size of the whole
  // structure would make the trailing zero bytes part of the name.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A child that exits with 3 gives 3; one killed by SIGKILL (9) gives 128 + 9 = 137.
int StatusToCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::string BinDir() { return std::string(CALLDESK_DEFAULT_BUILD_DIR) + "/bin"; }
std::string Binary(std::string_view name) { return BinDir() + "/" + std::string(name); }
std::string SourceDir() { return CALLDESK_DEFAULT_SOURCE_DIR; }

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& env_extra) {
  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C", "LC_ALL=C",
                                  "TZ=UTC0", "TMPDIR=" + TempRoot()};
  // How the sanitizers report is the test run's choice, not the machine's state.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  // Applied last so that the caller wins: "TZ=EST5" takes the place of "TZ=UTC0" instead of adding
  // a second TZ.
  for (const std::string& e : env_extra) SetVariable(env, e);
  return env;
}

namespace {

// RunProcess, the child dropping to `as_user` (its group too, no other groups) before
// it starts when `as_user` is not negative.
ProcessResult RunProcessAsUser(const std::vector<std::string>& argv, const std::string& cwd,
                               const std::vector<std::string>& env_extra,
                               std::string_view stdin_text, int timeout_s, long as_user) {
  ProcessResult result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) return result;
  // Built before the fork: other threads may hold the allocator's lock at that moment, and a child
  // that then allocated memory could hang.
  ExecArgs exec(argv, ChildEnvironment(env_extra));
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // The copies on 0, 1 and 2 remain. If the child kept the write end of its own input pipe, it
    // would never see end of file there.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      close(fd);
    if (as_user >= 0) {
      const auto id = static_cast<uid_t>(as_user);
      // The user id goes last, because after giving up root the process may no longer change its
      // groups. Exit codes 125, 126 and 127 tell apart a failed change of user, chdir and execve.
      if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) _exit(125);
    }
    if (chdir(cwd.c_str()) != 0) _exit(126);
    // An ignored signal stays ignored across execve, so the default is restored explicitly.
    signal(SIGPIPE, SIG_DFL);
    execve(exec.cargs[0], exec.cargs.data(), exec.cenv.data());
    _exit(127);
  }
  // The parent gives up the child's ends; while it held the write ends, the reads below would
  // never reach end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // Input is fed from a thread of its own: a child that fills its output pipe before reading all
  // its input would otherwise block against a parent still writing.
  std::thread feeder([fd = in_pipe[1], text = std::string(stdin_text)] {
    // A child that stops reading its input must not kill the test: block SIGPIPE in
    // this thread only, so the children keep the default disposition.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = write(fd, text.data() + off, text.size() - off);
      // With SIGPIPE blocked, writing to a closed pipe returns an error and ends the loop here.
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(fd);
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  // Runs until both pipes reach end of file or the deadline passes; output read before a timeout
  // stays in the result.
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(std::min<long>(left, 1000))) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A closed pipe with nothing left may report POLLHUP alone; it must still be read once to
      // get the 0 that retires it.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  feeder.join();
  result.exit_code = StatusToCode(status);
  return result;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& cwd,
                         const std::vector<std::string>& env_extra, std::string_view stdin_text,
                         int timeout_s) {
  return RunProcessAsUser(argv, cwd, env_extra, stdin_text, timeout_s, -1);
}

ProcessResult RunProcessAs(uid_t uid, const std::vector<std::string>& argv, const std::string& cwd,
                           const std::vector<std::string>& env_extra, int timeout_s) {
  return RunProcessAsUser(argv, cwd, env_extra, {}, timeout_s, static_cast<long>(uid));
}

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

pid_t StartProcess(const std::vector<std::string>& argv, const std::string& cwd,
                   const std::vector<std::string>& env_extra, bool own_group) {
  ExecArgs exec(argv, ChildEnvironment(env_extra));
  pid_t pid = fork();
  if (pid == 0) {
    if (own_group) setpgid(0, 0);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    signal(SIGPIPE, SIG_DFL);
    execve(exec.cargs[0], exec.cargs.data(), exec.cenv.data());
    _exit(127);
  }
  // On both sides: a kill right after the fork finds the group.
  if (own_group && pid > 0) setpgid(pid, pid);
  return pid;
}

// waitpid has no time limit, so the child is polled every 2 ms. A pid that cannot be waited for,
// such as one already reaped, gives -1.
int WaitProcess(pid_t pid, int timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return StatusToCode(status);
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // Reaps the killed child. If it ended by itself just before the kill, its own status is what
      // comes back.
      waitpid(pid, &status, 0);
      return StatusToCode(status);
    }
    usleep(2000);
  }
}

int UniqueSamapiId() {
  constexpr int kFirst = 1000, kCount = 168000;
  static std::mutex mutex;
  static int next = -1;
  std::lock_guard<std::mutex> lock(mutex);
  // Each process starts at a place of its own, so that claims rarely meet.
  if (next < 0) next = static_cast<int>(getpid() % (kCount / 8)) * 8;
  for (int tries = 0; tries < kCount; ++tries) {
    const int id = kFirst + next;
    // Moves on before the checks, so an id that is passed over is not tried again until the range
    // wraps.
    next = (next + 1) % kCount;
    // Ids above 255 keep the low byte for AH, which must not be 0 or the presence
    // test cannot succeed.
    if ((id & 0xFF) == 0) continue;
    // The claim stays bound until this process ends: a test process running at the
    // same time cannot claim the id.
    if (BindAbstract(std::string(1, '\0') + "calldesk-test-id." + std::to_string(id)) < 0)
      continue;
    // Nothing else may serve it either: an installed service, a build run by hand.
    int probe = BindAbstract(wire::SocketName(id));
    if (probe < 0) continue;
    // Only the probe is released, leaving the service name free for the caller's own service; the
    // claim's descriptor is deliberately left open.
    close(probe);
    return id;
  }
  // Marks the test as failed without ending it, so an id still has to be returned.
  ADD_FAILURE() << "no free multiplex id";
  return kFirst + 1;
}

// Returns without waiting for the service; call WaitReady before using it. Standard error goes to
// a file, not a pipe, so the service cannot block on it and the text can be read at any time.
SamapidProcess::SamapidProcess(const std::string& db_path, int id,
                               std::vector<std::string> extra_args,
                               const std::vector<std::string>& env_extra)
    : id_(id) {
  std::string tmpl = TempRoot() + "/samapid-err-XXXXXX";
  int err_fd = mkstemp(tmpl.data());
  // Copied only now, because mkstemp writes the final name over the X's.
  err_path_ = tmpl;
  std::vector<std::string> args = {Binary("samapid"), "--db", db_path, "--id", std::to_string(id)};
  for (auto& a : extra_args) args.push_back(a);
  ExecArgs exec(args, ChildEnvironment(env_extra));
  pid_ = fork();
  if (pid_ == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(err_fd, 2);
    execve(exec.cargs[0], exec.cargs.data(), exec.cenv.data());
    _exit(127);
  }
  close(err_fd);
}

SamapidProcess::~SamapidProcess() {
  Stop();
  unlink(err_path_.c_str());
}

bool SamapidProcess::WaitReady() {
  auto multiplex = NewSocketMultiplex(id_);
  for (int i = 0; i < 200; ++i) {
    Registers regs;
    // The id's low byte goes in AH and AL is 0: id 1001 (0x3E9) gives 0xE900. The service is
    // present when AL comes back as 1 with AH not 0.
    regs.ax = static_cast<uint16_t>((id_ & 0xFF) * 256);
    std::string empty;
    multiplex->Call(regs, {}, empty);
    if ((regs.ax & 0xFF) == 1 && (regs.ax >> 8) != 0) return true;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child ended early and has been reaped. Forgetting its pid keeps Stop from signalling a
      // process that may have taken the number since.
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int SamapidProcess::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  // Allows about 5 seconds (100 waits of 50 ms) for an orderly end before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return StatusToCode(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return StatusToCode(status);
}

std::string SamapidProcess::Stderr() const {
  std::ifstream in(err_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

BothPaths RunOnBothPaths(const std::string& bbs, const std::string& copy, const std::string& db) {
  BothPaths both;
  // The copy is taken before either run, so both start from the same files; a leftover `copy` is
  // removed because copying onto existing files would fail.
  std::filesystem::remove_all(copy);
  std::filesystem::copy(bbs, copy, std::filesystem::copy_options::recursive);
  both.embedded = RunProcess({Binary("calldesk")}, copy, {"SAMDB=" + db});
  const int id = UniqueSamapiId();
  SamapidProcess samapid(db, id);
  EXPECT_TRUE(samapid.WaitReady()) << samapid.Stderr();
  both.service = RunProcess({Binary("calldesk")}, bbs, {"SAMAPI=" + std::to_string(id)});
  return both;
}

ProcessResult RunSamdb(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv = {Binary("samdb")};
  argv.insert(argv.end(), args.begin(), args.end());
  // Allows 300 seconds instead of the usual 60.
  ProcessResult r = RunProcess(argv, cwd, {}, {}, 300);
  EXPECT_EQ(r.exit_code, 0) << "samdb failed: " << r.err;
  return r;
}

}  // namespace calldesk::testing
