#include "samapi/import/importer.h"

#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "samapi/import/db_store.h"
#include "samapi/import/file_set.h"
#include "samapi/import/licence_parse.h"
#include "samapi/import/record_reader.h"
#include "samapi/import/sam_build.h"
#include "samapi/generation.h"
#include "samapi/schema.h"

namespace samapi::import {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

Ymd Today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

std::string NowIso() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

long PeakRssKib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "VmHWM:") == 0) return std::atol(line.c_str() + 6);
  }
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// One status line on a terminal, rewritten in place; silent elsewhere.
class Progress {
 public:
  explicit Progress(bool on) : on_(on) {}
  ~Progress() { Clear(); }
  void Show(const std::string& text) {
    if (!on_) return;
    std::lock_guard<std::mutex> lock(mu_);
    std::fprintf(stderr, "\r\033[K%s", text.c_str());
    std::fflush(stderr);
    shown_ = true;
  }
  // Reader threads clear the line to report a bad line while the main thread shows it.
  void Clear() {
    if (!on_) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (!shown_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    shown_ = false;
  }
  bool on() const { return on_; }

 private:
  bool on_;
  bool shown_ = false;
  std::mutex mu_;
};

// The bad-line log, keeping the progress line out of the way of its messages.
class ReportedBadLines : public BadLineSink {
 public:
  explicit ReportedBadLines(Progress* p) : progress_(p) {}
  void Report(std::string_view file, int64_t line, std::string_view reason) override {
    progress_->Clear();
    inner_.Report(file, line, reason);
  }
  void Repaired(std::string_view file, int64_t line, std::string_view why) override {
    progress_->Clear();
    inner_.Repaired(file, line, why);
  }
  /// Says how many lines of each kind were not shown.
  void Flush() {
    progress_->Clear();
    inner_.Flush();
  }
  int64_t count() const { return inner_.count(); }
  int64_t repaired() const { return inner_.repaired(); }

