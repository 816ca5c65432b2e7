// A database file written by somebody else than samdb: views, triggers, virtual tables,
// oversized values, escape sequences. Every reader opens it as data: the file is
// refused with a printable cause, or a value is refused, and nothing hangs.
#include <sqlite3.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "samapi/service/data_file.h"
#include "samapi/service/database.h"
#include "samapi/service/served_db_builder.h"
#include "samapi/service/test_records.h"
#include "tests/e2e_support.h"
#include "tests/test_support.h"

namespace samapi {
namespace {

using calldesk::testing::Binary;
using calldesk::testing::ProcessResult;
using calldesk::testing::RunProcess;
using calldesk::testing::ScopedTempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// A served database of K1ABC and W1AW, then `sql` run on it by sqlite3 directly.
std::string Hostile(const ScopedTempDir& dir, const std::string& sql,
                    const std::string& name = "sam.db") {
  // Starting from a valid database means that whatever a test sees refused comes from its own
  // `sql`.
  ServedDbBuilder b;
  b.Add(Us("K1ABC", 'E', "SMITH", "JOHN", ' ', "01101"));
  b.Add(Us("W1AW", 'E', "JONES", "MARY", ' ', "01101"));
  const std::string path = dir.File(name);
  std::string error;
  EXPECT_TRUE(b.Write(path, &error)) << error;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
  // return the path.
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
      << (message ? message : "") << " in " << sql;
  sqlite3_free(message);
  // Closed before the path is handed out, so the reader under test opens a file that no other
  // connection here still holds.
  sqlite3_close(db);
  return path;
}

// Newline is let through because program output has lines, but a tab counts as a control byte. The
// range 0x80 to 0x9F is included since some terminals obey it: 0x9B alone can start an escape
// sequence. The cast matters where char is signed, as 0x9B would otherwise be negative and match
// the first test for the wrong reason.
bool HasControlByte(const std::string& s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && c != '\n') || b == 0x7F || (b >= 0x80 && b <= 0x9F)) return true;
  }
  return false;
}

// A view that never ends, in the columns of the records table.
constexpr char kEndlessRecords[] =
    "CREATE VIEW records AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n)"
    " SELECT i AS number, 'K1ABC' AS callsign, 0 AS country, zeroblob(122) AS record,"
    " '01101' AS zip FROM n WHERE i < 0;";

// One altered file and the message expected for it. The name becomes part of the test's name, so
// it must be unique and made of letters, digits or underscores. The cause is matched right after
// the path and ": ", and may be just the beginning of a longer message.
struct RefusedCase {
  const char* name;
  std::string sql;
  const char* cause;
};

class RefusedFileTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedFileTest, FileIsRefusedWithItsCause) {
  ScopedTempDir dir;
  const std::string path = Hostile(dir, GetParam().sql);
  std::string error;
  EXPECT_EQ(Database::Open(path, &error), nullptr);
  EXPECT_THAT(error, HasSubstr(path + ": " + GetParam().cause));
  // Several cases put escape bytes into names or values that the message quotes, so the message
  // itself must already be printable.
  EXPECT_FALSE(HasControlByte(error)) << error;
}

