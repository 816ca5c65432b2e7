/*
 * Keeps a database open and notices when the path comes to name another file. Current() makes that
 * check when it is due: a replacement that opens takes over, and otherwise the old database stays.
 * Taking over destroys the old Database, so a pointer from Current() must not be kept past the
 * next call of it.
 */
#include "samapi/service/database_source.h"

#include <sys/stat.h>

#include <utility>

namespace samapi {

ReloadingDatabase::ReloadingDatabase(std::string path, std::chrono::milliseconds check_interval,
                                     Log log)
    : path_(std::move(path)), check_interval_(check_interval), log_(std::move(log)) {}

bool ReloadingDatabase::Stat(Identity* id) const {
  struct stat st;
  if (stat(path_.c_str(), &st) != 0) return false;
  // Renaming a new file over the path changes this pair; rewriting the same file in place does
  // not, and goes unnoticed.
  id->dev = st.st_dev;
  id->ino = st.st_ino;
  return true;
}

bool ReloadingDatabase::Open(std::string* error) {
  // Identity first, file second: a rename between the two then shows up as a
  // change at the next check instead of going unnoticed.
  Identity id;
  if (!Stat(&id)) {
    *error = path_ + ": no such file";
    return false;
  }
  db_ = Database::Open(path_, error);
  if (!db_) return false;
  open_id_ = id;
  ++generation_;
  next_check_ = std::chrono::steady_clock::now() + check_interval_;
  return true;
}

Database* ReloadingDatabase::Current() {
  auto now = std::chrono::steady_clock::now();
  if (now >= next_check_) {
    // Set before the check, so a failed one also waits a full interval.
    next_check_ = now + check_interval_;
    CheckForReplacement();
  }
  return db_.get();
}

void ReloadingDatabase::CheckForReplacement() {
  Identity id;
  if (!Stat(&id) || id == open_id_) return;
  std::string error;
  std::unique_ptr<Database> fresh = Database::Open(path_, &error);
  if (!fresh) {
    if (id == failed_id_) return;  // said so already; retried at every check
    failed_id_ = id;
    log_("cannot move to the replaced database, still serving the previous one: " + error);
    return;
  }
  db_ = std::move(fresh);
  open_id_ = id;
  ++generation_;
  log_("moved to the replaced database " + path_ + " (" +
       std::to_string(db_->record_count(Country::kUs)) + " US and " +
       std::to_string(db_->record_count(Country::kCanada)) + " Canadian records)");
}

}  // namespace samapi
