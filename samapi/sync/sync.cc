#include "samapi/sync/sync.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "samapi/import/db_store.h"
#include "samapi/import/file_set.h"
#include "samapi/import/importer.h"
#include "samapi/import/input_source.h"

namespace samapi::sync {
namespace {

namespace fs = std::filesystem;
using import::Ymd;

// A file counts as applied by its creation time in the archive's counts file,
// "File Creation Date: Sun Oct  3 17:59:04 EDT 2021", as 20211003175904: a weekly
// and the daily of the same Sunday differ only in the time of day.
using Stamp = int64_t;

Stamp CountsStamp(const std::string& counts) {
  const Ymd date = import::CountsFileDate(counts);
  if (date == 0) return 0;
  size_t at = counts.find("File Creation Date:");
  std::istringstream in(counts.substr(at + 19, 80));
  std::string weekday, month, day, time;
  in >> weekday >> month >> day >> time;
  int h = 0, m = 0, s = 0;
  if (std::sscanf(time.c_str(), "%d:%d:%d", &h, &m, &s) != 3 || h > 23 || m > 59 || s > 60) {
    h = m = s = 0;
  }
  return Stamp{date} * 1000000 + h * 10000 + m * 100 + s;
}

std::string StampText(Stamp s) {
  char buf[32];
  const auto part = [s](int64_t div, int64_t mod) { return static_cast<int>(s / div % mod); };
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", part(10000000000, 10000),
                part(100000000, 100), part(1000000, 100), part(10000, 100), part(100, 100));
  return buf;
}

std::string NowText() {
  std::time_t t = std::time(nullptr);
  std::tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

enum class Kind { kWeekly, kDaily, kIsed, kGeonames };

struct Source {
  std::string name;  // in the state file
  Kind kind;
  std::string url;
  std::string file;  // in the download directory
};

std::vector<Source> Sources(const SyncOptions& o) {
  std::string base = o.fcc_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::vector<Source> s = {{"weekly", Kind::kWeekly, base + "/complete/l_amat.zip", "l_amat.zip"}};
  for (const char* day : {"sun", "mon", "tue", "wed", "thu", "fri", "sat"}) {
    const std::string file = std::string("l_am_") + day + ".zip";
    s.push_back({std::string("daily-") + day, Kind::kDaily, base + "/daily/" + file, file});
  }
  if (!o.ised_url.empty()) s.push_back({"ised", Kind::kIsed, o.ised_url, "amateur_delim.zip"});
  if (!o.geonames_url.empty()) {
    s.push_back({"geonames", Kind::kGeonames, o.geonames_url, "US.zip"});
  }
  return s;
}

// The state file: one line per source, "NAME<TAB>key=value<TAB>...", and one line
// "db" for what the database was built from.
using Fields = std::map<std::string, std::string>;
using State = std::map<std::string, Fields>;

std::string Clean(std::string v) {
  for (char& c : v) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return v;
}

State LoadState(const std::string& path) {
  State state;
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return state;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, f) != nullptr) {
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::istringstream in(line);
    std::string name, field;
    if (!std::getline(in, name, '\t') || name.empty() || name[0] == '#') continue;
    Fields& fields = state[name];
    while (std::getline(in, field, '\t')) {
      size_t eq = field.find('=');
      if (eq != std::string::npos) fields[field.substr(0, eq)] = field.substr(eq + 1);
    }
  }
  std::fclose(f);
  return state;
}

bool SaveState(const std::string& path, const State& state, std::string* err) {
  std::string text = "# samdb sync: what was fetched and what the database was built from\n";
  for (const auto& [name, fields] : state) {
    if (fields.empty()) continue;
    text += name;
    for (const auto& [k, v] : fields) text += "\t" + k + "=" + Clean(v);
    text += "\n";
  }
  return WriteFileAtomically(path, text, 0644, err);
}

std::string Get(const Fields& f, const char* key) {
  auto it = f.find(key);
  return it == f.end() ? std::string() : it->second;
}

