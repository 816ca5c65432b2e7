// The cost of one SAMAPI call inside a real batch on the embedded reader, against the
// floor: a bare prepared SQLite lookup of a record by callsign on the same file.
// Answers the batch in DIR (CALLQS.IN, CALLDESK.CFG, ...) with RunCalldesk, the code
// of `calldesk`, timing every call that passes the multiplex seam; then looks up,
// bare, every callsign that the batch's function-4 calls asked for.
// bench/callsign_bench.sh prepares the directory and the database.
#include <sqlite3.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/run.h"
#include "frame/calldesk_main.h"
#include "platform/console.h"
#include "platform/dos_fs.h"
#include "platform/multiplex.h"
#include "platform/system.h"
#include "samapi/service/embedded_reader.h"
#include "tests/test_support.h"

namespace calldesk {
namespace {

using Steady = std::chrono::steady_clock;

using testing::NullConsole;

struct CallTimes {
  long calls = 0;
  double seconds = 0;
  long lookups = 0;  // function 4
  double lookup_seconds = 0;
  std::vector<std::string> looked_up;  // the callsigns of the function-4 calls
};

// Times every call through to the reader; notes the callsign of each function 4.
class TimingMultiplex : public Multiplex {
 public:
  TimingMultiplex(std::unique_ptr<Multiplex> inner, CallTimes* times)
      : inner_(std::move(inner)), times_(times) {}
  Delivery Call(Registers& regs, std::string_view request, std::string& buffer) override {
    auto t0 = Steady::now();
    Delivery d = inner_->Call(regs, request, buffer);
    double s = std::chrono::duration<double>(Steady::now() - t0).count();
    if (request.empty()) return d;  // the presence test
    ++times_->calls;
    times_->seconds += s;
    if (request[0] == 4) {
      ++times_->lookups;
      times_->lookup_seconds += s;
      // The callsign runs from byte 6 to the blanks of the trailer.
      std::string_view call = request.substr(6);
      times_->looked_up.emplace_back(call.substr(0, call.find(' ')));
    }
    return d;
  }

 private:
  std::unique_ptr<Multiplex> inner_;
  CallTimes* times_;
};

struct BareTimes {
  double first = 0;  // a fresh connection, as the batch's reader starts with
  double fastest = 1e300;
};

// Seconds for a pass of bare lookups of `calls`: the first pass and the fastest of
// `repeat` passes on one connection.
BareTimes BareLookups(const std::string& db_path, const std::vector<std::string>& calls,
                      int repeat) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    std::fprintf(stderr, "callsign_call_bench: cannot open %s\n", db_path.c_str());
    std::exit(1);
  }
  sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v3(db, "SELECT record FROM records WHERE callsign = ?1 ORDER BY number LIMIT 1",
                     -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  std::string record;
  long found = 0;
  BareTimes t;
  for (int r = 0; r < repeat; ++r) {
    auto t0 = Steady::now();
    for (const std::string& call : calls) {
      sqlite3_bind_text(s, 1, call.data(), static_cast<int>(call.size()), SQLITE_STATIC);
      if (sqlite3_step(s) == SQLITE_ROW) {
        record.assign(static_cast<const char*>(sqlite3_column_blob(s, 0)),
                      static_cast<size_t>(sqlite3_column_bytes(s, 0)));
        ++found;
      }
      sqlite3_reset(s);
    }
    double pass = std::chrono::duration<double>(Steady::now() - t0).count();
    if (r == 0) t.first = pass;
    t.fastest = std::min(t.fastest, pass);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  if (found == 0) std::fprintf(stderr, "callsign_call_bench: no callsign found\n");
  return t;
}

}  // namespace
}  // namespace calldesk

int main(int argc, char** argv) {
  CLI::App app{"SAMAPI calls inside a batch on the embedded reader, against bare lookups"};
  std::string db_path, run_dir;
  int repeat = 3;
  app.add_option("--db", db_path, "the licence database")->required();
  app.add_option("--dir", run_dir, "the run directory holding CALLQS.IN")->required();
  app.add_option("--repeat", repeat, "passes of the bare lookups (the fastest counts)");
  CLI11_PARSE(app, argc, argv);

  using namespace calldesk;
  DosFs fs(run_dir);
  NullConsole console;
  std::unique_ptr<calldesk::Clock> clock = NewSystemClock();
  CallTimes times;
  Env env;
  env.fs = &fs;
  env.console = &console;
  env.clock = clock.get();
  auto open_reader = samapi::EmbeddedReaderOpener(db_path, "callsign_call_bench");
  env.open_multiplex = [&](int id) -> std::unique_ptr<Multiplex> {
    std::unique_ptr<Multiplex> reader = open_reader(id);
    if (!reader) return nullptr;
    return std::make_unique<TimingMultiplex>(std::move(reader), &times);
  };
  env.free_memory = [] { return FreeMemoryBytes(); };

  auto t0 = Steady::now();
  int status = RunCalldesk("", env);
  double batch = std::chrono::duration<double>(Steady::now() - t0).count();
  if (status != kExitOk || times.lookups == 0) {
    std::fprintf(stderr, "callsign_call_bench: the batch did not run (status %d)\n", status);
    return 1;
  }
  BareTimes bare = BareLookups(db_path, times.looked_up, std::max(repeat, 1));

  const double us = 1e6;
  const double n4 = static_cast<double>(times.lookups);
  const double per_lookup = times.lookup_seconds / n4;
  std::printf("batch in-process: %.3f s, %ld SAMAPI calls, %.1f%% of the time in them\n", batch,
              times.calls, 100 * times.seconds / batch);
  std::printf("per SAMAPI call inside the batch (all functions): %8.2f us\n",
              us * times.seconds / static_cast<double>(times.calls));
  std::printf("per function-4 call inside the batch:             %8.2f us\n", us * per_lookup);
  std::printf(
      "bare prepared SQLite lookup, same %ld callsigns, first pass: %.2f us, "
      "fastest of %d: %.2f us\n",
      times.lookups, us * bare.first / n4, std::max(repeat, 1), us * bare.fastest / n4);
  std::printf(
      "function-4 call vs bare lookup: %.2f (first pass), %.2f (fastest); target at "
      "most 2\n",
      per_lookup / (bare.first / n4), per_lookup / (bare.fastest / n4));
  return 0;
}
