// Name and zipcode searches against a running `samapid`: times FindByName and
// ZipcodeSearch in-process over the real socket multiplex, counts their SAMAPI
// calls, and compares the zipcode search with reading its ZI file alone.
// bench/search_bench.sh prepares the database and starts the service.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/run.h"
#include "common/text.h"
#include "platform/console.h"
#include "platform/dos_fs.h"
#include "platform/multiplex.h"
#include "platform/system.h"
#include "search/find_by_name.h"
#include "search/zipcode_search.h"
#include "tests/test_support.h"

namespace calldesk {
namespace {

using testing::NullConsole;

// Counts the calls that pass through to the service.
class CountingMultiplex : public Multiplex {
 public:
  // Takes ownership of the inner multiplex; every call goes on to it unchanged.
  explicit CountingMultiplex(std::unique_ptr<Multiplex> inner) : inner_(std::move(inner)) {}
  Delivery Call(Registers& regs, std::string_view request, std::string& buffer) override {
    // Counted before the call is passed on, so one that is not delivered counts as well.
    ++calls;
    return inner_->Call(regs, request, buffer);
  }
  long calls = 0;

 private:
  std::unique_ptr<Multiplex> inner_;
};

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Runs `body` `repeat` times; returns the fastest time.
template <typename F>
double Fastest(int repeat, F body) {
  // Everything in body is timed, including its own preparation. With repeat below 1 body never
  // runs and 1e300 is returned.
  double best = 1e300;
  for (int i = 0; i < repeat; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    body();
    best = std::min(best, Seconds(std::chrono::steady_clock::now() - t0));
  }
  return best;
}

}  // namespace
}  // namespace calldesk

int main(int argc, char** argv) {
  using namespace calldesk;
  CLI::App app{"Times FIND and zipcode searches against a running samapid."};
  int id = 153;
  std::string zip_dir, surname, zipcode;
  double find_limit = 20000, split = 5000;
  int repeat = 3;
  app.add_option("--id", id, "multiplex id of the running samapid");
  app.add_option("--zip-dir", zip_dir, "directory holding the ZI.nn files")->required();
  app.add_option("--surname", surname, "last name to FIND")->required();
  app.add_option("--zipcode", zipcode, "zipcode to search")->required();
  app.add_option("--find-limit", find_limit, "FIND size limit in bytes");
  app.add_option("--split", split, "split size in bytes for the zipcode search");
  app.add_option("--repeat", repeat, "runs of each search; the fastest counts");
  CLI11_PARSE(app, argc, argv);

  std::string work = (std::filesystem::temp_directory_path() / "search-bench-XXXXXX").string();
  if (!mkdtemp(work.data())) {
    std::perror("search_bench: mkdtemp");
    return 1;
  }
  // File names without a path resolve in the directory of the ZI files, which is why the data path
  // below can stay empty. Replies go to the separate work directory, so nothing is written beside
  // the data.
  DosFs fs(zip_dir);
  NullConsole console;
  std::unique_ptr<Clock> clock = NewSystemClock();
  Run run;
  run.env.fs = &fs;
  run.env.console = &console;
  run.env.clock = clock.get();
  run.multiplex_id = id;
  auto counting = std::make_unique<CountingMultiplex>(NewSocketMultiplex(id));
  // Kept because ownership moves into run on the next line; the pointer is good for as long as
  // run.multiplex holds this object.
  CountingMultiplex* counter = counting.get();
  run.multiplex = std::move(counting);
  // The settings are filled in directly, without ReadConfiguration. The rule in ApplyConfigLine
  // that raises a small FIND limit to 500 therefore does not apply: --find-limit 100 stays 100.
  run.settings.host_bbs = "N0BBSX";
  run.settings.reply_sender = "CALLQS";
  run.settings.data_path = "";
  run.settings.wp_path = "NO";
  run.settings.find_size_limit = find_limit;
  run.banner_line = kBannerLine;
  run.trailer_text = run.banner_line;
  run.reply_file = work + "/CALLQS.OUT";
  run.msg.sender_callsign = run.msg.sender = "N0CALL";

  long find_calls = 0, zip_calls = 0;
  uint64_t find_bytes = 0, zip_bytes = 0;
  double find_s = Fastest(repeat, [&] {
    // Each repeat starts without a reply file, so the size taken below is that of one search and
    // not of several added up.
    std::filesystem::remove(run.reply_file);
    run.msg.subject = "FIND " + surname;
    // Laid out as a split subject line: the command, the surname, then empty words. The search
    // receives words 1 to 3, so only the last name narrows it.
    run.msg.words = {"FIND", surname, "", "", ""};
    run.msg.find_prefix = "";
    // The counter runs on through all searches, so the difference gives the calls of this one. The
    // last repeat's count and size are kept, while the time is that of the fastest.
    long before = counter->calls;
    FindByName(run, run.msg.words[1], run.msg.words[2], run.msg.words[3], "F");
    find_calls = counter->calls - before;
    find_bytes = std::filesystem::file_size(run.reply_file);
  });

  double zip_s = Fastest(repeat, [&] {
    std::filesystem::remove(run.reply_file);
    run.msg.subject = "Z " + zipcode;
    // Set again in each repeat, before the search, so that all of them start from the same split
    // size.
    run.msg.split_size = split;
    std::string other = "OK";
    long before = counter->calls;
    ZipcodeSearch(run, zipcode, other);
    zip_calls = counter->calls - before;
    zip_bytes = std::filesystem::file_size(run.reply_file);
  });

  // The first two digits of the zipcode choose the file: 03060 is looked up in ZI.03.
  const std::string index = "ZI." + zipcode.substr(0, 2);
  const uint64_t index_size = fs.Length(index);
  uint64_t read_bytes = 0;
  // At least 20 passes, even with a smaller --repeat, as a single read of the file is short and
  // its time scatters. The total restarts in each pass and so ends as the bytes of one pass.
  double read_s = Fastest(std::max(repeat, 20), [&] {
    read_bytes = 0;
    for (const ZipChunk& c : ZipIndexChunks(fs.Length(index)))
      read_bytes += fs.ReadAt(index, c.offset, c.size).size();
  });
  // The reply sizes have been taken by now, so the work directory can go.
  std::filesystem::remove_all(work);

  std::printf(
      "FIND %s, size limit %.0f: %.4f s, %ld SAMAPI calls (%.0f calls/s), reply %llu "
      "bytes\n",
      surname.c_str(), find_limit, find_s, find_calls, find_calls / find_s,
      static_cast<unsigned long long>(find_bytes));
  // The rate divides the calls of the last repeat by the time of the fastest.
  std::printf(
      "Z %s, split size %.0f: %.4f s, %ld SAMAPI calls (%.0f calls/s), reply %llu "
      "bytes\n",
      zipcode.c_str(), split, zip_s, zip_calls, zip_calls / zip_s,
      static_cast<unsigned long long>(zip_bytes));
  std::printf("reading %s alone (%llu bytes in 7000-byte chunks): %.6f s\n", index.c_str(),
              static_cast<unsigned long long>(index_size), read_s);
  std::printf("ratio zipcode search / ZI read: %.1f\n", zip_s / read_s);
  // Success requires that the chunks read add up to the file's length; otherwise the read time
  // would not stand for the whole file, and the exit status is 1.
  return read_bytes == index_size ? 0 : 1;
}