Stamp StampOf(const Fields& f, const char* key) {
  auto it = f.find(key);
  return it == f.end() ? 0 : std::atoll(it->second.c_str());
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Checks a downloaded archive before anything reads it for the database: it opens,
// every member unpacks with a matching CRC, the members that `kind` needs are there,
// and an FCC file's counts date parses. Fills `stamp` for FCC files.
bool CheckArchive(const std::string& path, Kind kind, Stamp* stamp, std::string* err) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (z == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    *err = std::string("not a readable zip archive (") + zip_error_strerror(&ze) + ")";
    zip_error_fini(&ze);
    return false;
  }
  std::unique_ptr<zip_t, void (*)(zip_t*)> guard(z, [](zip_t* a) { zip_discard(a); });
  std::set<std::string> members;
  std::string counts;
  std::vector<char> buf(1 << 16);
  const zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* raw = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    std::string name = raw != nullptr ? raw : "";
    std::string base = Lower(name.substr(name.find_last_of('/') + 1));
    if (base.empty()) continue;  // a folder
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (f == nullptr) {
      *err = name + ": " + zip_strerror(z);
      return false;
    }
    int64_t total = 0;
    for (;;) {
      zip_int64_t got = zip_fread(f, buf.data(), buf.size());
      if (got < 0) {  // libzip checks the CRC at the member's end
        *err = name + ": " + zip_file_strerror(f);
        zip_fclose(f);
        return false;
      }
      if (got == 0) break;
      total += got;
      if (total > import::kMaxInputBytes) {
        *err = name + ": unpacks to more than " + import::LimitText(import::kMaxInputBytes);
        zip_fclose(f);
        return false;
      }
      if (base == "counts" && counts.size() < 65536) counts.append(buf.data(), got);
    }
    zip_fclose(f);
    members.insert(base);
  }
  std::vector<std::string> need;
  switch (kind) {
    case Kind::kWeekly:
      need = {"en.dat", "hd.dat", "am.dat", "counts"};
      break;
    case Kind::kDaily:
      need = {"counts"};
      break;
    case Kind::kIsed:
      need = {"amateur_delim.txt"};
      break;
    case Kind::kGeonames:
      need = {"us.txt"};
      break;
  }
  for (const std::string& m : need) {
    if (members.count(m) == 0) {
      *err = "no " + m + " in the archive";
      return false;
    }
  }
  if (kind == Kind::kWeekly || kind == Kind::kDaily) {
    *stamp = CountsStamp(counts);
    if (*stamp == 0) {
      *err = "the counts file has no creation date";
      return false;
    }
  }
  return true;
}

// Unpacks US.txt of the GeoNames archive beside it (the import reads the table).
bool ExtractCounties(const std::string& zip_path, const std::string& out, std::string* err) {
  import::InputFile in;
  if (!import::OpenMember(zip_path, "US.txt", &in, err)) {
    if (err->empty()) *err = zip_path + ": no US.txt";
    return false;
  }
  std::string text;
  std::vector<char> buf(1 << 16);
  for (;;) {
    int64_t got = in.source->Read(buf.data(), buf.size());
    if (got < 0) {
      *err = in.display_name + ": " + in.source->error();
      return false;
    }
    if (got == 0) break;
    text.append(buf.data(), static_cast<size_t>(got));
  }
  return WriteFileAtomically(out, text, 0644, err);
}

// A directory of ours: made when missing, never a link.
bool EnsureDirectory(const std::string& path, std::string* err) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    *err = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *err = path + ": not a directory";
    return false;
  }
  return true;
}

// Held for the whole run, so that two syncs never work on the same files at once.
class Lock {
 public:
  ~Lock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Take(const std::string& path, std::string* err) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      *err = path + ": " + (fd_ < 0 ? std::strerror(errno) : "not a plain file");
      return false;
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      *err = errno == EWOULDBLOCK ? "another samdb sync is running (it holds " + path + ")"
                                  : path + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }

 private:
  int fd_ = -1;
};

struct Daily {
  std::string path;
  std::string file;
  Stamp stamp = 0;
};