 private:
  Progress* progress_;
  StderrBadLines inner_;
};

// Rows of one of the FCC tables, as read.
struct UlsBatch {
  int table = 0;  // 0 EN, 1 HD, 2 AM
  Table<EnRow> en;
  Table<HdRow> hd;
  Table<AmRow> am;
};

// Batches from the reader threads to the thread that stores them. It holds a few
// only, so that reading runs ahead of storing by a bounded amount of memory.
class BatchQueue {
 public:
  BatchQueue(size_t capacity, size_t producers) : capacity_(capacity), producers_(producers) {}
  // False once Stop was called: the batch is dropped and the producer should end.
  bool Push(UlsBatch&& batch) {
    std::unique_lock<std::mutex> lock(mu_);
    not_full_.wait(lock, [&] { return stopped_ || queue_.size() < capacity_; });
    if (stopped_) return false;
    queue_.push_back(std::move(batch));
    not_empty_.notify_one();
    return true;
  }
  // Waits for a batch; false when every producer is done and none is left, or
  // after `timeout` (then `*timed_out`).
  bool Pop(UlsBatch* batch, std::chrono::milliseconds timeout, bool* timed_out) {
    std::unique_lock<std::mutex> lock(mu_);
    *timed_out = !not_empty_.wait_for(lock, timeout,
                                      [&] { return !queue_.empty() || producers_ == 0; });
    if (*timed_out || queue_.empty()) return false;
    *batch = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return true;
  }
  void ProducerDone() {
    std::lock_guard<std::mutex> lock(mu_);
    --producers_;
    not_empty_.notify_all();
  }
  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    not_full_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<UlsBatch> queue_;
  size_t capacity_;
  size_t producers_;
  bool stopped_ = false;
};

// Rows per batch, and batches waiting to be stored: a few MiB of rows at a time.
constexpr size_t kBatchRows = 16384;
constexpr size_t kQueuedBatches = 6;

// Takes one batch on the calling thread; false with `err` stops the reading.
using BatchStore = std::function<bool(UlsBatch&&, std::string*)>;

// Reads EN, HD and AM of one location, each in its own thread, in batches of up to
// `batch_rows` rows that `store` takes on the calling thread.
struct TableJob {
  const char* member = "";
  InputFile input;
  std::unique_ptr<RecordReader> reader;
  bool ok = true;
  std::string error;
};

bool ReadUlsLocation(const std::string& location, bool require_all, const InputLimits& limits,
                     size_t batch_rows, const BatchStore& store, BadLineSink* sink,
                     Progress* progress, std::string* err) {
  TableJob jobs[3];
  jobs[0].member = "EN.dat";
  jobs[1].member = "HD.dat";
  jobs[2].member = "AM.dat";
  RecordFormat formats[3] = {EnFormat(), HdFormat(), AmFormat()};
  int64_t total = 0;
  for (int i = 0; i < 3; ++i) {
    std::string e;
    if (!OpenMember(location, jobs[i].member, &jobs[i].input, &e, limits.max_input_bytes)) {
      if (!e.empty()) {
        *err = e;
        return false;
      }
      if (require_all) {
        *err = location + ": no " + jobs[i].member + ", so not the FCC's amateur licence file "
               "(l_amat.zip, or a directory, holding EN.dat, HD.dat and AM.dat)";
        return false;
      }
      continue;
    }
    total += std::max<int64_t>(jobs[i].input.source->Size(), 0);
    jobs[i].reader =
        std::make_unique<RecordReader>(jobs[i].input.source.get(), jobs[i].input.display_name,
                                       formats[i], sink, limits.max_line_bytes);
    jobs[i].reader->ExpectFile(std::string("the FCC's ") + jobs[i].member);
  }
  // A daily archive or directory may hold none of the tables (no change that day);
  // any other file that is none of them is not licence data.
  std::error_code ec;
  if (!jobs[0].reader && !jobs[1].reader && !jobs[2].reader &&
      !std::filesystem::is_directory(location, ec) && !IsZipArchive(location)) {
    *err = location + ": neither a zip archive, a directory nor EN.dat, HD.dat or AM.dat";
    return false;
  }
  size_t producers = 0;
  for (auto& j : jobs) producers += j.reader ? 1 : 0;
  BatchQueue queue(kQueuedBatches, producers);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    if (!jobs[i].reader) continue;
    threads.emplace_back([&, i] {
      RecordReader& r = *jobs[i].reader;
      auto push = [&](auto&& rows, auto member) {
        UlsBatch b;
        b.table = i;
        b.*member = std::move(rows);
        return queue.Push(std::move(b));
      };
      bool ok = i == 0   ? StreamEn(r, batch_rows,
                                    [&](Table<EnRow>&& t) { return push(t, &UlsBatch::en); })
                : i == 1 ? StreamHd(r, batch_rows,
                                    [&](Table<HdRow>&& t) { return push(t, &UlsBatch::hd); })
                         : StreamAm(r, batch_rows,
                                    [&](Table<AmRow>&& t) { return push(t, &UlsBatch::am); });
      if (!ok) {
        jobs[i].ok = false;
        jobs[i].error = r.error();
        queue.Stop();  // the import fails: the other tables need not be read to the end
      }
      queue.ProducerDone();
    });
  }
  bool stored = true;
  std::string store_error;
  Clock::time_point shown{};
  for (;;) {
    UlsBatch batch;
    bool timed_out = false;
    if (queue.Pop(&batch, std::chrono::milliseconds(200), &timed_out)) {
      // After a failed store the rest is drained unstored until the readers stop.
      if (stored && !store(std::move(batch), &store_error)) {
        stored = false;
        queue.Stop();
      }
    } else if (!timed_out) {
      break;
    }
    if (progress->on() && Clock::now() - shown >= std::chrono::milliseconds(200)) {
      shown = Clock::now();
      int64_t done = 0;
      for (auto& j : jobs) {
        if (j.reader) done += j.reader->bytes_read();
      }
      int pct = total > 0 ? static_cast<int>(100 * done / total) : 0;
      progress->Show("samdb: reading " + location + " " + std::to_string(std::min(pct, 100)) + "%");
    }
  }
  for (auto& t : threads) t.join();
  if (!stored) {
    *err = store_error;
    return false;
  }
  for (auto& j : jobs) {
    if (!j.ok) {
      *err = j.error;
      return false;
    }
  }
  return true;
}

