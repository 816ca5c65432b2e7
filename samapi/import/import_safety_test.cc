// What samdb refuses to read, and how it puts its files in place: in-process, with
// limits small enough for a test to reach.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "samapi/import/file_set.h"
#include "samapi/import/importer.h"
#include "samapi/import/input_source.h"
#include "samapi/import/licence_parse.h"
#include "samapi/import/record_reader.h"
#include "samapi/import/test_rows.h"
#include "samapi/import/zip_test_files.h"
#include "tests/test_support.h"

namespace samapi::import {
namespace {

using ::calldesk::testing::ScopedTempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::StringSource;
using testing::WriteZip;

// `size` bytes of one line of 'x', made as they are read.
class OneLineSource : public ByteSource {
 public:
  explicit OneLineSource(int64_t size) : size_(size) {}
  int64_t Read(char* buf, size_t n) override {
    // Hands out at most what is left, so once `size_` bytes are gone this returns 0, which ends
    // the input.
    int64_t k = std::min<int64_t>(static_cast<int64_t>(n), size_ - pos_);
    std::memset(buf, 'x', static_cast<size_t>(k));
    pos_ += k;
    return k;
  }
  int64_t Size() const override { return size_; }
  // This source cannot fail, so an error that the reader reports in a test comes from the reader's
  // own checks.
  std::string error() const override { return {}; }

