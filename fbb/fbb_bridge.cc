#include "fbb/fbb_bridge.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iostream>
#include <optional>
#include <utility>
#include <vector>

#include "fbb/bridge_io.h"
#include "fbb/delivery_journal.h"
#include "fbb/dir_lock.h"
#include "fbb/frames.h"
#include "fbb/spool.h"
#include "fbb/work_account.h"
#include "frame/calldesk_main.h"

namespace calldesk::fbb {
namespace {

// The spool's lock is held only for a moment: even with lock_wait at 0 an offer
// waits that long for it rather than be left to FBB.
constexpr int kSpoolLockMinimumWait = 10;

int SpoolLockWait(const BridgeConfig& config) {
  return std::max(config.lock_wait_seconds, kSpoolLockMinimumWait);
}

// Answers CALLQS.IN, then each spooled message in turn, one Calldesk run each, until
// one is not consumed. Reports through `report`.
void AnswerWaiting(int dir_fd, const std::string& dir, const BridgeConfig& config,
                   const CalldeskRunner& run_calldesk,
                   const std::function<void(const std::string&)>& report) {
  const std::string incoming = Join(dir, kIncoming);
  {
    // While the spool's lock is ours nobody writes a temporary name there.
    std::string error;
    DirLock spool = LockInDir(dir_fd, dir, kSpoolLockName, SpoolLockWait(config), error);
    if (spool.held()) SweepLeftTemporaries(dir_fd, std::time(nullptr));
  }
  for (;;) {
    if (!ExistsIn(dir_fd, kIncoming)) {
      DropOrphanedRunJournal(dir_fd);
      std::string error;
      bool moved = false;
      if (!MoveNextIn(dir_fd, dir, SpoolLockWait(config), moved, error)) {
        report(error + "; spooled messages wait in " + dir + " for the next run");
        return;
      }
      if (!moved) return;
    }
    int status = kExitOk;
    try {
      status = run_calldesk(config.samapi);
    } catch (const std::exception& e) {
      report(std::string("the Calldesk run failed: ") + e.what());
    } catch (...) {
      report("the Calldesk run failed");
    }
    if (status == kExitServiceLost) {
      report("the database service stopped answering during the run; the messages it did "
             "not answer wait in " + incoming + " for the next call (see the lines above)");
      return;
    }
    if (status == kExitBusy) {
      report("another Calldesk run kept " + incoming +
             " past the wait; its messages wait for the next call");
      return;
    }
    if (status != kExitOk) report("the Calldesk run ended with status " + std::to_string(status));
    if (ExistsIn(dir_fd, kIncoming)) {
      report(incoming + " was not consumed (see the lines above; is CALLDESK.CFG in " + dir +
             "?); it is answered with the next message");
      return;
    }
  }
}

// Closes the descriptors lo to hi.
void CloseRange(unsigned lo, unsigned hi) {
  if (lo > hi || close_range(lo, hi, 0) == 0) return;
  // A kernel without close_range (before 5.9): one by one, up to the limit.
  const long limit = sysconf(_SC_OPEN_MAX);
  const unsigned end = limit > 0 ? static_cast<unsigned>(limit) : 65536;
  for (unsigned fd = lo; fd <= hi && fd < end; ++fd) close(static_cast<int>(fd));
}

// Closes every descriptor from 3 up but `keep`: what the caller had open (FBB's
// files, root's) is none of the worker's business.
void CloseAllBut(std::vector<int> keep) {
  std::sort(keep.begin(), keep.end());
  unsigned from = 3;
  for (int fd : keep) {
    if (fd < static_cast<int>(from)) continue;
    CloseRange(from, static_cast<unsigned>(fd) - 1);
    from = static_cast<unsigned>(fd) + 1;
  }
  CloseRange(from, ~0U);
}

// The worker's environment: a fixed path and the C locale, and of the caller's only
// the time zone (the run log's times are the BBS's local ones) and the service
// settings that the guide lets the BBS give in its environment.
void FixedEnvironment() {
  std::vector<std::pair<std::string, std::string>> kept;
  for (const char* name : {"TZ", "SAMAPI", "SAMAPI_USER"}) {
    if (const char* value = std::getenv(name)) kept.emplace_back(name, value);
  }
  clearenv();
  setenv("PATH", "/usr/bin:/bin", 1);
  setenv("LANG", "C", 1);
  setenv("LC_ALL", "C", 1);
  for (const auto& [name, value] : kept) setenv(name.c_str(), value.c_str(), 1);
}

// Files the worker makes are for the account and its group alone.
constexpr mode_t kWorkerUmask = 027;

struct WorkOrder {
  int channel = -1;
  int dir_fd = -1;
  const WorkAccount* account = nullptr;
  const BridgeConfig* config = nullptr;
  const std::optional<std::string>* exchange = nullptr;
  const std::string* offer_key = nullptr;
  const std::string* left_in_place = nullptr;  ///< the note for a failure before spooling
  const CalldeskRunner* run_calldesk = nullptr;
};

// The child: everything that is done inside the working directory.
[[noreturn]] void Work(const WorkOrder& order) {
  // The worker reads radio users' text: it starts from nothing of its caller's.
  CloseAllBut({order.channel, order.dir_fd});
  FixedEnvironment();
  umask(kWorkerUmask);
  const std::string& dir = order.config->work_dir;
  auto report = [&](const std::string& text) { SendFrame(order.channel, kFailure, text); };
  const std::string as =
      order.account->drop ? " (calldesk-fbb works there as " + order.account->name + ")" : "";
  std::string error;
  if (order.account->drop && !DropPrivileges(*order.account, error)) {
    report(error + *order.left_in_place);
    _exit(1);
  }
  if (fchdir(order.dir_fd) != 0) {
    report(Errno("cannot enter " + dir) + as + *order.left_in_place);
    _exit(1);
  }
  if (*order.exchange) {
    if (!SpoolOffer(order.dir_fd, dir, **order.exchange, *order.offer_key,
                    SpoolLockWait(*order.config), error)) {
      report(error + as + *order.left_in_place);
      _exit(1);
    }
    SendFrame(order.channel, kSpooled);
  }
  DirLock lock =
      LockInDir(order.dir_fd, dir, kWorkLockName, order.config->lock_wait_seconds, error);
  if (!lock.held()) {
    report(error + as + "; the message waits in " + dir + " for the next run");
    _exit(1);
  }
  // The caller first finishes a delivery that a killed call left.
  if (!SendFrame(order.channel, kLocked) || !AwaitFrame(order.channel, kGoOn)) _exit(1);
  AnswerWaiting(order.dir_fd, dir, *order.config, *order.run_calldesk, report);
  // The lock stays ours until the caller has delivered the replies: another call
  // that acted meanwhile would see them half delivered.
  if (SendFrame(order.channel, kRunsOver)) AwaitFrame(order.channel, kDelivered);
  _exit(0);
}

}  // namespace

bool RunBridge(const std::string& fbb_file, const BridgeConfig& config,
               const CalldeskRunner& run_calldesk, std::string& err, const BridgeHooks& hooks) {
  bool all_ok = true;
  auto report = [&](const std::string& text) {
    err += "calldesk-fbb: " + text + "\n";
    all_ok = false;
  };
  const std::string& dir = config.work_dir;

  // 1. FBB's message, read with the caller's rights, as one exchange message.
  std::optional<std::string> exchange;
  std::string offer_key;
  if (!fbb_file.empty()) {
    std::string text, error;
    if (!ReadWhole(fbb_file, text, error)) {
      report(error);
    } else if (!(exchange = ToIncomingExchange(text, "$FBB", &error))) {
      report(fbb_file + " " + error + "; it is left in place");
    } else {
      offer_key = OfferKey(fbb_file, text);
    }
  }
  const std::string left_in_place =
      exchange ? "; FBB's file " + fbb_file + " is left in place" : "";

  // 2. The working directory, and the account that works in it.
  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    report(Errno("cannot open " + dir) + left_in_place);
    return false;
  }
  WorkAccount account;
  std::string error;
  if (!ChooseAccount(dir_fd, dir, config.user, account, error)) {
    report(error + left_in_place);
    close(dir_fd);
    return false;
  }