// In the first case the view returns just what the real table held, so only its being a view can
// give it away. The endless view would never yield a row if it were queried. The computed column
// keeps all the expected names, which shows that comparing names alone is not enough.
INSTANTIATE_TEST_SUITE_P(
    Files, RefusedFileTest,
    ::testing::Values(
        RefusedCase{"RecordsView",
                    "ALTER TABLE records RENAME TO stored;"
                    "CREATE VIEW records AS SELECT * FROM stored;",
                    "holds a view \"records\", which a licence database never does"},
        RefusedCase{"EndlessView",
                    std::string("DROP TABLE records;") + kEndlessRecords,
                    "holds a view \"records\""},
        RefusedCase{"ViewElsewhere",
                    "CREATE VIEW \"x\x1b[2J\" AS SELECT 1;",
                    "holds a view \"x?[2J\""},
        RefusedCase{"Trigger",
                    "CREATE TABLE log(x); CREATE TRIGGER t AFTER INSERT ON counties"
                    " BEGIN INSERT INTO log VALUES(1); END;",
                    "holds a trigger \"t\""},
        RefusedCase{"ExtraColumn", "ALTER TABLE records ADD COLUMN extra TEXT;",
                    "table \"records\" has the columns (number, callsign, country, record, zip,"
                    " extra), expected (number, callsign, country, record, zip)"},
        RefusedCase{"ComputedColumn",
                    "DROP TABLE records; CREATE TABLE records(number INTEGER PRIMARY KEY,"
                    " callsign TEXT, country INTEGER, zip TEXT,"
                    " record BLOB GENERATED ALWAYS AS (zeroblob(122)));",
                    "table \"records\" has the columns (number, callsign, country, zip, record)"
                    " with computed ones"},
        RefusedCase{"NoMeta", "DROP TABLE meta;", "not a Calldesk database (no table \"meta\")"},
        RefusedCase{"EscapeInSchemaVersion",
                    "UPDATE meta SET value = '1' || char(27) || ']0;OWNED' || char(7)"
                    " WHERE key = 'schema';",
                    "schema version \"1?]0;OWNED?\", expected 1"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST(HostileDatabaseTest, VirtualTableIsRefused) {
  ScopedTempDir dir;
  sqlite3* probe = nullptr;
  sqlite3_open(":memory:", &probe);
  // FTS4 is optional in SQLite builds. Trying it in a memory database first tells a build without
  // it from a failure in the file under test.
  const bool fts = sqlite3_exec(probe, "CREATE VIRTUAL TABLE v USING fts4(x)", nullptr, nullptr,
                                nullptr) == SQLITE_OK;
  sqlite3_close(probe);
  if (!fts) GTEST_SKIP() << "this SQLite has no FTS4";
  const std::string path = Hostile(dir, "CREATE VIRTUAL TABLE notes USING fts4(x);");
  std::string error;
  EXPECT_EQ(Database::Open(path, &error), nullptr);
  EXPECT_THAT(error, HasSubstr("holds a virtual table \"notes\""));
}

// The control for the refusals: the same file, reopened by sqlite3 with a statement that changes
// nothing, must still open and answer.
TEST(HostileDatabaseTest, OrdinaryFileOpens) {
  ScopedTempDir dir;
  std::string error;
  std::unique_ptr<Database> db = Database::Open(Hostile(dir, "SELECT 1;"), &error);
  ASSERT_NE(db, nullptr) << error;
  // A missing record becomes an empty string, whose size of 0 fails the comparison instead of
  // throwing.
  EXPECT_EQ(db->RecordByCallsign("K1ABC").value_or("").size(), kRecordSize);
}

// A value far longer than a record is refused, not copied: above the reader's length
// limit SQLite refuses it before it reads it, below it the size is checked first.
TEST(HostileDatabaseTest, OversizedValuesAreRefused) {
  ScopedTempDir dir;
  // Three sizes for two checks: 8000000 bytes exceed the reader's length limit, while 4000 and
  // 9000 stay below it but exceed what a record (122) and a new call (255) may hold. In SQLite's
  // printf the precision of %c is a repeat count, so the last value is 9000 letters X.
  const std::string path = Hostile(
      dir, "UPDATE records SET record = zeroblob(8000000) WHERE callsign = 'K1ABC';"
           "UPDATE records SET record = zeroblob(4000) WHERE callsign = 'W1AW';"
           "INSERT INTO new_calls VALUES('WB2OLD', printf('%.9000c', 'X'));");
  std::string error;
  std::unique_ptr<Database> db = Database::Open(path, &error);
  // Opening succeeds because these values come to light only when a lookup reaches them.
  ASSERT_NE(db, nullptr) << error;
  EXPECT_EQ(db->RecordByCallsign("K1ABC"), std::nullopt);
  EXPECT_THAT(db->TakeError(), HasSubstr("too big"));
  EXPECT_EQ(db->RecordByCallsign("W1AW"), std::nullopt);
  EXPECT_THAT(db->TakeError(), HasSubstr("a value of 4000 bytes, longer than 122"));
  EXPECT_EQ(db->NewCall("WB2OLD"), std::nullopt);
  EXPECT_THAT(db->TakeError(), HasSubstr("a value of 9000 bytes, longer than 255"));
  // Both stored records are oversized by now, so the lookup by number must refuse its record just
  // as the lookup by callsign did.
  EXPECT_EQ(db->RecordByNumber(2), std::nullopt);
}

// A fake clock that moves one millisecond at every look.
struct SteppingClock {
  // Counted in nanoseconds: each look adds 1000000, so a limit of 50 ms runs out after about 50
  // looks, however fast the machine is and without any sleeping.
  int64_t now = 0;
  int64_t operator()() { return now += 1000000; }
};

TEST(QueryTimeLimitTest, EndlessQueryIsInterruptedAndTheNextOneRuns) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  SteppingClock clock;
  {
    // The lambda refers to `clock`, which therefore has to outlive the limit. The inner block ends
    // the limit before the connection it works on is closed.
    QueryTimeLimit limit(db, std::chrono::milliseconds(50), [&clock] { return clock(); });
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n)"
                                 " SELECT count(*) FROM n",
                                 -1, &s, nullptr),
              SQLITE_OK);
    // The count over an endless recursion never produces its row, so without the limit this step
    // would not return.
    EXPECT_EQ(sqlite3_step(s), SQLITE_INTERRUPT);
    EXPECT_TRUE(limit.expired());
    // The interruption must not come early: 50 ms are 50000000 ns on this clock.
    EXPECT_GE(clock.now, 50000000);
    sqlite3_finalize(s);
    // The next statement's time starts at its own first step.
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
                                 " WHERE i < 1000) SELECT count(*) FROM n",
                                 -1, &s, nullptr),
              SQLITE_OK);
    // The clock already stands past the first deadline. Had the limit kept its old start time,
    // this short query would be cut off too, instead of counting its 1000 rows.
    EXPECT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), 1000);
    EXPECT_FALSE(limit.expired());
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
}

