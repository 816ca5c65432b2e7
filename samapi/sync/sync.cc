/*
 * Brings a directory of downloads up to date with the servers, then the database up to date with
 * that directory, and remembers both in a small text file between runs. RunSync fetches each
 * source to a ".part" file, checks it, renames it into place and notes its validators and stamp in
 * the State. MakePlan then compares those notes with the "db" line to choose between a fresh
 * import, the dailies still to apply, or both. The state is saved after the downloads and again
 * once the database is in place, so a failed import is tried again without a new download. The
 * lock has to be taken before the state is read or the download directory touched.
 */
#include "samapi/sync/sync.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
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

#include "platform/cli_errors.h"
#include "samapi/import/db_store.h"
#include "samapi/import/file_set.h"
#include "samapi/import/importer.h"
#include "samapi/import/input_source.h"
#include "samapi/sync/archive.h"

namespace samapi::sync {
namespace {

namespace fs = std::filesystem;
using import::Ymd;

// A counts date may lie this far ahead of the clock (the FCC writes its own time zone).
constexpr int64_t kFutureSlackSeconds = 24 * 3600;
// The most the state file may hold: a few hundred bytes per source.
constexpr size_t kMaxStateBytes = 1 << 20;

// A nonzero o.now stands in for the clock when stamps are judged; NowText takes the real clock
// regardless.
int64_t Now(const SyncOptions& o) { return o.now != 0 ? o.now : std::time(nullptr); }

// Stamps after this are in the future: never applied, and never taken as what the
// database holds (a state that an earlier version filled from such a file).
Stamp FutureAfter(const SyncOptions& o) { return StampOfTime(Now(o) + kFutureSlackSeconds); }

// UTC in a fixed form such as "2021-10-03T21:59:04Z", 20 characters, so the 32-byte buffer holds
// it with its terminator.
std::string NowText() {
  std::time_t t = std::time(nullptr);
  std::tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// One file to download. Sources fills it by position, so the order of the fields matters; `name`
// must not be "db", which is the database's own line in the state.
struct Source {
  std::string name;  // in the state file
  Kind kind;
  std::string url;
  std::string file;  // in the download directory
};

// The order counts later: MakePlan keeps the first of two dailies with the same stamp, and names
// the first list that calls for an import. A list whose URL is empty is left out, but its line in
// the state file survives.
std::vector<Source> Sources(const SyncOptions& o) {
  // Trailing slashes go, so that a base given with or without them yields the same URLs. RunSync
  // compares the URL with the recorded one and sends no validators when they differ.
  std::string base = o.fcc_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::vector<Source> s = {{"weekly", Kind::kWeekly, base + "/complete/l_amat.zip", "l_amat.zip"}};
  for (const char* day : {"sun", "mon", "tue", "wed", "thu", "fri", "sat"}) {
    // For "sun" this gives the file l_am_sun.zip, the state name daily-sun and a URL ending in
    // /daily/l_am_sun.zip.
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

// Tabs and line ends separate fields and records in the state file, so one inside a value, such as
// an ETag, would break the line apart. An "=" may stay, because LoadState splits at the first one.
std::string Clean(std::string v) {
  for (char& c : v) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return v;
}

// The state as the last run left it: empty when there is none; false with `err` when
// the name holds something else than a plain file of ours (a link, a FIFO, a device).
bool LoadState(const std::string& path, State* out, std::string* err) {
  State& state = *out;
  state.clear();
  std::string text;
  // ReadSmallFile returns false with `err` empty when the file does not exist; that is a first run
  // and counts as success with an empty state.
  if (!ReadSmallFile(path, kMaxStateBytes, &text, err)) return err->empty();
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::istringstream in(line);
    std::string name, field;
    if (!std::getline(in, name, '\t') || name.empty() || name[0] == '#') continue;
    // Two lines with the same name merge, and the later value of a key wins.
    Fields& fields = state[name];
    while (std::getline(in, field, '\t')) {
      // Split at the first "=": etag="a=b" gives the key etag and the value "a=b", quotes
      // included. A field without "=" is dropped.
      size_t eq = field.find('=');
      if (eq != std::string::npos) fields[field.substr(0, eq)] = field.substr(eq + 1);
    }
  }
  return true;
}

// Writes back what LoadState read, including lines of sources that this run does not use. Comment
// lines other than the heading are lost.
bool SaveState(const std::string& path, const State& state, std::string* err) {
  std::string text = "# samdb sync: what was fetched and what the database was built from\n";
  for (const auto& [name, fields] : state) {
    // RunSync creates an entry for a source just by looking it up; one that never got a field is
    // not worth a line.
    if (fields.empty()) continue;
    text += name;
    for (const auto& [k, v] : fields) text += "\t" + k + "=" + Clean(v);
    text += "\n";
  }
  return WriteFileAtomically(path, text, 0644, err);
}

// A missing key and an empty value look the same to the caller. Unlike operator[], find adds no
// entry and works on a const map.
std::string Get(const Fields& f, const char* key) {
  auto it = f.find(key);
  return it == f.end() ? std::string() : it->second;
}

// 0, the stamp of nothing, for a missing key and for text that does not start with a number.
Stamp StampOf(const Fields& f, const char* key) {
  auto it = f.find(key);
  return it == f.end() ? 0 : std::atoll(it->second.c_str());
}

// A stamp of the state, unless it lies after `future` (then 0: nothing trusted).
Stamp TrustedStampOf(const Fields& f, const char* key, Stamp future) {
  // Stamps compare as plain numbers because the year comes first. With the clock at noon UTC on 3
  // October 2021 the limit is 20211004120000, so a recorded 20991231000000 reads as 0 and cannot
  // hold back real files.
  const Stamp s = StampOf(f, key);
  return s > future ? 0 : s;
}

// Unpacks US.txt of the GeoNames archive beside it (the import reads the table), as
// it streams: within the archive check's limit, never whole in memory.
bool ExtractCounties(const SyncOptions& o, const std::string& zip_path, const std::string& out,
                     std::string* err) {
  // A limit of 0 in archive_limits means the default for the kind, as ArchiveLimits defines it.
  const int64_t max =
      o.archive_limits.member > 0 ? o.archive_limits.member : MaxMemberBytes(Kind::kGeonames);
  import::InputFile in;
  if (!import::OpenMember(zip_path, "US.txt", &in, err, max)) {
    if (err->empty()) *err = zip_path + ": no US.txt";
    return false;
  }
  // The temporary file lies beside `out`, so the rename stays within one file system and readers
  // find either the old table or the complete new one.
  std::string temp = out + ".tmp." + std::to_string(::getpid()) + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    *err = temp + ": " + std::strerror(errno);
    return false;
  }
  std::vector<char> buf(1 << 16);
  bool ok = true;
  for (;;) {
    int64_t got = in.source->Read(buf.data(), buf.size());
    if (got < 0) {
      *err = in.display_name + ": " + in.source->error();
      ok = false;
      break;
    }
    if (got == 0) break;
    // write may take fewer bytes than it was given, so the loop goes on from where it stopped
    // until the buffer is out.
    size_t done = 0;
    while (ok && done < static_cast<size_t>(got)) {
      ssize_t w = ::write(fd, buf.data() + done, static_cast<size_t>(got) - done);
      if (w < 0 && errno == EINTR) continue;
      // A write of 0 bytes sets no errno; it is reported as EIO, since trying again could loop
      // forever.
      if (w <= 0) {
        *err = temp + ": " + std::strerror(w < 0 ? errno : EIO);
        ok = false;
      } else {
        done += static_cast<size_t>(w);
      }
    }
    if (!ok) break;
  }
  // mkostemp creates the file with mode 0600, so it is opened to other readers here. The fsync
  // comes before the rename, so that a crash does not leave the final name on data that never
  // reached the disk.
  if (ok && (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0)) {
    *err = temp + ": " + std::strerror(errno);
    ok = false;
  }
  ::close(fd);
  if (ok && ::rename(temp.c_str(), out.c_str()) != 0) {
    *err = out + ": " + std::strerror(errno);
    ok = false;
  }
  // After a successful rename the temporary name is gone; after a failure it is still there and
  // has to be removed.
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

// A directory of ours: made when missing, never a link.
bool EnsureDirectory(const std::string& path, std::string* err) {
  // EEXIST says only that the name is taken, by whatever it may be; the lstat below decides. As
  // lstat does not follow links, a link to a directory is refused too.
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
  // Closing the descriptor releases the lock. The file itself stays: if it were removed, one run
  // could lock a new file while another still held the old one.
  ~Lock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Call it once per object, as a second call would lose the first descriptor. After a failure the
  // destructor still closes what was opened.
  bool Take(const std::string& path, std::string* err) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      *err = path + ": " + (fd_ < 0 ? std::strerror(errno) : "not a plain file");
      return false;
    }
    // LOCK_NB reports a running sync at once instead of waiting for it. The kernel drops the lock
    // when its holder ends, so a killed run leaves nothing to clear by hand.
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

// A daily to apply: `path` goes to the update, `file` into messages, and `stamp` sets the order.
struct Daily {
  std::string path;
  std::string file;
  Stamp stamp = 0;
};

// With both `import` and dailies, the dailies go on top of the fresh import; with neither there is
// nothing to do. `dailies` runs from oldest to newest.
struct Plan {
  bool import = false;
  std::string why;  // of the import
  std::vector<Daily> dailies;
};

// A link or a directory under the name counts as absent, even when the link leads to a plain file.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What the database needs, from the checked files at hand and what it was built from.
Plan MakePlan(const SyncOptions& o, const std::vector<Source>& sources, const State& state,
              const std::string& dl_dir) {
  Plan plan;
  // A source without a line in the state reads as empty fields, and so as stamp 0.
  auto fields = [&](const std::string& name) {
    auto it = state.find(name);
    return it == state.end() ? Fields{} : it->second;
  };
  const Stamp future = FutureAfter(o);
  const Fields db = fields("db");
  const Stamp weekly = TrustedStampOf(fields("weekly"), "stamp", future);
  // Without a "db" line this is 0, so a weekly with a stamp counts as new.
  const Stamp built_weekly = TrustedStampOf(db, "weekly", future);
  if (!Exists(o.db)) {
    plan.import = true;
    plan.why = "no database yet";
  } else if (weekly > built_weekly) {
    plan.import = true;
    plan.why = "a new weekly file";
  }
  // These two are judged by the "pending" mark that RunSync sets on a fetch, not by a date. The
  // mark is cleared once a plan has been carried out, so a failed import comes up again. The first
  // reason found is kept, as a single import takes in both lists.
  for (const Source& s : sources) {
    if ((s.kind == Kind::kIsed || s.kind == Kind::kGeonames) &&
        Get(fields(s.name), "pending") == "1" && !plan.import) {
      plan.import = true;
      plan.why = s.kind == Kind::kIsed ? "a new Canadian list" : "new county names";
    }
  }
  // An import starts again from the weekly, so dailies the old database already held must be
  // applied anew. Say the weekly is of 3 October and dailies are applied to the 5th: a new
  // Canadian list brings back those of the 4th and 5th, while a plain update takes only those
  // after the 5th.
  const Stamp after =
      plan.import ? weekly : std::max(weekly, TrustedStampOf(db, "daily", future));
  std::set<Stamp> seen;
  for (const Source& s : sources) {
    if (s.kind != Kind::kDaily) continue;
    const std::string path = dl_dir + "/" + s.file;
    const Stamp stamp = TrustedStampOf(fields(s.name), "stamp", future);
    // The insert comes last in the condition, so a daily whose file is missing does not use up its
    // stamp for another file that has the same one.
    if (stamp > after && Exists(path) && seen.insert(stamp).second) {
      plan.dailies.push_back({path, s.file, stamp});
    }
  }
  // Sources lists the days from Sunday to Saturday, but in midweek the Friday file at hand is
  // older than the Monday one. RunSync also relies on the last element being the newest.
  std::sort(plan.dailies.begin(), plan.dailies.end(),
            [](const Daily& a, const Daily& b) { return a.stamp < b.stamp; });
  return plan;
}

// Empty when the plan holds nothing, which DryRun uses as its test. Otherwise for example "import
// l_amat.zip (a new weekly file), then apply l_am_mon.zip of 2021-10-04 17:59".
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

// The most a download of `kind` may hold: the Canadian list and the GeoNames table
// are a few MB.
int64_t MaxDownloadBytes(Kind kind) {
  // 2 GiB for the FCC's files, 268435456 bytes for the others. RunSync takes the smaller of this
  // and the limit in the settings, so it can only lower that one.
  return kind == Kind::kWeekly || kind == Kind::kDaily ? kMaxDownloadBytes : int64_t{256} << 20;
}

// Puts what was downloaded as `path` (its partial file, at most the download limit)
// aside as PATH.bad for the sysop to look at, and says why.
void SetAside(const std::string& path, const std::string& url, const std::string& why,
              const char* verb = "is refused") {
  // An earlier .bad file is replaced. The good copy at `path` itself is not touched, and
  // DropPartial clears the rest, so that the next run does not resume a refused download.
  const std::string bad = path + ".bad";
  bool kept = ::rename((path + ".part").c_str(), bad.c_str()) == 0;
  DropPartial(path + ".part");
  std::fprintf(stderr, "samdb: sync: %s %s: %s; %s, not applied\n", url.c_str(), verb,
               why.c_str(), kept ? ("set aside as " + bad).c_str() : "nothing kept");
}

// Returns the exit status so that callers can report and leave in one statement. The message
// promises an unchanged database, so it does not suit an error that comes after the new one is in
// place.
int Fail(const std::string& why) {
  std::fprintf(stderr, "samdb: sync failed: %s (the database was not changed)\n", why.c_str());
  return kSyncFailed;
}

// 0 also stands for a database that is missing or cannot be read. ImportAndUpdate refuses a new
// database with 0 records; an old one with 0 gives it nothing to compare with.
int64_t RecordCount(const std::string& path) {
  import::Db db;
  std::string err;
  int64_t n = 0;
  if (!db.OpenReadOnly(path, &err) || !db.CountRecords(&n, &err)) return 0;
  return n;
}

// Removes the entry `name` of the directory `parent_fd` and, when it is a directory,
// everything in it, relative to descriptors and never following a link: a link is
// removed, what it points to stays.
void RemoveTreeAt(int parent_fd, const std::string& name, int depth = 0) {
  // The open fails for a plain file and, through O_NOFOLLOW, for a link; the name itself is then
  // unlinked.
  int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ::unlinkat(parent_fd, name.c_str(), 0);
    return;
  }
  // From here the stream owns `fd`: closedir closes it, and until then it still serves the calls
  // relative to the directory.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  // The names are collected first, so that entries are not removed while readdir is still walking
  // the directory.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  for (const std::string& n : names) {
    struct stat st;
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      // Each level holds a descriptor open, so the descent is bounded. A directory below the limit
      // stays, and so do those above it, because AT_REMOVEDIR takes only empty ones.
      if (depth < 8) RemoveTreeAt(fd, n, depth + 1);
    } else {
      ::unlinkat(fd, n.c_str(), 0);
    }
  }
  ::closedir(d);
  ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
}

// Stage directories that a killed run left in the download directory (also the
// fixed name "stage" of earlier versions). Called with the lock held.
void RemoveOldStages(const std::string& dl_dir) {
  int dfd = ::open(dl_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return;
  // closedir closes the descriptor its stream was made from, and `dfd` is still needed for the
  // removals, so the scan works on a duplicate.
  int scan = ::dup(dfd);
  DIR* d = scan >= 0 ? ::fdopendir(scan) : nullptr;
  std::vector<std::string> names;
  while (d != nullptr) {
    struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string n = e->d_name;
    // The prefix matches the names that Stage::Make creates. With the lock held, no other sync can
    // be building in one of them.
    if (n == "stage" || n.rfind("stage.", 0) == 0) names.push_back(n);
  }
  if (d != nullptr) {
    ::closedir(d);
  } else if (scan >= 0) {
    ::close(scan);
  }
  for (const std::string& n : names) RemoveTreeAt(dfd, n);
  ::close(dfd);
}

// The directory an import with dailies is built in: made by mkdtemp under a name that
// nobody can prepare, held by its descriptor from then on, and removed with all it
// holds when done.
class Stage {
 public:
  // Copes with a Make that stopped at any step: `name_` is set only once the directory exists, and
  // without it nothing is removed.
  ~Stage() {
    if (fd_ >= 0) ::close(fd_);
    if (parent_fd_ >= 0) {
      if (!name_.empty()) RemoveTreeAt(parent_fd_, name_);
      ::close(parent_fd_);
    }
  }
  bool Make(const std::string& parent, std::string* err) {
    // Kept open so that the destructor removes the stage from this very directory, even if its
    // path has come to mean another.
    parent_fd_ = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parent_fd_ < 0) {
      *err = parent + ": " + std::strerror(errno);
      return false;
    }
    std::string path = parent + "/stage.XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) {
      *err = "cannot make a stage directory in " + parent + ": " + std::strerror(errno);
      return false;
    }
    // Set as soon as the directory exists, so that it is removed even when a later step fails.
    path_ = path;
    // With the parent "d" and the path "d/stage.abc123" this is "stage.abc123".
    name_ = path.substr(parent.size() + 1);
    fd_ = ::openat(parent_fd_, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    // mkdtemp makes a directory of mode 0700 owned by the effective user; another owner, or any
    // right for group or others, means the name now leads elsewhere.
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
      *err = path_ + ": not the directory samdb made";
      return false;
    }
    return true;
  }
  const std::string& path() const { return path_; }
  // Opens `name` of the stage for reading: the plain file the import wrote, never a
  // link or anything else put there.
  int Open(const std::string& name, std::string* err) const {
    // Opened relative to the held descriptor, not through the path. The caller closes what it
    // gets.
    int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) *err = path_ + "/" + name + ": " + std::strerror(errno);
    return fd;
  }

 private:
  // The descriptors are -1 until Make opens them. `path_` serves the import, which takes paths,
  // and the messages; `fd_` serves reading the results back.
  int parent_fd_ = -1;
  int fd_ = -1;
  std::string name_;
  std::string path_;
};