struct Plan {
  bool import = false;
  std::string why;  // of the import
  std::vector<Daily> dailies;
};

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What the database needs, from the checked files at hand and what it was built from.
Plan MakePlan(const SyncOptions& o, const std::vector<Source>& sources, const State& state,
              const std::string& dl_dir) {
  Plan plan;
  auto fields = [&](const std::string& name) {
    auto it = state.find(name);
    return it == state.end() ? Fields{} : it->second;
  };
  const Fields db = fields("db");
  const Stamp weekly = StampOf(fields("weekly"), "stamp");
  const Stamp built_weekly = StampOf(db, "weekly");
  if (!Exists(o.db)) {
    plan.import = true;
    plan.why = "no database yet";
  } else if (weekly > built_weekly) {
    plan.import = true;
    plan.why = "a new weekly file";
  }
  for (const Source& s : sources) {
    if ((s.kind == Kind::kIsed || s.kind == Kind::kGeonames) &&
        Get(fields(s.name), "pending") == "1" && !plan.import) {
      plan.import = true;
      plan.why = s.kind == Kind::kIsed ? "a new Canadian list" : "new county names";
    }
  }
  const Stamp after = plan.import ? weekly : std::max(weekly, StampOf(db, "daily"));
  std::set<Stamp> seen;
  for (const Source& s : sources) {
    if (s.kind != Kind::kDaily) continue;
    const std::string path = dl_dir + "/" + s.file;
    const Stamp stamp = StampOf(fields(s.name), "stamp");
    if (stamp > after && Exists(path) && seen.insert(stamp).second) {
      plan.dailies.push_back({path, s.file, stamp});
    }
  }
  std::sort(plan.dailies.begin(), plan.dailies.end(),
            [](const Daily& a, const Daily& b) { return a.stamp < b.stamp; });
  return plan;
}

std::string Describe(const Plan& plan) {
  std::string text;
  if (plan.import) text = "import l_amat.zip (" + plan.why + ")";
  if (!plan.dailies.empty()) {
    text += text.empty() ? "apply " : ", then apply ";
    for (size_t k = 0; k < plan.dailies.size(); ++k) {
      if (k > 0) text += ", ";
      text += plan.dailies[k].file + " of " + StampText(plan.dailies[k].stamp);
    }
  }
  return text;
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "samdb: sync failed: %s (the database was not changed)\n", why.c_str());
  return kSyncFailed;
}

int64_t RecordCount(const std::string& path) {
  import::Db db;
  std::string err;
  int64_t n = 0;
  if (!db.OpenReadOnly(path, &err) || !db.CountRecords(&n, &err)) return 0;
  return n;
}

// An import followed by dailies is built in `stage` and then put in place as one set,
// so that the readers never see the database of the weekly alone.
bool ImportAndUpdate(const SyncOptions& o, const import::ImportOptions& imp,
                     const std::vector<std::string>& dailies, const std::string& stage,
                     std::string* err) {
  std::error_code ec;
  fs::remove_all(stage, ec);
  if (!EnsureDirectory(stage, err)) return false;
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(dir, e);
    }
  } cleanup{stage};
  import::ImportOptions si = imp;
  si.db = stage + "/sam.db";
  si.zip_dir = stage;
  // Checked below against the database it replaces, not the empty stage.
  si.force = true;
  if (import::RunImport(si) != 0) {
    *err = "the import failed";
    return false;
  }
  import::UpdateOptions su;
  su.dailies = dailies;
  su.db = si.db;
  su.zip_dir = stage;
  su.progress = o.progress;
  su.force = true;
  if (import::RunUpdate(su) != 0) {
    *err = "the update failed";
    return false;
  }
  const int64_t built = RecordCount(si.db);
  const int64_t old = RecordCount(o.db);
  if (!o.force && (built == 0 || built < old / import::kCollapseDivisor)) {
    *err = "the new database holds " + std::to_string(built) + " records, the one it would " +
           "replace " + std::to_string(old) + ": a truncated or wrong download (see --force)";
    return false;
  }
  if (const std::string lost = import::DataLost(o.db, si.db, imp.left_out);
      !o.force && !lost.empty()) {
    *err = lost + " (see --force)";
    return false;
  }
  import::FileSet files;
  if (!files.CopyFrom(o.db, si.db, err)) return false;
  for (int p = 0; p < 100; ++p) {
    if (!files.CopyFrom(import::ZipIndexPath(o.zip_dir, p), import::ZipIndexPath(stage, p), err)) {
      return false;
    }
  }
  return files.Commit(err);
}

