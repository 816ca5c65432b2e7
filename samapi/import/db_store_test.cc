/*
 * Checks that writing licence rows to the private tables in small batches leaves the same contents
 * as reading each table whole first. Each case's lines are read into memory and written to one
 * in-memory database, then streamed through callbacks into a second. The tables are compared as
 * text, so the first database supplies the expected values rather than literals in the cases.
 */
#include "samapi/import/db_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "samapi/import/licence_parse.h"
#include "samapi/import/test_rows.h"

namespace samapi::import {
namespace {

using testing::Am;
using testing::En;
using testing::Hd;
using testing::Person;
using testing::StringSource;

// An EN row of licence `usi` with entity type `type` and entity name `name`.
std::string EnRowOf(int usi, const std::string& type, const std::string& name) {
  Person p{usi, "KA1AAA", "SMITH", "JOHN", "Q"};
  p.entity_name = name;
  std::string line = En(p);
  // The line from En must contain "|L|"; the first match is swapped for the wanted type, and with
  // no match replace would throw std::out_of_range.
  line.replace(line.find("|L|"), 3, "|" + type + "|");
  return line;
}

// Every row of `table` as "col|col|...", by USI.
std::vector<std::string> Rows(Db* db, const std::string& table) {
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  // If the prepare fails, st stays null and the step below does not return SQLITE_ROW, so the
  // result is empty.
  EXPECT_EQ(sqlite3_prepare_v2(db->handle(), ("SELECT * FROM " + table + " ORDER BY usi").c_str(),
                               -1, &st, nullptr),
            SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      // SQL NULL is turned into an empty string, so a NULL column and an empty one compare equal.
      const unsigned char* t = sqlite3_column_text(st, i);
      row += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "");
    }
    out.push_back(row);
  }
  sqlite3_finalize(st);
  return out;
}

std::string Text(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

struct SettleCase {
  const char* name;
  std::vector<std::string> en, hd, am;
};

void PrintTo(const SettleCase& c, std::ostream* os) { *os << c.name; }

class StreamedRowsTest : public ::testing::TestWithParam<SettleCase> {};

// An import streams the rows of each table in small batches, unsorted and with
// repeated USIs, into the private tables; they must end as ReadEn/ReadHd/ReadAm
// settle the whole table in memory.
TEST_P(StreamedRowsTest, SettleInTheDatabaseAsInMemory) {
  const SettleCase& c = GetParam();
  CollectBadLines bad;
  UlsTables whole;
  {
    StringSource e(Text(c.en)), h(Text(c.hd)), a(Text(c.am));
    RecordReader re(&e, "EN.dat", EnFormat(), &bad), rh(&h, "HD.dat", HdFormat(), &bad),
        ra(&a, "AM.dat", AmFormat(), &bad);
    ASSERT_TRUE(ReadEn(re, &whole.en) && ReadHd(rh, &whole.hd) && ReadAm(ra, &whole.am));
  }
  Db in_memory, streamed;
  std::string err;
  ASSERT_TRUE(in_memory.OpenMemory(&err) && in_memory.CreateSchema(&err) &&
              in_memory.WriteUls(whole, &err))
      << err;
  ASSERT_TRUE(streamed.OpenMemory(&err) && streamed.CreateSchema(&err)) << err;
  // Batch 1 puts rows of one USI in separate writes, so they must settle against what is stored.
  // With batch 2, TwoLicenseesTheLastWins arrives as USIs 2, 1 and then 2, 2, which needs settling
  // both within a batch and against a stored row.
  for (size_t batch : {1, 2}) {
    StringSource e(Text(c.en)), h(Text(c.hd)), a(Text(c.am));
    RecordReader re(&e, "EN.dat", EnFormat(), &bad), rh(&h, "HD.dat", HdFormat(), &bad),
        ra(&a, "AM.dat", AmFormat(), &bad);
    size_t batches = 0;
    ASSERT_TRUE(StreamEn(re, batch, [&](Table<EnRow>&& t) {
      ++batches;
      EXPECT_LE(t.rows.size(), batch);
      return streamed.WriteEn(t, &err);
    }));
    // Division rounded up: 4 rows in batches of 2 give 5 / 2 = 2 calls, and no rows give 0, so
    // empty input must not call back.
    EXPECT_EQ(batches, (c.en.size() + batch - 1) / batch);
    ASSERT_TRUE(StreamHd(rh, batch, [&](Table<HdRow>&& t) { return streamed.WriteHd(t, &err); }));
    ASSERT_TRUE(StreamAm(ra, batch, [&](Table<AmRow>&& t) { return streamed.WriteAm(t, &err); }));
    for (const char* table : {"uls_en", "uls_hd", "uls_am"}) {
      EXPECT_EQ(Rows(&streamed, table), Rows(&in_memory, table)) << table << ", batch " << batch;
    }
    // Emptied so that the next batch size cannot pass on rows left by this one.
    ASSERT_TRUE(streamed.Exec("DELETE FROM uls_en; DELETE FROM uls_hd; DELETE FROM uls_am", &err));
  }
  EXPECT_TRUE(bad.entries.empty());
}

// Contact and licensee rows come in both orders, so a path that goes by arrival order alone would
// differ from one that does not. The names become test name suffixes and must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Rows, StreamedRowsTest,
    ::testing::Values(
        SettleCase{"LicenseeAfterContact",
                   {EnRowOf(1, "CE", "CONTACT, ANN"), EnRowOf(1, "L", "SMITH, JOHN Q")}},
        SettleCase{"ContactAfterLicensee",
                   {EnRowOf(1, "L", "SMITH, JOHN Q"), EnRowOf(1, "CE", "CONTACT, ANN")}},
        SettleCase{"TwoLicenseesTheLastWins",
                   {EnRowOf(2, "L", "FIRST, ONE"), EnRowOf(1, "L", "OTHER, LICENCE"),
                    EnRowOf(2, "L", "SECOND, TWO"), EnRowOf(2, "CE", "CONTACT, ANN")}},
        SettleCase{"ContactsOnlyTheLastWins",
                   {EnRowOf(3, "CE", "CONTACT, ONE"), EnRowOf(3, "CL", "CONTACT, TWO")}},
        SettleCase{"HdAndAmTheLastRowWins",
                   {},
                   {Hd(2, "KB1BBB", "E"), Hd(1, "KA1AAA", "A"), Hd(2, "KB1BBB", "A")},
                   {Am(2, "KB1BBB", "G", "KX1OLD"), Am(1, "KA1AAA", "E"), Am(2, "KB1BBB", "E")}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace samapi::import