TEST(PrintableTest, ControlBytesBecomeQuestionMarks) {
  // The length 13 is given because the text holds a zero byte, at which a plain C string would
  // end. Tab, 0x7F, 0x85 and 0x9F give the four question marks in a row, while 0xA0 and 0xFF lie
  // above the control range and stay.
  EXPECT_EQ(Printable(std::string("a\x1b[2J\t\x7f\x85\x9f\xa0\xff\0z", 13)),
            "a?[2J????\xa0\xff?z");
  EXPECT_EQ(Printable("K1ABC SMITH"), "K1ABC SMITH");
}

// The programs: samapid refuses to serve the file and says why; samdb shows no byte
// that could drive a terminal.
TEST(HostileDatabaseE2eTest, SamapidRefusesTheFileAndSaysWhy) {
  ScopedTempDir dir;
  const std::string path = Hostile(dir, std::string("DROP TABLE records;") + kEndlessRecords);
  ProcessResult r = RunProcess({Binary("samapid"), "--db", path, "--id",
                                std::to_string(calldesk::testing::UniqueSamapiId())},
                               dir.path(), {}, {}, 30);
  // A samapid that accepted the file would go on serving, and one that queried the view would
  // hang. Ending by itself within the time allowed rules out both.
  EXPECT_FALSE(r.timed_out);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_THAT(r.err, HasSubstr("holds a view \"records\""));
}

TEST(HostileDatabaseE2eTest, SamdbShowsTheFileOnlyAsPrintableText) {
  // The altered record keeps its length, so that it is shown rather than refused for its size: 9
  // bytes are kept, then come 1 + 8 + 1 + 11 = 21 new ones in place of bytes 10 to 30, and the
  // rest follows from byte 31.
  ScopedTempDir dir;
  // Escape sequences in a record's name, a county and the meta values.
  const std::string path = Hostile(
      dir,
      "UPDATE records SET record = substr(record, 1, 9) || cast(char(27) || ']0;OWNED' ||"
      " char(7) || '           ' AS BLOB) || substr(record, 31) WHERE callsign = 'K1ABC';"
      "INSERT OR REPLACE INTO counties VALUES('01101', 'HAMPDEN' || char(27) || '[2J');"
      "INSERT OR REPLACE INTO meta VALUES('note', char(27) || '[31mRED' || cast(x'9b' AS TEXT));");
  // The two commands between them print all the planted text: lookup shows the record and its
  // county, stats the meta values.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"lookup", "--db", path, "K1ABC"},
        std::vector<std::string>{"stats", "--db", path}}) {
    std::vector<std::string> argv = {Binary("samdb")};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = RunProcess(argv, dir.path());
    SCOPED_TRACE(args[0]);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(HasControlByte(r.out)) << r.out;
    EXPECT_FALSE(HasControlByte(r.err)) << r.err;
    if (args[0] == "lookup") {
      EXPECT_THAT(r.out, HasSubstr("?]0;OWNED?"));
      EXPECT_THAT(r.out, HasSubstr("County   HAMPDEN?[2J"));
    } else {
      // Both the escape byte and the single byte 0x9B have turned into question marks.
      EXPECT_THAT(r.out, HasSubstr("\"?[31mRED?\""));
    }
  }
  // A file of another making is refused by every command, with its cause.
  const std::string view =
      Hostile(dir, std::string("DROP TABLE records;") + kEndlessRecords, "view.db");
  for (const char* command : {"lookup", "stats", "find"}) {
    std::vector<std::string> argv = {Binary("samdb"), command, "--db", view};
    // lookup and find need something to look for; stats takes no further argument.
    if (std::string(command) == "lookup") argv.push_back("K1ABC");
    if (std::string(command) == "find") argv.push_back("SMITH");
    ProcessResult r = RunProcess(argv, dir.path(), {}, {}, 30);
    SCOPED_TRACE(command);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("samdb: " + view + ": holds a view \"records\""));
    // The endless view names K1ABC in its own rows, so that callsign in the output would mean the
    // view had been read.
    EXPECT_THAT(r.out, Not(HasSubstr("K1ABC")));
  }
}

}  // namespace
}  // namespace samapi
