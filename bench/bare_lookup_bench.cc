// The floor under samhttpd's lookups: one callsign looked up again and again with a
// bare prepared SQLite statement on the same file, as many as a second allows.
//   bare_lookup_bench --db sam.db --call W1AW [--seconds 3]
// Prints "bare lookups/s N".
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

int main(int argc, char** argv) {
  CLI::App app{"bare prepared SQLite lookups of one callsign"};
  std::string db_path, call;
  double seconds = 3;
  app.add_option("--db", db_path, "the database")->required()->check(CLI::ExistingFile);
  app.add_option("--call", call, "the callsign")->required();
  app.add_option("--seconds", seconds, "how long to run")->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "bare_lookup_bench: %s: %s\n", db_path.c_str(), sqlite3_errmsg(db));
    return 1;
  }
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "SELECT record FROM records WHERE callsign = ?1 ORDER BY number LIMIT 1",
                     -1, &s, nullptr);
  long n = 0;
  size_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 1000; ++i, ++n) {
      sqlite3_bind_text(s, 1, call.data(), static_cast<int>(call.size()), SQLITE_STATIC);
      if (sqlite3_step(s) == SQLITE_ROW) bytes += static_cast<size_t>(sqlite3_column_bytes(s, 0));
      sqlite3_reset(s);
    }
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (bytes == 0) {
    std::fprintf(stderr, "bare_lookup_bench: %s is not in %s\n", call.c_str(), db_path.c_str());
    return 1;
  }
  std::printf("bare lookups/s %.0f\n", n / elapsed);
  sqlite3_finalize(s);
  sqlite3_close(db);
  return 0;
}
