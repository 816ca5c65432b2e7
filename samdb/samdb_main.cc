// samdb: builds and inspects the licence database that samapid serves.
#include <unistd.h>

#include <sqlite3.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fbb/work_account.h"
#include "fbb/wp_from_fbb.h"
#include "platform/cli_errors.h"
#include "platform/version.h"
#include "samapi/schema.h"
#include "samapi/import/importer.h"
#include "samapi/import/inspect.h"
#include "samapi/sync/sync.h"

namespace {

// Works on the text alone and never looks at the disk. "sam.db" gives ".", "/srv/sam.db" gives
// "/srv", and an empty path gives "." as well.
std::string DirOf(const std::string& file) {
  size_t slash = file.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // A slash at index 0 would cut "/sam.db" down to an empty string, so the root is returned by
  // name.
  return slash == 0 ? "/" : file.substr(0, slash);
}

// Run as root, samdb works in the directories of the command as the account that can
// change them (or refuses): the files it makes there are that account's, and a link
// or FIFO that account planted acts with that account's rights alone.
bool WorkAsTheirOwner(const std::vector<std::string>& dirs) {
  calldesk::fbb::WorkAccount account;
  std::string error;
  // True lets main go on. On failure the reason goes to stderr here, so the caller only has to
  // choose an exit status.
  if (calldesk::fbb::BecomeOwnerOf(dirs, account, error)) return true;
  std::fprintf(stderr, "samdb: %s\n", error.c_str());
  return false;
}

}  // namespace

