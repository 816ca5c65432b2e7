// Helpers for end-to-end tests: run the real binaries of this build in a scratch
// directory, and keep a real `samapid` running for the length of a test.
#ifndef CALLDESK_TESTS_E2E_SUPPORT_H_
#define CALLDESK_TESTS_E2E_SUPPORT_H_

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace calldesk::testing {

/// The directory holding this build's executables (the build tree's bin/).
std::string BinDir();
/// BinDir() + "/" + name.
std::string Binary(std::string_view name);
/// The source tree this build was configured from.
std::string SourceDir();

/// The whole environment a child starts with: a fixed PATH, locale and time zone,
/// TMPDIR the tests' own temporary directory, the sanitizers' options when set, and
/// `env_extra` ("NAME=value", replacing a variable of the same name). Nothing else of
/// the environment the tests run in reaches a child: no SAMAPI, SAMDB, SAMAPI_USER,
/// CALLDESK_*, proxies or systemd variables of the machine.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& env_extra = {});

struct ProcessResult {
  int exit_code = -1;  ///< exit status, or 128 + signal number
  std::string out;
  std::string err;
  bool timed_out = false;
};

/// Runs `argv` in `cwd` with ChildEnvironment(env_extra), feeding `stdin_text`, and
/// waits at most `timeout_s` seconds (the process is killed after that).
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& cwd,
                         const std::vector<std::string>& env_extra = {},
                         std::string_view stdin_text = {}, int timeout_s = 60);

/// As RunProcess, the child running as `uid` (and group `uid`, no other groups): root
/// only, for a test of what another account may not do.
ProcessResult RunProcessAs(uid_t uid, const std::vector<std::string>& argv, const std::string& cwd,
                           const std::vector<std::string>& env_extra = {}, int timeout_s = 60);

/// The whole number in the environment variable `name` (a harness's knob), else
/// `fallback`.
int EnvInt(const char* name, int fallback);

/// Starts `argv` in `cwd` as RunProcess does, without waiting; its output goes to
/// /dev/null. With `own_group` the child leads a process group of its own, which
/// kill(-pid, ...) ends whole. Returns the child's pid, or -1.
pid_t StartProcess(const std::vector<std::string>& argv, const std::string& cwd,
                   const std::vector<std::string>& env_extra = {}, bool own_group = false);
/// Waits for a child from StartProcess; its exit status as ProcessResult::exit_code
/// gives it. Kills it after `timeout_s` seconds (then 128 + 9).
int WaitProcess(pid_t pid, int timeout_s = 60);

/// A multiplex id of this process alone: claimed for its life, so that no other test
/// process takes it, and served by nothing when handed out. Always far above the
/// default 153 of an installed service, in 1000..168999; its low byte (what the
/// registers carry) is never 0.
int UniqueSamapiId();

/// A `samapid` serving `db_path` on `id`, started with ChildEnvironment(env_extra),
/// stopped with SIGTERM on destruction.
class SamapidProcess {
 public:
  SamapidProcess(const std::string& db_path, int id, std::vector<std::string> extra_args = {},
                 const std::vector<std::string>& env_extra = {});
  ~SamapidProcess();
  SamapidProcess(const SamapidProcess&) = delete;
  SamapidProcess& operator=(const SamapidProcess&) = delete;
  /// True once the service answered the presence test (waits up to 10 s).
  bool WaitReady();
  /// Sends SIGTERM and waits; returns the exit status (128 + signal when killed).
  int Stop();
  pid_t pid() const { return pid_; }
  int id() const { return id_; }
  /// What the service wrote to standard error so far.
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  int id_;
  std::string err_path_;
};

/// The two runs of one batch: the run reading the database itself, and through samapid.
struct BothPaths {
  ProcessResult embedded;
  ProcessResult service;
};

/// Answers the batch in the BBS directory `bbs` twice: first in a fresh copy of it at
/// `copy` by a `calldesk` that reads `db` itself (SAMDB), then in `bbs` through a fresh
/// samapid serving `db`. The caller compares what the two runs left.
BothPaths RunOnBothPaths(const std::string& bbs, const std::string& copy, const std::string& db);

/// Runs `samdb` with `args` in `cwd`; fails the current test when it exits non-zero.
ProcessResult RunSamdb(const std::vector<std::string>& args, const std::string& cwd);

}  // namespace calldesk::testing

#endif  // CALLDESK_TESTS_E2E_SUPPORT_H_