int DryRun(const SyncOptions& o, const std::vector<Source>& sources, const State& state,
           const std::string& dl_dir) {
  bool fetch = false;
  bool failed = false;
  for (const Source& s : sources) {
    Validators have;
    auto it = state.find(s.name);
    if (it != state.end() && Exists(dl_dir + "/" + s.file) && Get(it->second, "url") == s.url) {
      have = {Get(it->second, "etag"), Get(it->second, "last_modified")};
    }
    FetchResult r = Probe(s.url, have, o.fetch);
    if (r.status == FetchStatus::kUnchanged) {
      std::fprintf(stderr, "samdb: sync: unchanged: %s\n", s.url.c_str());
    } else if (r.status == FetchStatus::kFetched) {
      fetch = true;
      std::fprintf(stderr, "samdb: sync: would fetch %s (%s)\n", s.url.c_str(),
                   r.size >= 0 ? (std::to_string(r.size) + " bytes").c_str() : "size unknown");
    } else if (s.kind == Kind::kDaily && (r.http_status == 404 || r.http_status == 410)) {
      std::fprintf(stderr, "samdb: sync: not on the server: %s\n", s.url.c_str());
    } else {
      failed = true;
      std::fprintf(stderr, "samdb: sync: cannot reach %s: %s\n", s.url.c_str(), r.error.c_str());
    }
  }
  Plan plan = MakePlan(o, sources, state, dl_dir);
  const std::string todo = Describe(plan);
  std::fprintf(stderr, "samdb: sync: dry run: %s%s\n",
               todo.empty() ? "nothing to apply from the files at hand" : ("would " + todo).c_str(),
               fetch ? "; and what the new files bring" : "");
  if (failed) return kSyncFailed;
  return fetch || !todo.empty() ? kSyncUpdated : kSyncNothingNew;
}

}  // namespace

