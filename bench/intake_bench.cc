// intake_bench: the cost of the run frame itself. Generates an incoming file of
// N messages (default 100,000), runs the real frame over it (intake, split-size
// choice, run log entry, console line) with every message consumed as "OK" and an
// in-process SAMAPI, and compares the time with `cat` copying the same file. With
// --replies every message also gets a short reply, so that the reply file's writes
// and their journal records are measured too.
//
//   intake_bench [--messages N] [--repeat R] [--replies] [--keep-dir]
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/incoming.h"
#include "common/text.h"
#include "frame/calldesk_main.h"
#include "intake/dispatch.h"
#include "replies/reply_file.h"
#include "tests/fake_sam.h"

namespace calldesk {

bool bench_replies = false;

// Stands in for the dispatcher, so that only the frame is measured: every message is
// consumed up to its end line with status "OK", as before classification existed.
void ClassifyAndDispatch(Run& run) {
  run.msg.status = "OK";
  SkipToEndLine(run);
  if (bench_replies)
    AppendReply(run, EnvelopeLine(run) + "\r\nK1ABC\r\nNot in the database\r\n/EX\r\n");
}

}  // namespace calldesk

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Counts what would be shown; the bench's own output stays readable.
class CountingConsole : public calldesk::Console {
 public:
  // Only the length of the text is added, so a line end that a real console would write is not
  // counted.
  void StatusLine(std::string_view t) override { bytes += t.size(); }
  void Line(std::string_view t) override { bytes += t.size(); }
  void Beep() override {}
  calldesk::CursorPosition Cursor() override { return {}; }
  void PlaceCursor(calldesk::CursorPosition) override {}
  size_t bytes = 0;
};

// Gives each run the same moment, 24 December 2026, 15:31:07, so times taken from it do not vary
// between runs. The measurements use the steady clock, which is what the plain name Clock means in
// this namespace.
class FixedClock : public calldesk::Clock {
 public:
  calldesk::DateTime Now() override { return {2026, 12, 24, 15, 31, 7}; }
};

// Builds the whole file in memory. Message 0 takes 145 bytes and even a ten-digit i only 158, so
// the reserve of 160 per message avoids regrowth and buf cannot overflow.
std::string Incoming(int messages) {
  std::string out;
  out.reserve(static_cast<size_t>(messages) * 160);
  char buf[256];
  for (int i = 0; i < messages; ++i) {
    // The digits tie each message together: i = 9 gives sender N9CALL and id $000009, and both
    // places that name the wanted callsign say N0ABC, since (9 + 1) % 10 is 0.
    std::snprintf(buf, sizeof buf,
                  "SP CALLQS @ N0BBSX < N%dCALL $%06d_N0BBSX\r\n"
                  "QTH N%dABC\r\n"
                  "R:261224/1530Z @:N0BBSX.#NH.USA.NA [Nashua] #%d\r\n"
                  "\r\n"
                  "Please send the address of N%dABC.\r\n"
                  "/EX\r\n",
                  i % 10, i, (i + 1) % 10, i, (i + 1) % 10);
    out += buf;
  }
  return out;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The time covers fork, exec and wait as well as the copying, so with a small file process
// start-up dominates it. A failure ends the whole bench, because no ratio could be printed.
double CatSeconds(const std::string& from, const std::string& to) {
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // The child leaves by _exit so that it does not flush stdio buffers inherited from the parent.
    // 126 means the output file could not be opened, 127 that cat could not be started; the parent
    // treats both as failure.
    FILE* out = std::freopen(to.c_str(), "w", stdout);
    if (!out) _exit(126);
    execlp("cat", "cat", from.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double s = Seconds(Clock::now() - start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "intake_bench: cat failed\n");
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Measures the run frame's intake and logging against the cost of cat."};
  int messages = 100000;
  int repeat = 3;
  bool keep = false;
  app.add_option("--messages", messages, "messages in the generated incoming file")
      ->check(CLI::PositiveNumber);
  app.add_option("--repeat", repeat, "runs; the best of them is reported")
      ->check(CLI::PositiveNumber);
  app.add_flag("--replies", calldesk::bench_replies, "write a short reply for every message");
  app.add_flag("--keep-dir", keep, "leave the run directory behind");
  CLI11_PARSE(app, argc, argv);

  std::string tmpl = (fs::temp_directory_path() / "intake-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  std::fprintf(stderr, "Generating %d messages in %s ...\n", messages, dir.c_str());
  const std::string incoming = Incoming(messages);
  const std::string master = dir + "/master.in";
  std::ofstream(master, std::ios::binary) << incoming;
  std::ofstream(dir + "/CALLDESK.CFG", std::ios::binary)
      << "N0BBSX\r\nCALLQS\r\n \r\nNO\r\nS\r\n2000\r\n5000\r\n";
  std::ofstream(dir + "/MSGCUT.CFG", std::ios::binary)
      << "; split sizes\r\nLOCAL 1500\r\n#NH. 1200\r\n";

  calldesk::testing::FakeSam sam;
  calldesk::DosFs dosfs(dir);
  CountingConsole console;
  FixedClock clock;
  calldesk::Env env;
  env.fs = &dosfs;
  env.console = &console;
  env.clock = &clock;
  env.open_multiplex = [&sam](int) { return sam.NewMultiplex(); };
  env.free_memory = [] { return uint64_t{1} << 30; };

  double best_run = 1e100, best_cat = 1e100;
  for (int r = 0; r < repeat; ++r) {
    fs::remove(dir + "/CALLDESK.LOG");
    fs::remove(dir + "/CALLQS.OUT");
    fs::copy_file(master, dir + "/CALLQS.IN", fs::copy_options::overwrite_existing);
    auto start = Clock::now();
    calldesk::RunCalldesk("", env);
    best_run = std::min(best_run, Seconds(Clock::now() - start));
    if (fs::exists(dir + "/CALLQS.IN")) {
      std::fprintf(stderr, "intake_bench: the run did not finish (see %s/ERROR.LOG)\n",
                   dir.c_str());
      return 1;
    }
    best_cat = std::min(best_cat, CatSeconds(master, dir + "/copy.in"));
  }
  uint64_t log_bytes = fs::file_size(dir + "/CALLDESK.LOG");

  std::printf("incoming file:        %d messages, %zu bytes\n", messages, incoming.size());
  std::printf("run log written:      %llu bytes\n", static_cast<unsigned long long>(log_bytes));
  std::printf("frame (best of %d):   %.3f s, %.0f messages/s, %.1f MB/s\n", repeat, best_run,
              messages / best_run, incoming.size() / best_run / 1e6);
  std::printf("cat copy (best of %d): %.4f s, %.1f MB/s\n", repeat, best_cat,
              incoming.size() / best_cat / 1e6);
  std::printf("ratio frame / cat:    %.1f\n", best_run / best_cat);

  if (!keep) fs::remove_all(dir);
  return 0;
}
