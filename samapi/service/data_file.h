// A licence database file read as data, never as code: whoever can write the file
// must not be able to run anything, hang a reader or make it take unbounded memory.
// samdb builds only tables and indexes; a view, trigger or virtual table in a file is
// somebody else's, and the file is refused.
#ifndef CALLDESK_SAMAPI_SERVICE_DATA_FILE_H_
#define CALLDESK_SAMAPI_SERVICE_DATA_FILE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

struct sqlite3;

namespace samapi {

/// The longest value a reader takes from the file (SQLITE_LIMIT_LENGTH): SQLite refuses
/// a longer one before it copies it. Every served value is far shorter.
inline constexpr int kMaxDataValue = 1 << 20;

/// How long one query of a lookup may run before it is interrupted.
inline constexpr std::chrono::milliseconds kQueryTimeLimit{2000};

/// Text from the file as a terminal or a log shows it: every byte below 20h, DEL and
/// every byte from 80h to 9Fh as "?".
std::string Printable(std::string_view s);

/// Sets a connection up for a file of unknown origin: defensive mode, trusted_schema
/// off, no views, no triggers, no extension loading, values of at most kMaxDataValue
/// bytes. Before the schema is read.
void TreatAsData(sqlite3* db);

/// Why the file is not of samdb's shape, or "" when it is: it holds no view, trigger or
/// virtual table, and `records` and `meta` are ordinary tables with exactly the served
/// columns (samapi/schema.h), none of them generated. Printable.
std::string SchemaProblem(sqlite3* db);

/// Interrupts a query that runs past its time limit: a progress handler, with the time
/// of each statement counted from its first step (a statement trace), so that no caller
/// can forget to start the clock. Installed for this object's life; one per connection.
class QueryTimeLimit {
 public:
  /// Nanoseconds of a monotonic clock; tests pass their own.
  using Clock = std::function<int64_t()>;
  QueryTimeLimit(sqlite3* db, std::chrono::nanoseconds limit, Clock clock = {});
  ~QueryTimeLimit();
  QueryTimeLimit(const QueryTimeLimit&) = delete;
  QueryTimeLimit& operator=(const QueryTimeLimit&) = delete;

  /// Whether the last statement was interrupted for its time.
  bool expired() const { return expired_; }

 private:
  static int Check(void* self);
  static int Began(unsigned type, void* self, void* statement, void* sql);

  sqlite3* db_;
  int64_t limit_ns_;
  Clock clock_;
  int64_t deadline_ns_ = INT64_MAX;
  bool expired_ = false;
};

}  // namespace samapi

#endif  // CALLDESK_SAMAPI_SERVICE_DATA_FILE_H_