 private:
  int64_t size_;
  int64_t pos_ = 0;
};

// Reads every record; returns how many came, and the error when reading failed.
int ReadAll(RecordReader& reader, std::string* error) {
  // Next() returns false both at the end of the input and on a failure, so callers must look at
  // `error` or ok() to tell the two apart.
  int n = 0;
  while (reader.Next()) ++n;
  *error = reader.error();
  return n;
}

TEST(RecordReaderLimitTest, OneHugeLineIsRefusedWithoutHoldingIt) {
  // 64 MiB without a single line end, about a thousand times the 64 KiB limit. The bytes are
  // generated on demand, so the test itself does not hold them either.
  OneLineSource src(int64_t{64} << 20);
  CollectBadLines bad;
  RecordReader reader(&src, "l_amat.zip:EN.dat", EnFormat(), &bad);
  std::string error;
  EXPECT_EQ(ReadAll(reader, &error), 0);
  EXPECT_FALSE(reader.ok());
  EXPECT_THAT(error, StartsWith("l_amat.zip:EN.dat:1: a line longer than 64 KiB"));
  // Refused after one line's worth and a read chunk (1 MiB), not at the line's end.
  EXPECT_LE(reader.bytes_read(), int64_t{2} << 20);
}

struct LineCase {
  const char* name;
  std::string text;
  // Records that precede the refused line still count, so a case can expect both 1 record and an
  // error.
  int records;        ///< records read before the end or the error
  std::string error;  ///< empty: the whole input reads
};

class RecordReaderLineLimitTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(RecordReaderLineLimitTest, RefusesLinesAndRecordsOverTheLimit) {
  StringSource src(GetParam().text);  // 7 bytes a read: lines cross reads
  CollectBadLines bad;
  // The last argument replaces the default line limit with 100 bytes. It bounds a single line and
  // also a record joined from several lines.
  RecordReader reader(&src, "EN.dat", {'|', 3, "", false, true}, &bad, 100);
  std::string error;
  EXPECT_EQ(ReadAll(reader, &error), GetParam().records);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(reader.ok()) << error;
  } else {
    EXPECT_THAT(error, StartsWith(GetParam().error));
  }
}

// "AB1|B|" is 6 bytes, so 94 more make exactly 100, which is still accepted, and 95 make 101,
// which is refused. The line end does not count towards the limit. The case without a final line
// end shows that the check also applies when the input simply stops.
INSTANTIATE_TEST_SUITE_P(
    Lines, RecordReaderLineLimitTest,
    ::testing::Values(
        LineCase{"AtTheLimit", "AB1|B|" + std::string(94, 'x') + "\nAB2|B|C\n", 2, ""},
        LineCase{"OneByteOver", "AB1|B|C\nAB2|B|" + std::string(95, 'x') + "\nAB3|B|C\n", 1,
                 "EN.dat:2: a line longer than 100 bytes"},
        LineCase{"OverOnTheLastLineWithoutLineEnd", "AB1|B|C\r\n" + std::string(101, 'x'), 1,
                 "EN.dat:2: a line longer than 100 bytes"},
        LineCase{"JoinedFromShortLines",
                 "AB1|B|C\nAB2|" + [] {
                   std::string s;
                   for (int i = 0; i < 30; ++i) s += "\nxxxxx";
                   return s;
                 }() + "|C\n",
                 1, "EN.dat:2: a record longer than 100 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

struct MemberCase {
  const char* name;
  std::string content;
  int64_t declared;    ///< what the archive states; -1: the truth
  std::string refuse;  ///< at opening; empty: opens
  std::string fail;    ///< while reading; empty: reads whole
};

class ZipMemberLimitTest : public ::testing::TestWithParam<MemberCase> {};

// A member passes two checks against the same 1000 bytes: the size the archive states, at opening,
// and the bytes that really arrive, while reading. A case fills `refuse` for the first, `fail` for
// the second, or neither when the member should read whole.
TEST_P(ZipMemberLimitTest, TheDeclaredSizeAndWhatStreamsAreBothLimited) {
  ScopedTempDir dir;
  const std::string zip = dir.File("l_amat.zip");
  ASSERT_TRUE(WriteZip(zip, {{"EN.dat", GetParam().content, GetParam().declared}}));
  InputFile in;
  std::string err;
  bool opened = OpenMember(zip, "EN.dat", &in, &err, 1000);
  if (!GetParam().refuse.empty()) {
    EXPECT_FALSE(opened);
    EXPECT_THAT(err, HasSubstr(GetParam().refuse));
    // A refused member has no source to read, so the streaming half below applies only to members
    // that opened.
    return;
  }
  ASSERT_TRUE(opened) << err;
  CollectBadLines bad;
  RecordReader reader(in.source.get(), in.display_name, {'|', 1, "", false, false}, &bad);
  std::string error;
  ReadAll(reader, &error);
  if (GetParam().fail.empty()) {
    EXPECT_TRUE(reader.ok()) << error;
  } else {
    EXPECT_THAT(error, HasSubstr(GetParam().fail));
    // However much the member holds, the reader must not be given more than the limit before the
    // error shows.
    EXPECT_LE(reader.bytes_read(), 1000);
  }
}

// Returns exactly `bytes` bytes, cutting the last line if needed. Lines of 5 bytes keep the line
// limit out of play, so just the member limit can trigger; 1000 bytes are 200 whole lines.
std::string ShortLines(size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += "EN|1\n";
  return s.substr(0, bytes);
}

// A size equal to the limit is accepted. The 5 GiB case needs more than 32 bits for its size and
// is refused on the statement alone, although its 500 bytes would fit. In the last case the stated
// 10 bytes pass at opening, so the count kept while reading must stop the 50000 bytes.
INSTANTIATE_TEST_SUITE_P(
    Members, ZipMemberLimitTest,
    ::testing::Values(
        MemberCase{"WithinTheLimit", ShortLines(1000), -1, "", ""},
        MemberCase{"DeclaresMore", ShortLines(5000), -1,
                   "l_amat.zip:EN.dat: declares 5000 bytes, over the limit of 1000 bytes", ""},
        MemberCase{"DeclaresMoreThanItHolds", ShortLines(500), int64_t{5} << 30,
                   "declares 5368709120 bytes", ""},
        // libzip hands out what the member holds, whatever it declares.
        MemberCase{"HoldsMoreThanItDeclares", ShortLines(50000), 10, "",
                   "l_amat.zip:EN.dat: holds more than 1000 bytes, the limit for one file"}),
    [](const auto& info) { return std::string(info.param.name); });

// A unit is used when it divides the value evenly: 3145728 bytes read as 3 MiB, not 3072 KiB,
// while 1000 is no multiple of 1024 and stays in bytes.
TEST(LimitTextTest, NamesTheLargestWholeUnit) {
  EXPECT_EQ(LimitText(kMaxLineBytes), "64 KiB");
  EXPECT_EQ(LimitText(kMaxInputBytes), "4 GiB");
  EXPECT_EQ(LimitText(3 << 20), "3 MiB");
  EXPECT_EQ(LimitText(1000), "1000 bytes");
}

// The whole import refuses a member that unpacks to more than the limit and replaces
// nothing, although the archive declares it small.
TEST(ImportLimitTest, AMemberOverTheLimitReplacesNothing) {
  ScopedTempDir dir;
  using testing::Am;
  using testing::En;
  using testing::Hd;
  testing::Person p{1, "KA1AAA", "SMITH", "JOHN", ""};
  std::string en, hd, am;
  for (int i = 0; i < 2000; ++i) {
    p.usi = i + 1;
    en += En(p) + "\r\n";
    hd += Hd(i + 1, "KA1AAA", "A") + "\r\n";
    am += Am(i + 1, "KA1AAA", "E") + "\r\n";
  }
  const std::string big_en = en + en + en;  // the same rows thrice: over the limit
  // Guards the test's own premise: if the rows ever became shorter, three copies might fit into
  // 512 KiB and the second import would succeed. One copy has to stay below the limit, or the
  // first import fails.
  ASSERT_GT(big_en.size(), size_t{512} << 10);
  ASSERT_TRUE(WriteZip(dir.File("good.zip"), {{"EN.dat", en}, {"HD.dat", hd}, {"AM.dat", am}}));
  // The stated 1000 bytes get EN.dat past the check at opening, so the import fails in the reader
  // thread, when the new database already exists under its temporary name.
  ASSERT_TRUE(WriteZip(dir.File("bad.zip"),
                       {{"EN.dat", big_en, 1000}, {"HD.dat", hd}, {"AM.dat", am}}));
  ImportOptions o;
  o.uls = dir.File("good.zip");
  o.db = dir.File("sam.db");
  o.zip_dir = dir.File("data");
  o.limits.max_input_bytes = int64_t{512} << 10;
  ::testing::internal::CaptureStderr();
  int good = RunImport(o);
  std::string good_err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(good, 0) << good_err;
  // The whole file is kept for a byte comparison after the failed run.
  const std::string before = dir.Read("sam.db");

  o.uls = dir.File("bad.zip");
  ::testing::internal::CaptureStderr();
  int bad = RunImport(o);
  std::string err = ::testing::internal::GetCapturedStderr();
  // Job::Fail() returns 1 and prints the "nothing was replaced" text. RunImport gets there before
  // Commit(), so the old database has not been touched.
  EXPECT_EQ(bad, 1);
  EXPECT_THAT(err, HasSubstr("bad.zip:EN.dat: holds more than 512 KiB"));
  EXPECT_THAT(err, HasSubstr("nothing was replaced"));
  EXPECT_EQ(dir.Read("sam.db"), before);
}

// Uses lstat, so a link reports its own type instead of its target's. A missing path gives 0,
// which the tests use as "not there".
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// The links made here point at one private file, `victim`. Writing or changing the mode through
// any of them would alter its content or its 0600 mode, and ExpectVictimUntouched() checks both.
class FileSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("victim", "root only\n");
    ::chmod(victim().c_str(), 0600);
  }
  std::string victim() const { return dir_.File("victim"); }
  void Link(const std::string& name) {
    ASSERT_EQ(::symlink(victim().c_str(), dir_.File(name).c_str()), 0) << name;
  }
  void ExpectVictimUntouched() {
    EXPECT_EQ(dir_.Read("victim"), "root only\n");
    EXPECT_EQ(ModeOf(victim()) & 07777, 0600u);
  }
  ScopedTempDir dir_;
};

TEST_F(FileSetTest, WritesNewFilesUnderUnpredictableNamesAndReplacesLinksAtTheTarget) {
  const std::string pid = std::to_string(::getpid());
  // FileSet resolves links in the directory's path, so the expected name must start from the
  // resolved directory too.
  const std::string real = std::filesystem::canonical(dir_.path()).string();
  Link("sam.db");
  Link("sam.db.tmp." + pid);  // the names of older versions
  Link("ZI.01.tmp." + pid);
  // Under this umask a file created with the usual modes would end up 0600. The 0644 expected
  // below therefore shows that Commit() sets the mode itself. The umask belongs to the whole
  // process and is restored after both sets.
  const mode_t old_umask = ::umask(077);
  std::string first, second;
  {
    // The block ends this set's life before the next one starts, since a process may have one set
    // at a time.
    FileSet files;
    std::string err;
    ASSERT_TRUE(files.Add(dir_.File("sam.db"), &first, &err)) << err;
    ASSERT_TRUE(files.WriteFile(dir_.File("ZI.01"), "index", &err)) << err;
    EXPECT_THAT(first, StartsWith(real + "/sam.db.tmp." + pid + "."));
    EXPECT_EQ(ModeOf(first), S_IFREG | 0600);  // private until in place
    // Writes by name through a second descriptor, as the import does when it opens the database at
    // the temporary path. The file stays the same one, so Commit() accepts it.
    int fd = ::open(first.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "db", 2), 2);
    ::close(fd);
    ASSERT_TRUE(files.Commit(&err)) << err;
  }
  {
    FileSet files;
    std::string err;
    ASSERT_TRUE(files.Add(dir_.File("sam.db"), &second, &err)) << err;
  }
  ::umask(old_umask);
  // Both names share the directory, file name and process id, so they can differ only in the
  // random ending.
  EXPECT_NE(first, second);
  // S_IFREG shows that the rename replaced the link at this name with a regular file.
  EXPECT_EQ(ModeOf(dir_.File("sam.db")), S_IFREG | 0644);
  EXPECT_EQ(ModeOf(dir_.File("ZI.01")), S_IFREG | 0644);
  EXPECT_EQ(dir_.Read("sam.db"), "db");
  EXPECT_EQ(dir_.Read("ZI.01"), "index");
  EXPECT_FALSE(std::filesystem::exists(second));  // removed, never committed
  ExpectVictimUntouched();
}

TEST_F(FileSetTest, RefusesToCommitATemporaryFileThatWasSwapped) {
  FileSet files;
  std::string temp, err;
  ASSERT_TRUE(files.Add(dir_.File("sam.db"), &temp, &err)) << err;
  dir_.Write("other", "someone else's");
  // The name now holds a file with another inode than the one Add() created, so the check in
  // Commit() must fail before anything is renamed.
  ASSERT_EQ(::rename(dir_.File("other").c_str(), temp.c_str()), 0);
  EXPECT_FALSE(files.Commit(&err));
  EXPECT_THAT(err, HasSubstr("no longer the file samdb wrote"));
  EXPECT_FALSE(dir_.Exists("sam.db"));
}

TEST_F(FileSetTest, RemovesStaleTemporaryNamesOfDeadRunsWithoutFollowingThem) {
  // This process is running, so a temporary file with its id counts as live and must stay.
  const std::string own = "sam.db.tmp." + std::to_string(::getpid()) + ".Own123";
  // Linux process ids stay below 4194304, so 999999999 cannot belong to a running process.
  dir_.Write("sam.db.tmp.999999999", "old format");
  Link("sam.db.tmp.999999999.AbC123");
  dir_.Write(own, "a live run's");
  dir_.Write("sam.db.tmp.1.ABCDEF", "pid 1 lives");
  // The ending has 7 characters where a temporary name has 6, so the file stays although its
  // process id is dead.
  dir_.Write("sam.db.tmp.999999999.toolong", "not a temporary name");
  // The name matches the old format and its process id is dead, so what keeps this entry is that
  // it is a directory.
  std::filesystem::create_directory(dir_.File("sam.db.tmp.999999998"));
  // The two are the old-format file and the link with a random ending.
  EXPECT_EQ(RemoveStaleTemps(dir_.File("sam.db")), 2);
  EXPECT_FALSE(dir_.Exists("sam.db.tmp.999999999"));
  // Zero from lstat means that the link itself is gone; its target is checked at the end.
  EXPECT_EQ(ModeOf(dir_.File("sam.db.tmp.999999999.AbC123")), 0u);
  EXPECT_TRUE(dir_.Exists(own));
  EXPECT_TRUE(dir_.Exists("sam.db.tmp.1.ABCDEF"));
  EXPECT_TRUE(dir_.Exists("sam.db.tmp.999999999.toolong"));
  EXPECT_TRUE(dir_.Exists("sam.db.tmp.999999998"));
  ExpectVictimUntouched();
}

}  // namespace
}  // namespace samapi::import