int RunSync(const SyncOptions& o) {
  const std::string state_dir =
      !o.state_dir.empty() ? o.state_dir : fs::path(o.db).parent_path().string();
  const std::string dir = state_dir.empty() ? "." : state_dir;
  const std::string state_path = dir + "/samdb-sync.state";
  const std::string dl_dir = dir + "/samdb-sync.d";
  const std::vector<Source> sources = Sources(o);
  State state = LoadState(state_path);
  if (o.dry_run) return DryRun(o, sources, state, dl_dir);

  std::string err;
  // The state directory of a first sync (--state, or the database's directory).
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST)
    return Fail(dir + ": " + std::strerror(errno));
  Lock lock;
  if (!lock.Take(dir + "/samdb-sync.lock", &err)) return Fail(err);
  if (!EnsureDirectory(dl_dir, &err)) return Fail(err);
  state = LoadState(state_path);  // as the last run left it, now that it is ours

  int failures = 0;
  int fetched = 0;
  std::string unpublished;
  for (const Source& s : sources) {
    const std::string path = dl_dir + "/" + s.file;
    Fields& f = state[s.name];
    Validators have;
    if (Exists(path) && Get(f, "url") == s.url) {
      have = {Get(f, "etag"), Get(f, "last_modified")};
    }
    FetchResult r = Fetch(s.url, have, path + ".part", s.file, o.fetch);
    if (r.status == FetchStatus::kFailed && s.kind == Kind::kDaily &&
        (r.http_status == 404 || r.http_status == 410)) {
      // Not every day has its file on the server: nothing to apply from it.
      unpublished += (unpublished.empty() ? "" : ", ") + s.file;
      f["checked"] = NowText();
      continue;
    }
    if (r.status == FetchStatus::kUnchanged) f["checked"] = NowText();
    if (r.status == FetchStatus::kFailed) {
      std::fprintf(stderr, "samdb: sync: %s: %s\n", s.url.c_str(), r.error.c_str());
      ++failures;
      continue;
    }
    if (r.status == FetchStatus::kUnchanged) continue;
    Stamp stamp = 0;
    if (!CheckArchive(path + ".part", s.kind, &stamp, &err)) {
      const std::string bad = path + ".bad";
      ::rename((path + ".part").c_str(), bad.c_str());
      DropPartial(path + ".part");
      std::fprintf(stderr, "samdb: sync: %s is damaged: %s; set aside as %s, not applied\n",
                   s.url.c_str(), err.c_str(), bad.c_str());
      ++failures;
      continue;
    }
    if (::rename((path + ".part").c_str(), path.c_str()) != 0) {
      std::fprintf(stderr, "samdb: sync: %s: %s\n", path.c_str(), std::strerror(errno));
      ++failures;
      continue;
    }
    ::unlink((path + ".part.meta").c_str());
    if (s.kind == Kind::kGeonames && !ExtractCounties(path, dl_dir + "/US.txt", &err)) {
      std::fprintf(stderr, "samdb: sync: %s\n", err.c_str());
      ++failures;
      continue;
    }
    ++fetched;
    f = Fields{{"url", s.url},
               {"etag", r.validators.etag},
               {"last_modified", r.validators.last_modified},
               {"size", std::to_string(r.size)},
               {"fetched", NowText()},
               {"checked", NowText()},
               {"pending", "1"}};
    if (stamp != 0) f["stamp"] = std::to_string(stamp);
    if (stamp != 0) f["counts_date"] = StampText(stamp);
  }
  if (!unpublished.empty()) {
    std::fprintf(stderr, "samdb: sync: not on the server: %s\n", unpublished.c_str());
  }
  // What was fetched and checked is kept, so that it is not fetched again.
  if (!SaveState(state_path, state, &err)) return Fail(err);
  if (failures > 0) {
    return Fail(std::to_string(failures) + " of " + std::to_string(sources.size()) +
                " downloads failed or were damaged");
  }
  if (!Exists(dl_dir + "/l_amat.zip")) return Fail("no weekly file l_amat.zip at hand");

  const Plan plan = MakePlan(o, sources, state, dl_dir);
  if (!plan.import && plan.dailies.empty()) {
    for (const Source& s : sources) state[s.name].erase("pending");
    SaveState(state_path, state, &err);
    const Fields& db = state["db"];
    std::fprintf(stderr,
                 "samdb: sync: nothing new (%d files fetched; the database holds the "
                 "weekly of %s and the dailies to %s)\n",
                 fetched, StampText(StampOf(db, "weekly")).c_str(),
                 StampOf(db, "daily") ? StampText(StampOf(db, "daily")).c_str() : "none");
    return kSyncNothingNew;
  }

  std::vector<std::string> dailies;
  for (const Daily& d : plan.dailies) dailies.push_back(d.path);
  bool ok = false;
  if (plan.import) {
    import::ImportOptions imp;
    imp.uls = dl_dir + "/l_amat.zip";
    if (!o.ised_url.empty() && Exists(dl_dir + "/amateur_delim.zip")) {
      imp.ised = dl_dir + "/amateur_delim.zip";
    }
    if (!o.geonames_url.empty() && Exists(dl_dir + "/US.zip")) {
      if (!Exists(dl_dir + "/US.txt") &&
          !ExtractCounties(dl_dir + "/US.zip", dl_dir + "/US.txt", &err)) {
        return Fail(err);
      }
      imp.counties = {dl_dir + "/US.txt"};
    }
    imp.db = o.db;
    imp.zip_dir = o.zip_dir;
    imp.progress = o.progress;
    imp.force = o.force;
    // Left out on the sysop's word, not for a missing download.
    imp.left_out.ised = o.ised_url.empty();
    imp.left_out.counties = o.geonames_url.empty();
    if (dailies.empty()) {
      ok = import::RunImport(imp) == 0;
      if (!ok) err = "the import failed";
    } else {
      ok = ImportAndUpdate(o, imp, dailies, dl_dir + "/stage", &err);
    }
  } else {
    import::UpdateOptions upd;
    upd.dailies = dailies;
    upd.db = o.db;
    upd.zip_dir = o.zip_dir;
    upd.progress = o.progress;
    upd.force = o.force;
    ok = import::RunUpdate(upd) == 0;
    if (!ok) err = "the update failed";
  }
  if (!ok) return Fail(err + "; " + Describe(plan) + " is tried again next time");

  Fields& db = state["db"];
  if (plan.import) {
    db["weekly"] = state["weekly"]["stamp"];
    db["daily"] = "0";
  }
  if (!plan.dailies.empty()) db["daily"] = std::to_string(plan.dailies.back().stamp);
  db["applied"] = NowText();
  for (const Source& s : sources) state[s.name].erase("pending");
  if (!SaveState(state_path, state, &err)) {
    std::fprintf(stderr, "samdb: sync: %s\n", err.c_str());
  }
  std::fprintf(stderr, "samdb: sync: updated: %s\n", Describe(plan).c_str());
  return kSyncUpdated;
}