  // 3. The child does the work inside the directory; this process deletes FBB's file
  // once the child has spooled the message, and delivers the replies.
  int channel[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
    report(Errno("cannot start the work in " + dir) + left_in_place);
    close(dir_fd);
    return false;
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    report(Errno("cannot start the work in " + dir) + left_in_place);
    close(channel[0]);
    close(channel[1]);
    close(dir_fd);
    return false;
  }
  if (pid == 0) {
    close(channel[0]);
    Work(WorkOrder{channel[1], dir_fd, &account, &config, &exchange, &offer_key, &left_in_place,
                   &run_calldesk});
  }
  close(channel[1]);

  const ReplySource source{dir_fd, dir, account.uid};
  const std::string replies = Join(dir, kReplies);
  auto deliver = [&] {
    if (config.import_file.empty()) {
      if (ExistsIn(dir_fd, kReplies))
        report("no import file configured; replies wait in " + replies);
    } else if (!DeliverReplies(source, config.import_file, config.lock_wait_seconds, error,
                               hooks)) {
      report(error);
    }
  };
  bool spooled = false;
  char type = 0;
  std::string text;
  while (ReadFrame(channel[0], type, text)) {
    if (type == kFailure) {
      report(text);
    } else if (type == kSpooled && !spooled) {
      spooled = true;
      if (unlink(fbb_file.c_str()) != 0)
        report(Errno("cannot delete FBB's file " + fbb_file) +
               " (the message is taken; offered again unchanged, it is not answered twice)");
    } else if (type == kLocked) {
      if (ExistsIn(dir_fd, kDeliveryJournalName)) deliver();
      if (!SendFrame(channel[0], kGoOn)) break;
    } else if (type == kRunsOver) {
      deliver();
      SendFrame(channel[0], kDelivered);
    }
  }
  close(channel[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status))
    report("the work in " + dir + " was ended by signal " + std::to_string(WTERMSIG(status)) +
           (spooled ? "" : left_in_place));
  close(dir_fd);
  return all_ok;
}

}  // namespace calldesk::fbb
