#include "samapi/service/database_source.h"

#include <sys/stat.h>

#include <cerrno>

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

void ReloadingDatabase::ScheduleCheck(std::chrono::steady_clock::time_point now) {
  next_check_ = check_interval_ < std::chrono::milliseconds::zero()
                    ? std::chrono::steady_clock::time_point::max()
                    : now + check_interval_;
}

bool ReloadingDatabase::Open(std::string* error) {
  // Identity first, file second: a rename between the two then shows up as a
  // change at the next check instead of going unnoticed.
  Identity id;
  if (!Stat(&id)) {
    *error = path_ + ": " + OpenFailureText(errno);
    return false;
  }
  db_ = Database::Open(path_, error);
  if (!db_) return false;
  open_id_ = id;
  ++generation_;
  ScheduleCheck(std::chrono::steady_clock::now());
  return true;
}

Database* ReloadingDatabase::Current() {
  // The clock is read only by a source that looks at the path by itself.
  const bool timed = check_interval_ >= std::chrono::milliseconds::zero();
  auto now = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  if (db_ && db_->changed_in_place()) {
    log_("the database " + path_ +
         " was changed in place (written over, not replaced by a rename); calls go "
         "unanswered until it can be opened again");
    db_.reset();
    missing_ = "the database file was changed in place and cannot be opened again yet";
    reopen_failure_logged_ = false;
    Reopen();
    ScheduleCheck(now);
  } else if (!db_) {
    // Every call meanwhile goes unanswered: looking again costs less than that.
    Reopen();
  } else if (timed && now >= next_check_) {
    ScheduleCheck(now);
    CheckForReplacement();
  }
  return db_.get();
}

void ReloadingDatabase::Refresh() {
  // Without a database, or with one changed in place, Current() opens the path anyway.
  if (!db_ || db_->changed_in_place()) return;
  ScheduleCheck(std::chrono::steady_clock::now());
  CheckForReplacement();
}

void ReloadingDatabase::Reopen() {
  std::string error;
  Identity id;
  std::unique_ptr<Database> fresh;
  if (Stat(&id)) {
    fresh = Database::Open(path_, &error);
  } else {
    error = path_ + ": no such file";
  }
  if (!fresh) {
    missing_ = "the database file was changed in place and cannot be opened again: " + error;
    if (!reopen_failure_logged_) log_("cannot open the database again yet: " + error);
    reopen_failure_logged_ = true;
    return;
  }
  db_ = std::move(fresh);
  open_id_ = id;
  ++generation_;
  log_("opened the database " + path_ + " again (" +
       std::to_string(db_->record_count(Country::kUs)) + " US and " +
       std::to_string(db_->record_count(Country::kCanada)) + " Canadian records)");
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