CLI::App* AddSyncCommand(CLI::App& app, SyncOptions* o) {
  CLI::App* sync = app.add_subcommand(
      "sync",
      "Fetch the licence files that changed (FCC weekly and daily files, ISED list, GeoNames "
      "ZIP codes), check them, and import or update the database with them in one "
      "replacement. Exit status 0 updated, 3 nothing new, 1 failed (nothing replaced).");
  sync->add_option("--db", o->db, "the database to build or update")->required();
  sync->add_option("--zip-dir", o->zip_dir, "directory of the ZI.nn files (the data path)")
      ->required();
  sync->add_option("--state", o->state_dir,
                   "directory of the state file, the lock and the downloads (default: the "
                   "database's directory)");
  sync->add_option("--fcc-base", o->fcc_base,
                   "FCC location before /complete/l_amat.zip and /daily/l_am_ddd.zip")
      ->capture_default_str();
  sync->add_option("--ised-url", o->ised_url, "the ISED amateur_delim.zip (empty: none)")
      ->capture_default_str();
  sync->add_option("--geonames-url", o->geonames_url, "the GeoNames US.zip (empty: none)")
      ->capture_default_str();
  sync->add_flag("--no-ised", o->no_ised, "no Canadian records (as --ised-url \"\")");
  sync->add_flag("--no-geonames", o->no_geonames, "no county names (as --geonames-url \"\")");
  sync->add_flag("--dry-run", o->dry_run, "say what would be fetched and applied, change nothing");
  sync->add_flag("--force", o->force, "as for import and update");
  sync->add_option("--timeout", o->fetch.stall_timeout_s,
                   "seconds without data (or to connect) before a download attempt fails")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600));
  sync->add_option("--retries", o->fetch.retries, "further attempts after a transient failure")
      ->capture_default_str()
      ->check(CLI::Range(0, 10));
  sync->add_option("--retry-delay", o->fetch.retry_delay_s,
                   "seconds before the first retry, doubled for each next one")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 600.0));
  sync->callback([o] {
    o->fetch.connect_timeout_s = o->fetch.stall_timeout_s;
    if (o->no_ised) o->ised_url.clear();
    if (o->no_geonames) o->geonames_url.clear();
  });
  return sync;
}

void PrintSyncState(const std::string& db, const std::string& state_dir, std::FILE* out) {
  std::string dir = !state_dir.empty() ? state_dir : fs::path(db).parent_path().string();
  if (dir.empty()) dir = ".";
  const std::string path = dir + "/samdb-sync.state";
  const State state = LoadState(path);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    std::fprintf(out, "sync                   never run (no %s)\n", path.c_str());
    return;
  }
  std::fprintf(out, "sync state             %s\n", path.c_str());
  if (state.empty()) {
    std::fprintf(out, "sync                   nothing fetched yet\n");
    return;
  }
  auto value = [](const Fields& f, const char* key) {
    auto it = f.find(key);
    return it == f.end() || it->second.empty() ? std::string("-") : it->second;
  };
  auto stamp = [](const std::string& v) {
    char* end = nullptr;
    long long n = std::strtoll(v.c_str(), &end, 10);
    return n > 0 && end && *end == '\0' ? StampText(n) : std::string("-");
  };
  if (auto it = state.find("db"); it != state.end()) {
    std::fprintf(out, "sync built from        weekly of %s, dailies up to %s, applied %s\n",
                 stamp(value(it->second, "weekly")).c_str(),
                 stamp(value(it->second, "daily")).c_str(), value(it->second, "applied").c_str());
  }
  for (const auto& [name, f] : state) {
    if (name == "db") continue;
    std::fprintf(out, "sync %-17s counts %s, changed %s, checked %s\n", name.c_str(),
                 value(f, "counts_date").c_str(), value(f, "fetched").c_str(),
                 value(f, "checked").c_str());
  }
}

}  // namespace samapi::sync
