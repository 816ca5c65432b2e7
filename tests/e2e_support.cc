/*
 * Starts the built programs as child processes and reports what they print and how they end.
 * RunProcess feeds and drains a child through pipes until it finishes or runs out of time, while
 * StartProcess and WaitProcess split starting and waiting and discard the output. SamapidProcess
 * keeps a service alive, and WaitReady must succeed before a client uses its id. RunOnBothPaths
 * joins these, choosing the path of each run by an environment variable. Argument and environment
 * strings are built before fork, so the child has little to do before exec.
 */
#include "tests/e2e_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/multiplex.h"

extern char** environ;

namespace calldesk::testing {
namespace {

// A variable that is set but empty counts as unset.
std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// The pointers lead into the strings of `v`, so `v` must outlive the result and stay unchanged.
// exec needs the null at the end.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The arguments and the environment of a child: this process's plus `env_extra`.
struct ExecArgs {
  // Pointers are taken only after the last string is added, because a growing vector moves its
  // strings. Copying the object would leave the copy pointing into the original.
  ExecArgs(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra)
      : args(argv) {
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto& e : env_extra) env.push_back(e);
    cargs = CStrings(args);
    cenv = CStrings(env);
  }
  std::vector<std::string> args, env;
  std::vector<char*> cargs, cenv;
};

// Exit status 3 gives 3; death by SIGKILL (9) gives 137.
int StatusToCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::string BinDir() { return EnvOr("CALLDESK_BUILD_DIR", CALLDESK_DEFAULT_BUILD_DIR) + "/bin"; }
std::string Binary(std::string_view name) { return BinDir() + "/" + std::string(name); }
std::string SourceDir() { return EnvOr("CALLDESK_SOURCE_DIR", CALLDESK_DEFAULT_SOURCE_DIR); }

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& cwd,
                         const std::vector<std::string>& env_extra, std::string_view stdin_text,
                         int timeout_s) {
  ProcessResult result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Without pipes nothing is started, and the caller sees the default exit code -1.
  if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) return result;
  ExecArgs exec(argv, env_extra);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // The child must drop the write end of its own input, or it would never see the end of that
    // input.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      close(fd);
    // 126 marks a directory that could not be entered, 127 a program that could not be started.
    // _exit skips the exit handlers and stream buffers inherited from the test.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    // An ignored signal stays ignored across exec, so the default is restored here.
    signal(SIGPIPE, SIG_DFL);
    execve(exec.cargs[0], exec.cargs.data(), exec.cenv.data());
    _exit(127);
  }
  // While this process held a write end of the output pipes, the reads below would never reach the
  // end.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // Input is written from a second thread: a child blocked on a full output pipe stops reading,
  // and writing from here would then leave both sides waiting.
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
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    // Closing tells the child that its input is over, also when the text is empty.
    close(fd);
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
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
      // A hang-up is read as well: leftover data comes first, and then a read of 0 ends the
      // stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, and so does the cleanup loop below.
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
  // Reaping comes before the join: once the child is gone, a write still blocked in the feeder
  // fails and the thread can finish.
  waitpid(pid, &status, 0);
  feeder.join();
  result.exit_code = StatusToCode(status);
  return result;
}

pid_t StartProcess(const std::vector<std::string>& argv, const std::string& cwd,
                   const std::vector<std::string>& env_extra) {
  ExecArgs exec(argv, env_extra);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    signal(SIGPIPE, SIG_DFL);
    execve(exec.cargs[0], exec.cargs.data(), exec.cenv.data());
    _exit(127);
  }
  return pid;
}

int WaitProcess(pid_t pid, int timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return StatusToCode(status);
    // There is no such child to wait for, for example because it was already reaped.
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return StatusToCode(status);
    }
    usleep(2000);
  }
}

int UniqueSamapiId() {
  static std::atomic<int> counter{0};
  // Distinct per process and per call; ids above 255 keep the low byte for AH, which
  // must not be 0 or the presence test cannot succeed.
  for (;;) {
    // Process 1234 gets the block from 1000 + 1234 * 8 = 10872 to 10879, and the counter cycles
    // through it. An id such as 1024 has a zero low byte and is passed over.
    int id = 1000 + (static_cast<int>(getpid()) % 20000) * 8 + (counter++ % 8);
    if ((id & 0xFF) != 0) return id;
  }
}

SamapidProcess::SamapidProcess(const std::string& db_path, int id,
                               std::vector<std::string> extra_args)
    : id_(id) {
  // Standard error goes to a file, so nobody has to drain a pipe while the service runs. mkstemp
  // writes the real name into `tmpl`.
  char tmpl[] = "/tmp/samapid-err-XXXXXX";
  int err_fd = mkstemp(tmpl);
  err_path_ = tmpl;
  std::vector<std::string> args = {Binary("samapid"), "--db", db_path, "--id", std::to_string(id)};
  for (auto& a : extra_args) args.push_back(a);
  auto cargs = CStrings(args);
  pid_ = fork();
  if (pid_ == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(err_fd, 2);
    execv(cargs[0], cargs.data());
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
    // Id 10872 has the low byte 120, so AX goes out as 0x7800 and a ready service answers 0x7801.
    regs.ax = static_cast<uint16_t>((id_ & 0xFF) * 256);
    std::string empty;
    multiplex->Call(regs, {}, empty);
    if ((regs.ax & 0xFF) == 1 && (regs.ax >> 8) != 0) return true;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Forgetting the reaped pid keeps Stop() from signalling a process that may have taken over
      // the number.
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Allows about five seconds for SIGTERM to work before SIGKILL. A second call returns -1, so the
// destructor may follow an explicit Stop().
int SamapidProcess::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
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
  // Clears the copy left by an earlier batch, so old files cannot pass for results.
  std::filesystem::remove_all(copy);
  std::filesystem::copy(bbs, copy, std::filesystem::copy_options::recursive);
  // The embedded run goes first because the service run changes `bbs`, from which the copy was
  // taken.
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
  ProcessResult r = RunProcess(argv, cwd, {}, {}, 300);
  EXPECT_EQ(r.exit_code, 0) << "samdb failed: " << r.err;
  return r;
}

}  // namespace calldesk::testing
