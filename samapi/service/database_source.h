// Where the service gets the database it answers from. `ReloadingDatabase` follows
// the database path: when `samdb` renames a new file into place, the next call is
// answered from the new file. Files are only ever opened after they are complete,
// since a build reaches the path by rename; a file that someone writes over in place
// is dropped, and opened again once it is whole. Not thread-safe (one service loop).
#ifndef CALLDESK_SAMAPI_SERVICE_DATABASE_SOURCE_H_
#define CALLDESK_SAMAPI_SERVICE_DATABASE_SOURCE_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "samapi/service/database.h"

namespace samapi {

class DatabaseSource {
 public:
  virtual ~DatabaseSource() = default;
  /// The database to answer the next call from; null when there is none.
  virtual Database* Current() = 0;
  /// Looks for a replaced database now rather than at the next check.
  virtual void Refresh() {}
  /// Why Current() gives none.
  virtual std::string Missing() const { return "no database is open"; }
};

/// Always the same database (tests, fuzzing).
class FixedDatabase : public DatabaseSource {
 public:
  explicit FixedDatabase(Database* db) : db_(db) {}
  Database* Current() override { return db_; }

 private:
  Database* db_;
};

class ReloadingDatabase : public DatabaseSource {
 public:
  using Log = std::function<void(const std::string& line)>;
  /// A check interval that makes only Refresh() look at the path.
  static constexpr std::chrono::milliseconds kOnRefreshOnly{-1};
  /// Follows `path`, looking at the path's file identity at most once per
  /// `check_interval` (a stat call), and writes one line to `log` per reload or
  /// failed reload.
  ReloadingDatabase(std::string path, std::chrono::milliseconds check_interval, Log log);

  /// The first open. False, with `*error` set, when the file cannot be served.
  bool Open(std::string* error);
  /// Moves to a replaced file when one is there and can be opened; otherwise keeps
  /// answering from the file it has open. A file changed in place is given up (one
  /// log line) and the path opened again, at once and then at every call, until
  /// the file there can be served; until then there is none.
  Database* Current() override;
  void Refresh() override;
  std::string Missing() const override { return missing_; }
  /// How many files have been opened so far (1 after Open).
  int generation() const { return generation_; }

 private:
  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Identity&) const = default;
  };
  /// The identity of the file at path_ now; false when there is none.
  bool Stat(Identity* id) const;
  void CheckForReplacement();
  /// Opens the path again after the open file was changed in place.
  void Reopen();
  void ScheduleCheck(std::chrono::steady_clock::time_point now);

  std::string path_;
  std::chrono::milliseconds check_interval_;
  Log log_;
  std::unique_ptr<Database> db_;
  Identity open_id_;
  Identity failed_id_;  // the replacement last reported as unusable
  bool reopen_failure_logged_ = false;
  std::string missing_ = "no database is open";
  std::chrono::steady_clock::time_point next_check_;
  int generation_ = 0;
};

}  // namespace samapi

#endif  // CALLDESK_SAMAPI_SERVICE_DATABASE_SOURCE_H_