// The order matters: options are bound to variables, the command word is checked, the line is
// parsed, the directories are worked out from the parsed values, the account is settled, and only
// then does one Run function touch the files.
int main(int argc, char** argv) {
  // wp-from-fbb parses its own arguments.
  if (argc >= 2 && std::strcmp(argv[1], "wp-from-fbb") == 0) {
    // Dropping one argument puts "wp-from-fbb" in the place of the program name, so the callee
    // sees an ordinary argument vector. This returns before the WorkAsTheirOwner call below.
    return calldesk::fbb::RunWpFromFbb(argc - 1, argv + 1);
  }

  // Only the main thread calls SQLite (the reader threads of an import parse files),
  // so its locks are pure cost on millions of rows.
  sqlite3_config(SQLITE_CONFIG_SINGLETHREAD);

  CLI::App app{
      "samdb: builds the licence database that samapid serves, from the FCC ULS "
      "amateur files and the ISED amateur list, and lets the sysop inspect it."};
  // Exactly one command must be given. The dispatch at the end relies on this and tests the
  // commands one after another.
  app.require_subcommand(1);
  // Shared by lookup, find and stats, of which one runs. The other commands keep their database
  // path in their own option structs.
  std::string db = "sam.db";
  const bool tty = ::isatty(STDERR_FILENO) == 1;

  // CLI11 keeps references to the variables bound below and writes to them while parsing, so they
  // must live in main until the parse is over.
  samapi::import::ImportOptions imp;
  CLI::App* import = app.add_subcommand(
      "import",
      "Build the database and the ZI.nn zip index files from the weekly files. Nothing is "
      "replaced when a file is damaged or oversized (a line over " +
          samapi::import::LimitText(samapi::import::kMaxLineBytes) + ", a file over " +
          samapi::import::LimitText(samapi::import::kMaxInputBytes) +
          " unpacked) or when the new database would collapse (see --force).");
  import->add_option("--uls", imp.uls, "l_amat.zip, or a directory with EN.dat, HD.dat, AM.dat")
      ->required();
  import->add_option("--ised", imp.ised, "amateur_delim.zip or amateur_delim.txt (Canada)");
  import->add_option("--counties", imp.counties,
                     "ZIP-to-county table: GeoNames US.txt (also the zip centroids, for grid "
                     "squares) or the Census 2020 ZCTA-to-county relationship file "
                     "(repeatable; earlier files win)");
  // Parsed into a local instead of imp.cty, so that the option's absence can be told from an empty
  // value after the parse.
  std::string cty;
  CLI::Option* cty_option = import->add_option(
      "--cty", cty,
      std::string("country prefix file (cty.dat of country-files.com) for the country of a "
                  "callsign that no licence holds (default: ") +
          samapi::import::kPackagedCty + " when it exists, else none; '' for none)");
  bool no_cty = false;
  import->add_flag("--no-cty", no_cty, "store no country prefixes, not even the default file")
      ->excludes(cty_option);
  // The flag is worded negatively and is turned round into imp.centroids after the parse.
  bool no_grid = false;
  import->add_flag("--no-grid", no_grid,
                   "store no zip centroids from the county files, so that replies show no grid "
                   "square");
  import->add_option("--edition", imp.edition,
                     "edition text, 9 characters (default: month and year of the data)");
  import->add_option("--db", imp.db, "the database file to build or replace")->required();
  import->add_option("--zip-dir", imp.zip_dir, "directory for the ZI.nn files (the data path)")
      ->required();
  import->add_flag("--stats", imp.stats, "print timings and peak memory");
  import->add_flag("--force", imp.force,
                   "replace the database even when the new one holds no active licence, "
                   "fewer than half the records of the one it replaces (refused otherwise: "
                   "a truncated or wrong download), or none of its Canadian records or "
                   "county names (an import without --ised or --counties)");

  samapi::import::UpdateOptions upd;
  CLI::App* update = app.add_subcommand(
      "update",
      "Apply FCC daily files (l_am_*.zip, oldest first): each licence they hold is "
      "replaced, and everything built from the licences is rebuilt. Nothing is replaced "
      "when a file is damaged or oversized, or when the updated database would collapse "
      "(see --force).");
  update->add_option("daily", upd.dailies, "daily zip files or directories")->required();
  update->add_option("--edition", upd.edition,
                     "edition text (default: month and year of the data)");
  update->add_option("--db", upd.db, "the database to update")->required();
  update->add_option("--zip-dir", upd.zip_dir, "directory of the ZI.nn files")->required();
  update->add_flag("--stats", upd.stats, "print timings and peak memory");
  update->add_flag("--force", upd.force,
                   "replace the database even when the updated one holds no active licence "
                   "or fewer than half the records it held (refused otherwise)");

  std::string call;
  CLI::App* lookup = app.add_subcommand(
      "lookup", "Print the records of a callsign, with their dates as the replies write them.");
  lookup->add_option("callsign", call, "callsign")->required();
  lookup->add_option("--db", db, "database (default sam.db)");

  std::string last, first;
  int limit = 20;
  CLI::App* find = app.add_subcommand("find", "Print records by name, in name index order.");
  find->add_option("last", last, "last name (or its beginning)")->required();
  find->add_option("first", first, "first name (or its beginning)");
  find->add_option("--limit", limit, "most records to print (default 20)");
  find->add_option("--db", db, "database (default sam.db)");

  // Empty means the option was not given; the directory list below then leaves it out.
  std::string zip_dir;
  CLI::App* stats = app.add_subcommand(
      "stats", "Print table counts, the database edition and what samdb sync applied.");
  stats->add_option("--db", db, "database (default sam.db)");
  stats->add_option("--zip-dir", zip_dir, "also count the ZI.nn files there");
  std::string stats_state_dir;
  stats->add_option("--state", stats_state_dir,
                    "where samdb sync keeps its state (default: the database's directory)");

  // Registered for the help text and the list of known commands. The real work is done by the
  // early branch at the top of main.
  app.add_subcommand("wp-from-fbb",
                     "White Pages text files from LinFBB's wp.sys "
                     "(see samdb wp-from-fbb --help)");

  samapi::sync::SyncOptions syn;
  CLI::App* sync = samapi::sync::AddSyncCommand(app, &syn);

  app.set_version_flag(
      "--version",
      calldesk::VersionLine("samdb", "database schema " + std::to_string(samapi::kSchemaVersion)));

  // A word where the command goes that names none: CLI11 would only say that a
  // command is required.
  std::string names;
  bool known = false;
  // Without a filter, get_subcommands returns only the commands already parsed, which is none at
  // this point; the always-true filter returns the registered ones. The const view selects the
  // overload that yields const pointers.
  for (const CLI::App* c :
       std::as_const(app).get_subcommands([](const CLI::App*) { return true; })) {
    names += (names.empty() ? "" : ", ") + c->get_name();
    if (argc >= 2 && c->get_name() == argv[1]) known = true;
  }
  // A first argument that begins with "-" is left to CLI11, so --help and --version still work. An
  // empty first argument counts as an unknown command.
  if (argc >= 2 && argv[1][0] != '-' && !known) {
    std::fprintf(stderr, "samdb: unknown command '%s' (commands: %s; see samdb --help)\n", argv[1],
                 names.c_str());
    return 2;
  }
  // A result of zero or more is the exit status to finish with; a negative one means the line was
  // parsed and the command should run.
  if (int rc = calldesk::ParseOrExplain(app, "samdb", argc, argv); rc >= 0) return rc;

  std::vector<std::string> dirs;
  // An App converts to true when its command was on the command line, so these tests are
  // meaningful only after the parse.
  if (*import) dirs = {DirOf(imp.db), imp.zip_dir};
  if (*update) dirs = {DirOf(upd.db), upd.zip_dir};
  if (*sync) {
    // Without a state directory the database's own one stands in: "/srv/sam.db" then lists "/srv"
    // twice, and the list is passed on with the repeat.
    dirs = {DirOf(syn.db), syn.zip_dir, syn.state_dir.empty() ? DirOf(syn.db) : syn.state_dir};
  }
  if (*lookup || *find) dirs = {DirOf(db)};
  if (*stats) {
    dirs = {DirOf(db), stats_state_dir.empty() ? DirOf(db) : stats_state_dir};
    if (!zip_dir.empty()) dirs.push_back(zip_dir);
  }
  // Must come before any Run function, since files made earlier would belong to the starting
  // account.
  if (!WorkAsTheirOwner(dirs)) return 1;

  if (*import) {
    // Three cases: --no-cty stores an empty path, a given --cty is copied even when it is '', and
    // with neither imp.cty keeps its initial value. Testing cty.empty() instead of count() would
    // confuse the last two.
    if (no_cty) {
      imp.cty = "";
    } else if (cty_option->count() > 0) {
      imp.cty = cty;
    }
    imp.centroids = !no_grid;
    imp.progress = tty;
    return samapi::import::RunImport(imp);
  }
  if (*update) {
    upd.progress = tty;
    return samapi::import::RunUpdate(upd);
  }
  if (*sync) {
    syn.progress = tty;
    return samapi::sync::RunSync(syn);
  }
  if (*lookup) return samapi::import::RunLookup(db, call, stdout);
  if (*find) return samapi::import::RunFind(db, last, first, limit, stdout);
  if (*stats) {
    int rc = samapi::import::RunStats(db, zip_dir, stdout);
    // Printed only after the counts succeeded; the exit status remains that of RunStats. The state
    // directory is passed as given, possibly empty, not as resolved for the directory list.
    if (rc == 0) samapi::sync::PrintSyncState(db, stats_state_dir, stdout);
    return rc;
  }
  // Reached only if the parsed command has no branch above, as with wp-from-fbb.
  return 2;
}