// Copies `name` of the stage into the set as `final_path`.
bool CopyFromStage(const Stage& stage, const std::string& name, const std::string& final_path,
                   import::FileSet* files, std::string* err) {
  int fd = stage.Open(name, err);
  if (fd < 0) return false;
  bool ok = files->CopyFromFd(final_path, fd, stage.path() + "/" + name, err);
  ::close(fd);
  return ok;
}

// An import followed by dailies is built in a stage directory in `dl_dir` and then
// put in place as one set, so that the readers never see the database of the weekly
// alone.
bool ImportAndUpdate(const SyncOptions& o, const import::ImportOptions& imp,
                     const std::vector<std::string>& dailies, const std::string& dl_dir,
                     std::string* err) {
  // A local object, so that every return below removes the stage and what was built in it.
  Stage stage;
  if (!stage.Make(dl_dir, err)) return false;
  import::ImportOptions si = imp;
  // Both outputs go to the stage; the inputs and `left_out` stay as the caller set them.
  si.db = stage.path() + "/sam.db";
  si.zip_dir = stage.path();
  // Checked below against the database it replaces, not the empty stage.
  si.force = true;
  if (import::RunImport(si) != 0) {
    *err = "the import failed";
    return false;
  }
  import::UpdateOptions su;
  su.dailies = dailies;
  su.db = si.db;
  su.zip_dir = stage.path();
  su.progress = o.progress;
  su.force = true;
  if (import::RunUpdate(su) != 0) {
    *err = "the update failed";
    return false;
  }
  // Counted after the dailies, so the comparison is between the finished database and the one in
  // use. On a first run `old` is 0, and then only an empty result is refused.
  const int64_t built = RecordCount(si.db);
  const int64_t old = RecordCount(o.db);
  if (!o.force && (built == 0 || built < old / import::kCollapseDivisor)) {
    *err = "the new database holds " + std::to_string(built) + " records, the one it would " +
           "replace " + std::to_string(old) + ": a truncated or wrong download (see --force)";
    return false;
  }
  // An empty text means that nothing was lost. `left_out` goes along so that lists the sysop
  // switched off can be told from lists that are missing.
  if (const std::string lost = import::DataLost(o.db, si.db, imp.left_out);
      !o.force && !lost.empty()) {
    *err = lost + " (see --force)";
    return false;
  }
  import::FileSet files;
  // Copies gather in `files` and only the Commit at the end puts them in place; a copy that fails
  // returns before it.
  if (!CopyFromStage(stage, "sam.db", o.db, &files, err)) return false;
  for (int p = 0; p < 100; ++p) {
    const std::string zi = import::ZipIndexPath(o.zip_dir, p);
    // The import wrote the index files under the same names in the stage, so the last part of the
    // final path is the name to open. Without a slash, npos + 1 is 0 and the whole string is
    // taken.
    if (!CopyFromStage(stage, zi.substr(zi.find_last_of('/') + 1), zi, &files, err)) {
      return false;
    }
  }
  return files.Commit(err);
}