// Stores batches into the private tables of `db`.
BatchStore StoreInto(Db* db) {
  return [db](UlsBatch&& b, std::string* err) {
    return b.table == 0 ? db->WriteEn(b.en, err)
           : b.table == 1 ? db->WriteHd(b.hd, err)
                          : db->WriteAm(b.am, err);
  };
}

// Collects the (single) batch of each table into `uls`, settled.
BatchStore CollectInto(UlsTables* uls) {
  return [uls](UlsBatch&& b, std::string*) {
    if (b.table == 0) {
      uls->en = std::move(b.en);
      SettleEn(&uls->en);
    } else if (b.table == 1) {
      uls->hd = std::move(b.hd);
      SettleHd(&uls->hd);
    } else {
      uls->am = std::move(b.am);
      SettleAm(&uls->am);
    }
    return true;
  };
}

bool ReadIsedFile(const std::string& path, const InputLimits& limits, std::vector<CaRow>* rows,
                  BadLineSink* sink, std::string* err) {
  InputFile in;
  if (!OpenMember(path, "amateur_delim.txt", &in, err, limits.max_input_bytes)) {
    if (!err->empty()) return false;
    std::error_code ec;
    if (IsZipArchive(path) || std::filesystem::is_directory(path, ec)) {
      *err = path + ": no amateur_delim.txt, so not ISED's amateur list (amateur_delim.zip "
             "holding amateur_delim.txt)";
      return false;
    }
    // A plain file under another name is taken as it is, if it begins as the list does.
    auto src = OpenFile(path, err, limits.max_input_bytes);
    if (!src) return false;
    in.source = std::move(src);
    in.display_name = path;
  }
  RecordReader reader(in.source.get(), in.display_name, IsedFormat(), sink,
                      limits.max_line_bytes);
  reader.ExpectFile("ISED's amateur list (amateur_delim.txt)", kIsedHeaderStart);
  if (!ReadIsed(reader, rows)) {
    *err = reader.error();
    return false;
  }
  return true;
}

