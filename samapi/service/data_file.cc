#include "samapi/service/data_file.h"

#include <sqlite3.h>
#include <time.h>

#include <vector>

#include "platform/printable.h"

namespace samapi {
namespace {

int64_t MonotonicNs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Virtual-machine steps between two looks at the clock: a look costs a few tens of
// nanoseconds, the steps some microseconds.
constexpr int kStepsPerCheck = 4096;

struct TableShape {
  const char* name;
  std::vector<std::string_view> columns;
};

// The tables that every reader asks first, with their columns in order.
const TableShape kShapes[] = {
    {"records", {"number", "callsign", "country", "record", "zip"}},
    {"meta", {"key", "value"}},
};

std::string Quoted(std::string_view name) { return "\"" + Printable(name) + "\""; }

std::string ColumnText(sqlite3_stmt* s, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, col))) : "";
}

}  // namespace

std::string Printable(std::string_view s) { return calldesk::ControlsAsQuestionMarks(s); }

void TreatAsData(sqlite3* db) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxDataValue);
  // Not cell_size_check: it costs a lookup a quarter more, and guards against damage,
  // which SQLite finds anyway, not against a writer's intent.
}

std::string SchemaProblem(sqlite3* db) {
  sqlite3_stmt* s = nullptr;
  // sqlite_master reads the schema as stored, whether or not views may run. A virtual
  // table is a table without pages of its own.
  if (sqlite3_prepare_v2(db,
                         "SELECT type, name FROM sqlite_master WHERE type IN ('view', 'trigger')"
                         " OR (type = 'table' AND (rootpage = 0 OR sql LIKE 'CREATE VIRTUAL%'))"
                         " LIMIT 1",
                         -1, &s, nullptr) != SQLITE_OK) {
    std::string e = std::string("not a Calldesk database (") + Printable(sqlite3_errmsg(db)) + ")";
    sqlite3_finalize(s);
    return e;
  }
  std::string problem;
  int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) {
    std::string type = ColumnText(s, 0);
    problem = "holds a " + std::string(type == "table" ? "virtual table" : type) + " " +
              Quoted(ColumnText(s, 1)) + ", which a licence database never does";
  } else if (rc != SQLITE_DONE) {
    problem = std::string("cannot read its schema (") + Printable(sqlite3_errmsg(db)) + ")";
  }
  sqlite3_finalize(s);
  if (!problem.empty()) return problem;

  for (const TableShape& shape : kShapes) {
    const std::string sql = std::string("PRAGMA main.table_xinfo(\"") + shape.name + "\")";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      problem = std::string("cannot read its schema (") + Printable(sqlite3_errmsg(db)) + ")";
      sqlite3_finalize(s);
      return problem;
    }
    std::vector<std::string> columns;
    bool generated = false;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      columns.push_back(ColumnText(s, 1));
      if (sqlite3_column_int(s, 6) != 0) generated = true;  // hidden or generated
    }
    if (rc != SQLITE_DONE) {
      problem = std::string("cannot read its schema (") + Printable(sqlite3_errmsg(db)) + ")";
    }
    sqlite3_finalize(s);
    if (!problem.empty()) return problem;
    if (columns.empty())
      return std::string("not a Calldesk database (no table ") + Quoted(shape.name) + ")";
    bool same = !generated && columns.size() == shape.columns.size();
    for (size_t i = 0; same && i < columns.size(); ++i) same = columns[i] == shape.columns[i];
    if (!same) {
      std::string want;
      for (std::string_view c : shape.columns) want += (want.empty() ? "" : ", ") + std::string(c);
      std::string have;
      for (const std::string& c : columns) have += (have.empty() ? "" : ", ") + c;
      return std::string("table ") + Quoted(shape.name) + " has the columns (" + Printable(have) +
             ")" + (generated ? " with computed ones" : "") + ", expected (" + want + ")";
    }
  }
  return {};
}

QueryTimeLimit::QueryTimeLimit(sqlite3* db, std::chrono::nanoseconds limit, Clock clock)
    : db_(db), limit_ns_(limit.count()), clock_(clock ? std::move(clock) : Clock(MonotonicNs)) {
  sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &QueryTimeLimit::Began, this);
  sqlite3_progress_handler(db_, kStepsPerCheck, &QueryTimeLimit::Check, this);
}

QueryTimeLimit::~QueryTimeLimit() {
  sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  sqlite3_trace_v2(db_, 0, nullptr, nullptr);
}

int QueryTimeLimit::Began(unsigned /*type*/, void* self, void* /*statement*/, void* sql) {
  // A trigger's statements report themselves too ("-- " first); the time is the
  // outer statement's.
  const char* text = static_cast<const char*>(sql);
  if (text != nullptr && text[0] == '-' && text[1] == '-') return 0;
  auto* limit = static_cast<QueryTimeLimit*>(self);
  limit->expired_ = false;
  limit->deadline_ns_ = limit->clock_() + limit->limit_ns_;
  return 0;
}

int QueryTimeLimit::Check(void* self) {
  auto* limit = static_cast<QueryTimeLimit*>(self);
  if (limit->clock_() < limit->deadline_ns_) return 0;
  limit->expired_ = true;
  return 1;  // the statement ends with SQLITE_INTERRUPT
}

}  // namespace samapi