// Takes no lock and writes no file. A source that cannot be reached makes the result kSyncFailed,
// whatever else was found.
int DryRun(const SyncOptions& o, const std::vector<Source>& sources, const State& state,
           const std::string& dl_dir) {
  bool fetch = false;
  bool failed = false;
  for (const Source& s : sources) {
    Validators have;
    auto it = state.find(s.name);
    // The validators are sent only when the copy they describe is at hand and came from this URL;
    // otherwise "unchanged" could be the answer about a file that is not there.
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
  // Planned from the files already here. What a file still to be fetched would add is unknown,
  // hence the extra words in the message.
  Plan plan = MakePlan(o, sources, state, dl_dir);
  const std::string todo = Describe(plan);
  std::fprintf(stderr, "samdb: sync: dry run: %s%s\n",
               todo.empty() ? "nothing to apply from the files at hand" : ("would " + todo).c_str(),
               fetch ? "; and what the new files bring" : "");
  if (failed) return kSyncFailed;
  // kSyncUpdated means here that a real run would have something to do.
  return fetch || !todo.empty() ? kSyncUpdated : kSyncNothingNew;
}

}  // namespace

int RunSync(const SyncOptions& o) {
  // A database given as plain "sam.db" has an empty parent path, which becomes "." below.
  // PrintSyncState follows the same rule and has to stay in step with it.
  const std::string state_dir =
      !o.state_dir.empty() ? o.state_dir : fs::path(o.db).parent_path().string();
  const std::string dir = state_dir.empty() ? "." : state_dir;
  const std::string state_path = dir + "/samdb-sync.state";
  const std::string dl_dir = dir + "/samdb-sync.d";
  const std::vector<Source> sources = Sources(o);
  std::string err;
  State state;
  SyncOptions opts = o;
  // One deadline for every download, retry and wait of this sync.
  if (o.deadline_s > 0) {
    // On the steady clock, so that setting the system's time does not move it. It bounds the
    // downloads, not the import or update that follows.
    opts.fetch.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.deadline_s);
  }
  // Before the mkdir and the lock, so that a dry run creates nothing.
  if (o.dry_run) {
    if (!LoadState(state_path, &state, &err)) return Fail(err);
    return DryRun(opts, sources, state, dl_dir);
  }
  // The state directory of a first sync (--state, or the database's directory).
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST)
    return Fail(dir + ": " + std::strerror(errno));

  // Lives until RunSync returns, so the lock also covers the import and the last save of the
  // state.
  Lock lock;
  if (!lock.Take(dir + "/samdb-sync.lock", &err)) return Fail(err);
  if (!EnsureDirectory(dl_dir, &err)) return Fail(err);
  // As the last run left it, now that it is ours.
  if (!LoadState(state_path, &state, &err)) return Fail(err);
  RemoveOldStages(dl_dir);
  const Stamp future = FutureAfter(o);
  // 0 when no weekly has been applied yet, which lets a weekly of any age through the check below.
  const Stamp applied_weekly = TrustedStampOf(state["db"], "weekly", future);

  int failures = 0;
  int fetched = 0;
  std::string unpublished;
  for (const Source& s : sources) {
    const std::string path = dl_dir + "/" + s.file;
    // References into a std::map stay valid while other entries are added.
    Fields& f = state[s.name];
    Validators have;
    if (Exists(path) && Get(f, "url") == s.url) {
      have = {Get(f, "etag"), Get(f, "last_modified")};
    }
    FetchSettings settings = opts.fetch;
    settings.max_bytes = std::min(settings.max_bytes, MaxDownloadBytes(s.kind));
    // The download goes to the ".part" name, so the last good copy stays at `path` until the new
    // one has passed its checks.
    FetchResult r = Fetch(s.url, have, path + ".part", s.file, settings);
    // Tested ahead of the status, which is kFailed here as well: in this case the fetch has kept
    // the first bytes, and they are to be set aside.
    if (r.too_large) {
      SetAside(path, s.url, r.error);
      ++failures;
      continue;
    }
    if (r.status == FetchStatus::kFailed && s.kind == Kind::kDaily &&
        (r.http_status == 404 || r.http_status == 410)) {
      // Not every day has its file on the server: nothing to apply from it.
      unpublished += (unpublished.empty() ? "" : ", ") + s.file;
      // A copy from an earlier week keeps its file and its stamp, so MakePlan can still apply it
      // if the database lacks it.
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
    if (!CheckArchive(path + ".part", s.kind, o.archive_limits, &stamp, &err)) {
      SetAside(path, s.url, err, "is damaged");
      ++failures;
      continue;
    }
    // A file from the future would hold back every genuine one after it; an older
    // weekly than the one applied would take the database back.
    if (stamp > future || (s.kind == Kind::kWeekly && stamp < applied_weekly)) {
      // A weekly with the same stamp as the applied one passes this test; MakePlan then finds it
      // no newer and asks for no import on its account.
      SetAside(path, s.url,
               "its counts file is dated " + StampText(stamp) +
                   (stamp > future ? ", in the future"
                                   : ", before the weekly of " + StampText(applied_weekly) +
                                         " that the database holds"));
      ++failures;
      continue;
    }
    if (::rename((path + ".part").c_str(), path.c_str()) != 0) {
      std::fprintf(stderr, "samdb: sync: %s: %s\n", path.c_str(), std::strerror(errno));
      ++failures;
      continue;
    }
    ::unlink((path + ".part.meta").c_str());
    ::unlink((path + ".bad").c_str());  // what an earlier download set aside is past
    // A failure leaves `f` without the validators of this copy, so the next run asks with the
    // earlier ones or none and can get the file again.
    if (s.kind == Kind::kGeonames && !ExtractCounties(o, path, dl_dir + "/US.txt", &err)) {
      std::fprintf(stderr, "samdb: sync: %s\n", err.c_str());
      ++failures;
      continue;
    }
    ++fetched;
    // The fields are replaced as a whole, so that no stamp or date of the previous copy lives on
    // beside the new validators.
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
  // One failed source holds back the whole update, even when the others arrived. Those are already
  // saved, so the next run can ask for them conditionally.
  if (failures > 0) {
    return Fail(std::to_string(failures) + " of " + std::to_string(sources.size()) +
                " downloads failed or were damaged");
  }
  if (!Exists(dl_dir + "/l_amat.zip")) return Fail("no weekly file l_amat.zip at hand");

  const Plan plan = MakePlan(o, sources, state, dl_dir);
  if (!plan.import && plan.dailies.empty()) {
    // A mark can be left here by an FCC file that was fetched again with a stamp already applied;
    // it calls for no work.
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
    // Both conditions count: with --no-ised an older download may still lie in the directory and
    // must not be used.
    if (!o.ised_url.empty() && Exists(dl_dir + "/amateur_delim.zip")) {
      imp.ised = dl_dir + "/amateur_delim.zip";
    }
    if (!o.geonames_url.empty() && Exists(dl_dir + "/US.zip")) {
      // The archive can be in place without its table, for example when unpacking failed in an
      // earlier run, so it is unpacked now.
      if (!Exists(dl_dir + "/US.txt") &&
          !ExtractCounties(o, dl_dir + "/US.zip", dl_dir + "/US.txt", &err)) {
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
    // Without dailies the import alone gives the final database and can write to its real place;
    // with them the stage hides the state in between.
    if (dailies.empty()) {
      ok = import::RunImport(imp) == 0;
      if (!ok) err = "the import failed";
    } else {
      ok = ImportAndUpdate(o, imp, dailies, dl_dir, &err);
    }
  } else {
    import::UpdateOptions upd;
    // Works on the database in use, and the plan holds only dailies newer than both its weekly and
    // its last daily.
    upd.dailies = dailies;
    upd.db = o.db;
    upd.zip_dir = o.zip_dir;
    upd.progress = o.progress;
    upd.force = o.force;
    ok = import::RunUpdate(upd) == 0;
    if (!ok) err = "the update failed";
  }
  // The "db" line and the "pending" marks are still as they were, so the next run comes to the
  // same work again.
  if (!ok) return Fail(err + "; " + Describe(plan) + " is tried again next time");

  Fields& db = state["db"];
  if (plan.import) {
    // Taken from the weekly's own line. "0" says that no daily lies on top yet; the next step
    // overwrites it with the newest one applied, so dailies of 4 and 5 October leave the stamp of
    // the 5th.
    db["weekly"] = state["weekly"]["stamp"];
    db["daily"] = "0";
  }
  if (!plan.dailies.empty()) db["daily"] = std::to_string(plan.dailies.back().stamp);
  db["applied"] = NowText();
  for (const Source& s : sources) state[s.name].erase("pending");
  // The database is already in place, so a failure here is reported but the result stays
  // "updated". The next run then sees the old "db" line and applies the same files once more.
  if (!SaveState(state_path, state, &err)) {
    std::fprintf(stderr, "samdb: sync: %s\n", err.c_str());
  }
  std::fprintf(stderr, "samdb: sync: updated: %s\n", Describe(plan).c_str());
  return kSyncUpdated;
}

// Only binds the options and tidies them up after parsing; it does not start the sync. The options
// and the callback keep the pointer, so `o` must outlive the parsing.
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
                   "seconds under 1 KiB/s (or to connect) before a download attempt fails")
      ->capture_default_str()
      ->check(calldesk::WholeNumberFrom(1, 3600));
  // At most seven days, 604800 seconds.
  sync->add_option("--deadline", o->deadline_s,
                   "seconds that all downloads of one sync may take together, retries and "
                   "waits included (0: no limit)")
      ->capture_default_str()
      ->check(calldesk::WholeNumberFrom(0, 7L * 86400));
  sync->add_option("--retries", o->fetch.retries, "further attempts after a transient failure")
      ->capture_default_str()
      ->check(calldesk::WholeNumberFrom(0, 10));
  // With the settings' defaults, 3 retries from 10 s, the waits are 10, 20 and 40 s for a source
  // that keeps failing.
  sync->add_option("--retry-delay", o->fetch.retry_delay_s,
                   "seconds before the first retry, doubled for each next one")
      ->capture_default_str()
      ->check(calldesk::NumberFrom(0.0, 600.0));
  sync->callback([o] {
    // --timeout sets both limits, the one for connecting and the one for a stalled transfer.
    o->fetch.connect_timeout_s = o->fetch.stall_timeout_s;
    // Done after all options are read, so --no-ised wins over --ised-url in whichever order they
    // were given.
    if (o->no_ised) o->ised_url.clear();
    if (o->no_geonames) o->geonames_url.clear();
  });
  return sync;
}

// Reads without the lock: SaveState renames a finished file into place, so a sync running at the
// same time shows either its old state or its new one.
void PrintSyncState(const std::string& db, const std::string& state_dir, std::FILE* out) {
  std::string dir = !state_dir.empty() ? state_dir : fs::path(db).parent_path().string();
  if (dir.empty()) dir = ".";
  const std::string path = dir + "/samdb-sync.state";
  struct stat st;
  // Asked separately because LoadState gives an empty state for a missing file, which would look
  // like a sync that has fetched nothing.
  if (::lstat(path.c_str(), &st) != 0) {
    std::fprintf(out, "sync                   never run (no %s)\n", path.c_str());
    return;
  }
  State state;
  std::string err;
  if (!LoadState(path, &state, &err)) {
    std::fprintf(out, "sync                   state not read: %s\n", err.c_str());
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
  // The whole text must be a positive number. The "0" that an import without dailies records
  // therefore prints as "-", and so does the "-" that `value` gives for a missing key.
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
  // Sorted by name, as the map is, and including sources that are no longer configured but still
  // have a line.
  for (const auto& [name, f] : state) {
    if (name == "db") continue;
    std::fprintf(out, "sync %-17s counts %s, changed %s, checked %s\n", name.c_str(),
                 value(f, "counts_date").c_str(), value(f, "fetched").c_str(),
                 value(f, "checked").c_str());
  }
}

}  // namespace samapi::sync