// A new stamp for every build: random, so that no two builds (on this machine or
// another, or after a clock step) ever share one.
std::string NewGenerationStamp() {
  uint64_t bits = 0;
  unsigned char* p = reinterpret_cast<unsigned char*>(&bits);
  size_t got = 0;
  while (got < sizeof bits) {
    ssize_t n = ::getrandom(p + got, sizeof bits - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  char hex[kGenerationDigits + 1];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
  return hex;
}

std::map<std::string, std::string> MetaFor(const std::string& edition, Ymd data_date,
                                           const std::string& generation) {
  return {{"edition", edition},
          {"features", std::to_string(kFeatureByte)},
          {"built", NowIso()},
          {"schema", std::to_string(kSchemaVersion)},
          {"data_date", std::to_string(data_date)},
          {"generation", generation}};
}

void RemoveStale(const std::string& db, const std::string& zip_dir) {
  RemoveStaleTemps(db);
  for (int p = 0; p < 100; ++p) RemoveStaleTemps(ZipIndexPath(zip_dir, p));
}

// Every file ends with the database's stamp, also one without entries: a reader
// tells by it which database the record numbers belong to.
bool WriteZipIndex(FileSet* files, const std::string& zip_dir, const ServedSummary& built,
                   const std::string& generation, std::string* err) {
  std::error_code ec;
  std::filesystem::create_directories(zip_dir, ec);
  const std::string trailer = ZipTrailer(generation);
  for (int p = 0; p < 100; ++p) {
    if (!files->WriteFile(ZipIndexPath(zip_dir, p), built.zip_index[p] + trailer, err))
      return false;
  }
  return true;
}

struct Timings {
  double read = 0, build = 0, write = 0, finish = 0;
};

void PrintSummary(const char* verb, const ServedSummary& built, int64_t licences,
                  int64_t bad_lines, int64_t repaired_lines, const std::string& edition,
                  double seconds) {
  std::fprintf(stderr,
               "samdb: %s %lld licences: %lld records (US %lld, Canada %lld), %lld bad lines, "
               "%lld repaired lines, %lld call changes, %lld zipcodes, edition \"%s\", %.1f s\n",
               verb, static_cast<long long>(licences),
               static_cast<long long>(built.us_records + built.ca_records),
               static_cast<long long>(built.us_records), static_cast<long long>(built.ca_records),
               static_cast<long long>(bad_lines), static_cast<long long>(repaired_lines),
               static_cast<long long>(built.new_calls),
               static_cast<long long>(built.counties),
               edition.c_str(), seconds);
  if (built.active_without_en > 0) {
    std::fprintf(stderr, "samdb: %lld active licences have no EN row (records without name)\n",
                 static_cast<long long>(built.active_without_en));
  }
}

// What the import took beside the licences, when it took any.
void PrintExtras(const CtyTable& cty, const std::string& cty_path,
                 const CentroidTable& centroids) {
  if (!cty_path.empty()) {
    const auto exact = std::count_if(cty.aliases.begin(), cty.aliases.end(),
                                     [](const CtyAlias& a) { return a.exact; });
    std::fprintf(stderr,
                 "samdb: country prefixes from %s: %zu entities, %lld prefixes, %lld callsigns\n",
                 cty_path.c_str(), cty.entities.size(),
                 static_cast<long long>(cty.aliases.size()) - static_cast<long long>(exact),
                 static_cast<long long>(exact));
  }
  if (!centroids.empty()) {
    std::fprintf(stderr, "samdb: zip centroids: %zu zipcodes\n", centroids.size());
  }
}

void PrintStats(const Timings& t) {
  std::fprintf(stderr,
               "samdb: stats: read %.2f s, build %.2f s, write %.2f s, finish %.2f s, "
               "peak RSS %ld KiB\n",
               t.read, t.build, t.write, t.finish, PeakRssKib());
}

std::string ChooseEdition(const std::string& given, Ymd data_date) {
  if (given.empty()) return EditionText(data_date);
  std::string e = given.substr(0, 9);
  e.resize(9, ' ');
  return e;
}

// What the database to be replaced holds, for the checks against the new one.
struct Held {
  int64_t records = 0, canadian_records = 0, county_names = 0;
};

bool CountHeld(Db* db, Held* held, std::string* err) {
  return db->CountRecords(&held->records, err) &&
         db->CountKept(&held->canadian_records, &held->county_names, err);
}

// What the database at `path` holds; nothing when there is none to compare with (no
// file, or not a samdb database).
Held HeldIn(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  Db old;
  std::string err;
  Held held;
  if (!old.OpenReadOnly(path, &err) || !CountHeld(&old, &held, &err)) return {};
  return held;
}

// Why `built` must not replace a database of `old_records` records, or empty. A
// database without US records, or with far fewer than before, comes from a truncated
// or wrong download: served, it would answer "no record" for most callsigns.
std::string Collapse(const ServedSummary& built, int64_t old_records, const std::string& db) {
  const int64_t records = built.us_records + built.ca_records;
  if (built.us_records == 0) {
    return "the licence data holds no active licence, so the new database would answer no "
           "US callsign; an empty database is never what a BBS wants";
  }
  if (records * kCollapseDivisor < old_records) {
    return "the new database would hold " + std::to_string(records) + " records, fewer than half "
           "of the " + std::to_string(old_records) + " in " + db + ": a truncated or wrong "
           "download?";
  }
  return {};
}

// What the new database would lose of what the old one had, beside the US licences,
// unless the sysop chose to leave it out: the Canadian records (an import without
// --ised, or of an empty list) and the county names (without --counties).
std::vector<std::string> Losses(int64_t canadian_records, int64_t county_names, const Held& old,
                                const std::string& db, const DataLeftOut& left_out) {
  std::vector<std::string> lost;
  if (canadian_records == 0 && old.canadian_records > 0 && !left_out.ised) {
    lost.push_back("the new database would hold no Canadian records, so the " +
                   std::to_string(old.canadian_records) + " of " + db +
                   " would go (no --ised list, or one without records)");
  }
  if (county_names == 0 && old.county_names > 0 && !left_out.counties) {
    lost.push_back("the new database would name no county, so the county names of " +
                   std::to_string(old.county_names) + " zipcodes in " + db +
                   " would go (no --counties table, or one naming none of the zipcodes)");
  }
  return lost;
}

// Refuses a collapsed result, or one that loses the Canadian records or the county
// names, unless forced; forced, says what it lets through. `*dropped` tells the
// summary what went.
bool AcceptCount(const ServedSummary& built, const Held& old, const std::string& db, bool force,
                 const DataLeftOut& left_out, std::string* dropped, std::string* err) {
  std::vector<std::string> why =
      Losses(built.ca_records, built.county_names, old, db, left_out);
  const std::string collapse = Collapse(built, old.records, db);
  if (!collapse.empty()) why.insert(why.begin(), collapse);
  if (why.empty()) return true;
  if (force) {
    for (const std::string& w : why) {
      std::fprintf(stderr, "samdb: --force: replacing although %s\n", w.c_str());
    }
    std::vector<std::string> gone;
    if (built.ca_records == 0 && old.canadian_records > 0) {
      gone.push_back(std::to_string(old.canadian_records) + " Canadian records");
    }
    if (built.county_names == 0 && old.county_names > 0) {
      gone.push_back("the county names of " + std::to_string(old.county_names) + " zipcodes");
    }
    for (size_t i = 0; i < gone.size(); ++i) *dropped += (i ? " and " : "") + gone[i];
    return true;
  }
  std::string text;
  for (const std::string& w : why) text += (text.empty() ? "" : "; ") + w;
  *err = text + (text.back() == '?' ? " " : ". ") +
         "Check the files, or give --force to replace the database anyway";
  return false;
}

}  // namespace

Ymd CountsFileDate(const std::string& counts) {
  size_t at = counts.find("File Creation Date:");
  if (at == std::string::npos) return 0;
  std::istringstream in(counts.substr(at + 19, 80));
  std::string weekday, month, day, time, zone, year;
  in >> weekday >> month >> day >> time >> zone >> year;
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int m = 0;
  for (int i = 0; i < 12; ++i) {
    if (month == kMonths[i]) m = i + 1;
  }
  int y = std::atoi(year.c_str());
  int d = std::atoi(day.c_str());
  if (m == 0 || y < 1990 || d < 1 || d > 31) return 0;
  return y * 10000 + m * 100 + d;
}

std::string DataLost(const std::string& old_db, const std::string& built_db,
                     const DataLeftOut& left_out) {
  const Held built = HeldIn(built_db);
  std::string text;
  for (const std::string& w :
       Losses(built.canadian_records, built.county_names, HeldIn(old_db), old_db, left_out)) {
    text += (text.empty() ? "" : "; ") + w;
  }
  return text;
}

std::string ZipIndexPath(const std::string& zip_dir, int prefix) {
  char name[8];
  std::snprintf(name, sizeof name, "ZI.%02d", prefix);
  return (zip_dir.empty() ? std::string(".") : zip_dir) + "/" + name;
}

// The common end of an import and an update, after the served tables are built:
// stores the meta rows, then writes the zip index files and lets every new file
// replace its old one.
bool WriteServedAndReplace(Db* db, FileSet* files, const std::string& zip_dir,
                           const ServedSummary& built,
                           const std::map<std::string, std::string>& meta, Progress* progress,
                           Timings* timings, std::string* err) {
  auto t = Clock::now();
  progress->Show("samdb: writing the database");
  if (!db->WriteMeta(meta, err) || !db->Exec("COMMIT", err)) return false;
  db->Close();
  timings->write = Seconds(t);

  t = Clock::now();
  progress->Show("samdb: writing zip index files");
  // The database was added to the set first, so Commit renames it last: a reader that
  // opens the new database finds every new index file in place already.
  if (!WriteZipIndex(files, zip_dir, built, meta.at("generation"), err) || !files->Commit(err))
    return false;
  timings->finish = Seconds(t);
  return true;
}

// Builds the served tables from the rows stored in `db`.
bool Build(Db* db, const std::vector<CaRow>& ca, const CountyTable& counties, Ymd today,
           ServedSummary* built, int64_t* licences, Progress* progress, Timings* timings,
           std::string* err) {
  auto t = Clock::now();
  progress->Show("samdb: building records and indexes");
  if (!db->BuildServedTables(ca, counties, today, built, err) ||
      !db->CountRows("uls_hd", licences, err)) {
    return false;
  }
  timings->build = Seconds(t);
  return true;
}

// What import and update share while they run: the clock, the progress line, the
// report of bad lines, and how a failure is said.
struct Job {
  Job(const char* what, const char* what_done, bool show_progress, Ymd today_setting)
      : verb(what), done(what_done), progress(show_progress), bad(&progress),
        today(today_setting ? today_setting : Today()) {}
  int Fail(const std::string& why) {
    bad.Flush();
    std::fprintf(stderr, "samdb: %s failed: %s (nothing was replaced)\n", verb, why.c_str());
    return 1;
  }
  const char* verb;
  const char* done;
  Clock::time_point start = Clock::now();
  Progress progress;
  ReportedBadLines bad;
  Timings timings;
  Ymd today;
  std::string err;
};

// The common end of import and update: the served tables from the stored rows, the
// count check, then the new files in place. `data_date_of` gives the database's data
// date from the latest date among the built records.
int BuildAndReplace(Job& job, Db* db, FileSet* files, const std::string& db_path,
                    const std::string& zip_dir, const std::vector<CaRow>& ca,
                    const CountyTable& counties, const Held& old, bool force,
                    const DataLeftOut& left_out, const std::string& edition_setting, bool stats,
                    const std::function<Ymd(Ymd)>& data_date_of) {
  ServedSummary built;
  int64_t licences = 0;
  if (!Build(db, ca, counties, job.today, &built, &licences, &job.progress, &job.timings,
             &job.err)) {
    return job.Fail(job.err);
  }
  job.bad.Flush();
  std::string dropped;
  if (!AcceptCount(built, old, db_path, force, left_out, &dropped, &job.err)) {
    return job.Fail(job.err);
  }
  const Ymd data_date = data_date_of(built.data_date);
  const std::string edition = ChooseEdition(edition_setting, data_date);
  if (!WriteServedAndReplace(db, files, zip_dir, built,
                             MetaFor(edition, data_date, NewGenerationStamp()),
                             &job.progress, &job.timings, &job.err)) {
    return job.Fail(job.err);
  }
  job.progress.Clear();
  PrintSummary(job.done, built, licences, job.bad.count(), job.bad.repaired(), edition,
               Seconds(job.start));
  if (!dropped.empty()) {
    std::fprintf(stderr, "samdb: dropped (--force): the %s that %s held\n", dropped.c_str(),
                 db_path.c_str());
  }
  if (stats) PrintStats(job.timings);
  return 0;
}

int RunImport(const ImportOptions& o) {
  Job job("import", "imported", o.progress, o.today);
  Progress& progress = job.progress;
  ReportedBadLines& bad = job.bad;
  std::string& err = job.err;
  auto fail = [&](const std::string& what) { return job.Fail(what); };

  RemoveStale(o.db, o.zip_dir);
  const Held old = HeldIn(o.db);
  FileSet files;
  std::string temp;
  if (!files.Add(o.db, &temp, &err)) return fail(err);
  Db db;
  if (!db.Open(temp, &err) || !db.CreateSchema(&err) || !db.Exec("BEGIN", &err)) return fail(err);

  // The FCC rows go straight into the private tables, which settle them.
  if (!ReadUlsLocation(o.uls, true, o.limits, kBatchRows, StoreInto(&db), &bad, &progress,
                       &err)) {
    return fail(err);
  }
  std::vector<CaRow> ca;
  if (!o.ised.empty()) {
    progress.Show("samdb: reading " + o.ised);
    if (!ReadIsedFile(o.ised, o.limits, &ca, &bad, &err) || !db.WriteIsed(ca, &err)) {
      return fail(err);
    }
  }
  CountyTable counties;
  CentroidTable centroids;
  for (const std::string& c : o.counties) {
    progress.Show("samdb: reading " + c);
    if (!ReadCounties(c, &counties, &bad, &err, o.limits, o.centroids ? &centroids : nullptr)) {
      return fail(err);
    }
  }
  if (!db.WriteCountySource(counties, &err) || !db.WriteCentroids(centroids, &err)) {
    return fail(err);
  }
  std::error_code ec;
  const std::string cty_path =
      o.cty ? *o.cty
            : (std::filesystem::is_regular_file(o.packaged_cty, ec) ? o.packaged_cty : "");
  CtyTable cty;
  if (!cty_path.empty()) {
    progress.Show("samdb: reading " + cty_path);
    if (!ReadCty(cty_path, &cty, &bad, &err, o.limits) || !db.WriteCty(cty, &err)) {
      return fail(err);
    }
  }
  job.timings.read = Seconds(job.start);

  std::string counts;
  const Ymd counts_date =
      ReadSmallMember(o.uls, "counts", &counts) ? CountsFileDate(counts) : Ymd{0};
  const int rc =
      BuildAndReplace(job, &db, &files, o.db, o.zip_dir, ca, counties, old, o.force, o.left_out,
                      o.edition, o.stats, [&](Ymd built_date) {
                        return counts_date != 0 ? counts_date : built_date;
                      });
  if (rc == 0) PrintExtras(cty, cty_path, centroids);
  return rc;
}

int RunUpdate(const UpdateOptions& o) {
  Job job("update", "updated", o.progress, o.today);
  Progress& progress = job.progress;
  ReportedBadLines& bad = job.bad;
  std::string& err = job.err;
  auto fail = [&](const std::string& what) { return job.Fail(what); };
  std::error_code ec;
  if (!std::filesystem::is_regular_file(o.db, ec)) return fail(o.db + ": no such database");

  RemoveStale(o.db, o.zip_dir);
  FileSet files;
  std::string temp;
  progress.Show("samdb: copying " + o.db);
  if (!files.CopyFrom(o.db, o.db, &err) || !files.Add(o.db, &temp, &err)) return fail(err);
  Db db;
  std::map<std::string, std::string> meta;
  if (!db.Open(temp, &err)) return fail(err);
  if (std::string problem = db.SchemaProblem(); !problem.empty()) {
    return fail(o.db + ": " + problem);
  }
  if (!db.LoadMeta(&meta, &err)) return fail(err);
  if (meta.count("schema") == 0) return fail(o.db + ": not a samdb database");
  Held old;
  if (!CountHeld(&db, &old, &err)) return fail(err);
  if (!db.CreateSchema(&err) || !db.Exec("BEGIN", &err)) return fail(err);

  Ymd data_date = static_cast<Ymd>(std::atol(meta["data_date"].c_str()));
  Ymd counts_date = 0;
  for (const std::string& daily : o.dailies) {
    // A day's files are small: they are settled in memory, then replace the rows of
    // every USI they hold.
    UlsTables rows;
    if (!ReadUlsLocation(daily, false, o.limits, SIZE_MAX, CollectInto(&rows), &bad, &progress,
                         &err)) {
      return fail(err);
    }
    progress.Show("samdb: applying " + daily);
    if (!db.ApplyDaily(rows, &err)) return fail(err);
    std::string counts;
    if (ReadSmallMember(daily, "counts", &counts)) {
      counts_date = std::max(counts_date, CountsFileDate(counts));
    }
  }
  job.timings.read = Seconds(job.start);

  std::vector<CaRow> ca;
  CountyTable counties;
  if (!db.LoadIsed(&ca, &err) || !db.LoadCountySource(&counties, &err)) return fail(err);
  return BuildAndReplace(job, &db, &files, o.db, o.zip_dir, ca, counties, old, o.force, {},
                         o.edition, o.stats, [&](Ymd built_date) {
                           return std::max<Ymd>({data_date, counts_date, built_date});
                         });
}

}  // namespace samapi::import
