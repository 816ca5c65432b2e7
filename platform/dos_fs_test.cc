#include "platform/dos_fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/dos_errors.h"
#include "tests/test_support.h"

namespace calldesk {
namespace {

using calldesk::testing::ScopedTempDir;

int ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ExecutionError& e) {
    return e.number();
  }
  return 0;
}

// A drive-letter form of an absolute Linux path: C:\tmp\x\ for /tmp/x/.
std::string DosForm(const std::string& linux_path) {
  std::string out = "C:" + linux_path;
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

// What the file layer remembers is taken only from a directory or file left alone
// for a moment before (a change within the same tick of the file system's clock may
// leave its time stamps as they were): the tests of the memory let their files settle.
void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(80)); }

class DosFsTest : public ::testing::Test {
 protected:
  DosFsTest() : fs_(dir_.path()) {
    dir_.Write("calldesk.cfg", "cfg");
    dir_.Write("bbs/data/Calldesk.Log", "log");
    dir_.Write("node1/port2.in", "in");
    dir_.Write("CALLQS.IN", "upper");
    dir_.Write("callqs.in", "lower");
    dir_.Write("data/zi.01", "zip");
    dir_.Write("data/ZIP/readme", "not a zip index");
  }
  ScopedTempDir dir_;
  DosFs fs_;
};

TEST_F(DosFsTest, ResolvesDosNames) {
  const std::string& d = dir_.path();
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"CALLDESK.CFG", d + "/calldesk.cfg"},  // case differs
      {"calldesk.cfg", d + "/calldesk.cfg"},  // exact
      {"CALLQS.IN", d + "/CALLQS.IN"},        // exact wins over a case match
      {"BBS\\DATA\\CALLDESK.LOG", d + "/bbs/data/Calldesk.Log"},
      {"BBS/DATA/CALLDESK.LOG", d + "/bbs/data/Calldesk.Log"},
      {"NODE1\\PORT2.IN", d + "/node1/port2.in"},
      {"MISSING.TXT", d + "/MISSING.TXT"},  // kept as given
      {"BBS\\NONE\\X.LOG", d + "/bbs/NONE/X.LOG"},
      {DosForm(d) + "\\BBS\\DATA\\CALLDESK.LOG", d + "/bbs/data/Calldesk.Log"},
      {"c:" + d + "/node1/PORT2.IN", d + "/node1/port2.in"},
  };
  // Fresh, then from remembered listings: the same answers.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) Settle();
    for (const Case& c : cases) EXPECT_EQ(fs_.Resolve(c.name), c.want) << c.name;
  }
  EXPECT_GT(fs_.RememberedNameBytes(), 0u);
}

TEST_F(DosFsTest, ExistsMatchesFilesAndWildcards) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"CALLDESK.CFG", true},   {"NODE1\\PORT2.IN", true}, {"NODE1", false},  // a directory
      {"NOPE.CFG", false},      {"DATA\\ZI.*", true},      {"data\\zi.0?", true},
      {"DATA\\ZI.9*", false},   {"DATA\\ZIP*", false},     {"ZI.*", false},
      {"MISSING\\ZI.*", false},
  };
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) Settle();
    for (const Case& c : cases) EXPECT_EQ(fs_.Exists(c.name), c.want) << c.name;
  }
  EXPECT_GT(fs_.RememberedNameBytes(), 0u);
}

// The one-lookup forms answer as Exists() followed by Length() or OpenForReading().
TEST_F(DosFsTest, LengthAndOpenIfExists) {
  dir_.Write("data/target.txt", "12345");
  ASSERT_EQ(symlink("target.txt", dir_.File("data/link.txt").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", dir_.File("data/dangling").c_str()), 0);
  ASSERT_EQ(symlink("ZIP", dir_.File("data/dirlink").c_str()), 0);
  using Kind = FileStatus::Kind;
  struct Case {
    std::string name;
    std::optional<uint64_t> length;
    std::string content;
    Kind kind;
  } cases[] = {
      {"CALLDESK.CFG", 3, "cfg", Kind::kFile},  // case differs
      {"CALLQS.IN", 5, "upper", Kind::kFile},   // exact wins
      {"BBS\\DATA\\CALLDESK.LOG", 3, "log", Kind::kFile},
      {"DATA\\LINK.TXT", 5, "12345", Kind::kFile},  // a link is followed
      {"NOPE.CFG", std::nullopt, "", Kind::kMissing},
      {"BBS\\NONE\\X.LOG", std::nullopt, "", Kind::kNoDirectory},
      {"NODE1", std::nullopt, "", Kind::kDirectory},
      {"DATA\\DIRLINK", std::nullopt, "", Kind::kDirectory},
      {"DATA\\DANGLING", std::nullopt, "", Kind::kMissing},
      {"CALLDESK.CFG\\X", std::nullopt, "", Kind::kNoDirectory},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fs_.Exists(c.name), c.length.has_value()) << c.name;
    EXPECT_EQ(fs_.LengthIfExists(c.name), c.length) << c.name;
    for (auto open : {&DosFs::OpenIfExists, &DosFs::OpenIfExistsRemembered}) {
      std::unique_ptr<LineReader> in = (fs_.*open)(c.name);
      ASSERT_EQ(in != nullptr, c.length.has_value()) << c.name;
      if (in) {
        EXPECT_EQ(in->ReadLine(), c.content) << c.name;
      }
    }
    for (Currency currency : {Currency::kNow, Currency::kRun}) {
      FileStatus status = fs_.Status(c.name, currency);
      EXPECT_EQ(status.kind, c.kind) << c.name;
      if (c.length) {
        EXPECT_EQ(status.length, *c.length) << c.name;
        EXPECT_EQ(fs_.ReadWhole(status)->substr(0, c.content.size()), c.content) << c.name;
      }
    }
  }
  if (geteuid() != 0) {
    chmod(dir_.File("calldesk.cfg").c_str(), 0);
    EXPECT_EQ(ErrorOf([&] { fs_.OpenIfExists("CALLDESK.CFG"); }), kErrPermissionDenied);
  }
}

TEST_F(DosFsTest, FailuresCarryErrorNumbers) {
  EXPECT_EQ(ErrorOf([&] { fs_.OpenForReading("NOPE.IN"); }), kErrFileNotFound);
  EXPECT_EQ(ErrorOf([&] { fs_.OpenForReading("NODIR\\NOPE.IN"); }), kErrPathNotFound);
  EXPECT_EQ(ErrorOf([&] { fs_.Append("\\NO_SUCH_DIR_HERE\\CALLDESK.LOG", "x"); }),
            kErrPathNotFound);
  EXPECT_EQ(ErrorOf([&] { fs_.Append("CALLDESK.CFG\\X", "x"); }), kErrPathNotFound);
  EXPECT_EQ(ErrorOf([&] { fs_.Length("NOPE.IN"); }), kErrFileNotFound);
  EXPECT_EQ(ErrorOf([&] { fs_.Delete("NOPE.IN"); }), kErrFileNotFound);
  EXPECT_EQ(ErrorOf([&] { fs_.ReadAll("NODE1"); }), kErrPathFileAccess);
  if (geteuid() != 0) {
    chmod(dir_.File("calldesk.cfg").c_str(), 0);
    EXPECT_EQ(ErrorOf([&] { fs_.OpenForReading("CALLDESK.CFG"); }), kErrPermissionDenied);
  }
}

TEST(ErrorNumberFromErrnoTest, MapsFileFailures) {
  struct Case {
    int err;
    int want;
  } cases[] = {
      {ENOENT, 53}, {ENOTDIR, 76}, {EACCES, 70}, {EPERM, 70},  {EROFS, 70},
      {ENOSPC, 61}, {EDQUOT, 61},  {EMFILE, 67}, {ENFILE, 67}, {ENAMETOOLONG, 64},
      {EISDIR, 75}, {ENOMEM, 7},   {EIO, 57},    {EBADF, 52},  {ENXIO, 68},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorNumberFromErrno(c.err), c.want) << c.err;
}

TEST_F(DosFsTest, WritesAppendsOverwritesAndCuts) {
  fs_.Append("OUT.TXT", "abc");
  fs_.Append("out.txt", "def");
  EXPECT_EQ(dir_.Read("OUT.TXT"), "abcdef");
  fs_.Overwrite("OUT.TXT", 1, "XY");
  EXPECT_EQ(fs_.ReadAll("OUT.TXT"), "aXYdef");
  EXPECT_EQ(fs_.ReadAt("OUT.TXT", 2, 3), "Yde");
  EXPECT_EQ(fs_.ReadAt("OUT.TXT", 4, 100), "ef");
  EXPECT_EQ(fs_.Length("OUT.TXT"), 6u);
  fs_.Truncate("OUT.TXT", 2);
  EXPECT_EQ(dir_.Read("OUT.TXT"), "aX");
  fs_.Replace("OUT.TXT", "whole");
  EXPECT_EQ(dir_.Read("OUT.TXT"), "whole");
  fs_.Delete("OUT.TXT");
  EXPECT_FALSE(dir_.Exists("OUT.TXT"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                          std::filesystem::directory_iterator()),
            6);  // no temporary left behind
}

struct LineCase {
  std::string name;
  std::string content;
  std::vector<std::string> lines;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LineReaderTest : public ::testing::TestWithParam<LineCase> {};

// The file's reader, the reader of a file kept in memory and the reader of a raw
// file give the same lines.
TEST_P(LineReaderTest, SplitsLinesAtLf) {
  ScopedTempDir dir;
  dir.Write("IN", GetParam().content);
  DosFs fs(dir.path());
  std::unique_ptr<RawFile> raw = fs.OpenRaw("IN", DosFs::RawAccess::kRead);
  std::unique_ptr<LineReader> readers[] = {fs.OpenForReading("IN"),
                                           fs.OpenIfExistsRemembered("IN"), LinesOf(*raw)};
  for (std::unique_ptr<LineReader>& reader : readers) {
    std::vector<std::string> got;
    while (!reader->AtEnd()) got.push_back(reader->ReadLine());
    EXPECT_EQ(got, GetParam().lines);
    EXPECT_EQ(reader->Offset(), GetParam().content.size());
    EXPECT_THROW(reader->ReadLine(), ExecutionError);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, LineReaderTest,
    ::testing::Values(
        LineCase{"CrLf", "a\r\nb\r\n", {"a", "b"}}, LineCase{"BareLf", "a\nb\n", {"a", "b"}},
        LineCase{"Mixed", "a\r\nb\nc\r\n", {"a", "b", "c"}},
        LineCase{"InnerCr", "a\rb\r\n\r\r\n", {"a\rb", "\r"}},
        LineCase{"NoFinalLf", "a\r\nlast", {"a", "last"}},
        LineCase{"FinalCrWithoutLf", "a\r", {"a\r"}},
        LineCase{"EmptyLines", "\r\n\n\r\n", {"", "", ""}},
        LineCase{"Nul", std::string("a\0b\r\n", 5), {std::string("a\0b", 3)}},
        LineCase{"Empty", "", {}},
        LineCase{"LongLine", std::string(200000, 'x') + "\r\ny", {std::string(200000, 'x'), "y"}},
        LineCase{"CrLfAcrossReads", std::string(4095, 'x') + "\r\ny",
                 {std::string(4095, 'x'), "y"}}),
    [](const auto& info) { return info.param.name; });

TEST(LineReaderOffsetTest, CountsBytesOfLinesRead) {
  ScopedTempDir dir;
  dir.Write("IN", "ab\r\ncd\nef");
  DosFs fs(dir.path());
  auto reader = fs.OpenForReading("in");
  EXPECT_EQ(reader->Offset(), 0u);
  reader->ReadLine();
  EXPECT_EQ(reader->Offset(), 4u);
  reader->ReadLine();
  EXPECT_EQ(reader->Offset(), 7u);
  EXPECT_FALSE(reader->AtEnd());
  reader->ReadLine();
  EXPECT_TRUE(reader->AtEnd());
}

std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Names found through a remembered listing (another letter case than written) follow
// every change: the run's own deletes and creates at once, and another program's.
struct ChangeCase {
  const char* name;
  std::vector<std::string> files;  // in the run directory before
  std::string primed;              // looked up first: the listing is remembered
  std::function<void(const DosFs& fs, const ScopedTempDir& dir)> change;
  std::string asked;               // looked up after the change
  std::optional<uint64_t> length;  // what LengthIfExists(asked) gives
  std::vector<std::string> after;  // the run directory after
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class RememberedNamesTest : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(RememberedNamesTest, FollowEveryChange) {
  const ChangeCase& c = GetParam();
  ScopedTempDir dir;
  for (const std::string& f : c.files) dir.Write(f, "old");
  Settle();
  DosFs fs(dir.path());
  fs.LengthIfExists(c.primed);
  ASSERT_GT(fs.RememberedNameBytes(), 0u) << "the listing was not remembered";
  c.change(fs, dir);
  EXPECT_EQ(fs.LengthIfExists(c.asked), c.length);
  EXPECT_EQ(fs.Exists(c.asked), c.length.has_value());
  EXPECT_EQ(fs.Status(c.asked, Currency::kRun).kind,
            c.length ? FileStatus::Kind::kFile : FileStatus::Kind::kMissing);
  EXPECT_EQ(NamesIn(dir.path()), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, RememberedNamesTest,
    ::testing::Values(
        // The reply file deleted and made again within a run: the new one has the name
        // as written, and is found in any case.
        ChangeCase{"ReplyFileDeletedAndMadeAgain", {"callqs.out"}, "CALLQS.OUT",
                   [](const DosFs& fs, const ScopedTempDir&) {
                     fs.Delete("CALLQS.OUT");
                     fs.Append("CALLQS.OUT", "new!");
                   },
                   "callqs.out", 4, {"CALLQS.OUT"}},
        ChangeCase{"QuarantineFileMade", {"callqs.in"}, "CALLQS.BAD",
                   [](const DosFs& fs, const ScopedTempDir&) { fs.Append("CALLQS.BAD", "x"); },
                   "callqs.bad", 1, {"CALLQS.BAD", "callqs.in"}},
        // The BBS takes the reply file away: the run's next reply makes it anew under
        // the name as written.
        ChangeCase{"ReplyFileTakenAway", {"callqs.out"}, "CALLQS.OUT",
                   [](const DosFs& fs, const ScopedTempDir& dir) {
                     std::filesystem::remove(dir.File("callqs.out"));
                     EXPECT_EQ(fs.LengthIfExists("CALLQS.OUT"), std::nullopt);
                     fs.Append("CALLQS.OUT", "abc");
                   },
                   "CALLQS.OUT", 3, {"CALLQS.OUT"}},
        ChangeCase{"OtherProgramAddsAFile", {"callqs.in"}, "CALLDESK.TRL",
                   [](const DosFs&, const ScopedTempDir& dir) {
                     dir.Write("calldesk.trl", "73");
                   },
                   "CALLDESK.TRL", 2, {"calldesk.trl", "callqs.in"}}),
    [](const auto& info) { return info.param.name; });

// For the files of another program that the run only reads, a name found missing
// may stay missing for the rest of the run; the next run sees the file. Files that
// go, and the run's own creates, count at once.
TEST(RememberedNamesOfOthersTest, AddedFilesCountFromTheNextRun) {
  ScopedTempDir dir;
  dir.Write("wp/1c.wp", "old");
  Settle();
  DosFs fs(dir.path());
  EXPECT_EQ(fs.Status("WP\\5L.WP", Currency::kRun).kind, FileStatus::Kind::kMissing);
  dir.Write("wp/5l.wp", "C~N0CALL Q~N0BBS\n");
  EXPECT_EQ(fs.Status("WP\\5L.WP", Currency::kRun).kind, FileStatus::Kind::kMissing);
  EXPECT_EQ(DosFs(dir.path()).Status("WP\\5L.WP").kind, FileStatus::Kind::kFile);
  std::filesystem::remove(dir.File("wp/1c.wp"));
  EXPECT_EQ(fs.Status("WP\\1C.WP", Currency::kRun).kind, FileStatus::Kind::kMissing);
  fs.BeginRun();
  FileStatus found = fs.Status("WP\\5L.WP", Currency::kRun);
  EXPECT_EQ(found.kind, FileStatus::Kind::kFile);
  EXPECT_EQ(found.path, dir.File("wp/5l.wp"));
  // A run's own file in that directory counts at once.
  Settle();
  fs.BeginRun();
  EXPECT_EQ(fs.Status("WP\\0X.WP", Currency::kRun).kind, FileStatus::Kind::kMissing);
  fs.Append("WP\\0x.wp", "own");
  EXPECT_EQ(fs.Status("WP\\0X.WP", Currency::kRun).kind, FileStatus::Kind::kFile);
  // A missing directory stays a missing directory.
  EXPECT_EQ(fs.Status("NOWP\\5L.WP", Currency::kRun).kind, FileStatus::Kind::kNoDirectory);
  EXPECT_EQ(fs.Status("WP\\0X.WP\\A", Currency::kRun).kind, FileStatus::Kind::kNoDirectory);
}

// A name as written wins over one in another letter case, also in a directory that
// the run found in another letter case than written.
TEST(RememberedNamesOfOthersTest, ExactNameWins) {
  ScopedTempDir dir;
  dir.Write("wp/5L.WP", "upper");
  dir.Write("wp/5l.WP", "lower");
  Settle();
  DosFs fs(dir.path());
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_EQ(fs.Status("WP\\5l.WP", Currency::kRun).path, dir.File("wp/5l.WP")) << pass;
    EXPECT_EQ(fs.Status("WP\\5L.WP", Currency::kRun).path, dir.File("wp/5L.WP")) << pass;
    EXPECT_EQ(fs.Status("WP\\5l.wp", Currency::kRun).path, dir.File("wp/5L.WP")) << pass;
    EXPECT_EQ(fs.Status("WP\\5X.WP", Currency::kRun).kind, FileStatus::Kind::kMissing);
  }
  EXPECT_GT(fs.RememberedNameBytes(), 0u);
}

// Remembered content answers only while the file is unchanged: rewritten in place
// with as many bytes, replaced, or grown, it is read anew.
TEST(RememberedContentTest, FollowsEveryChangeOfTheFile) {
  ScopedTempDir dir;
  dir.Write("wp/5l.wp", "C~N0CALL Q~AAAAA\n");
  Settle();
  DosFs fs(dir.path());
  auto read = [&] { return *fs.ReadWhole(fs.Status("WP\\5L.WP", Currency::kRun)); };
  EXPECT_EQ(read(), "C~N0CALL Q~AAAAA\n");
  ASSERT_GT(fs.RememberedContentBytes(), 0u) << "the content was not remembered";
  EXPECT_EQ(read(), "C~N0CALL Q~AAAAA\n");
  const std::vector<std::function<void()>> changes = {
      [&] { dir.Write("wp/5l.wp", "C~N0CALL Q~BBBBB\n"); },  // in place, same length
      [&] {
        dir.Write("wp/new", "C~N0CALL Q~CCCCC\n");
        std::filesystem::rename(dir.File("wp/new"), dir.File("wp/5l.wp"));
      },
      [&] { fs.Append("WP\\5L.WP", "C~W1AW Q~W1AW\n"); },
  };
  const std::vector<std::string> want = {"C~N0CALL Q~BBBBB\n", "C~N0CALL Q~CCCCC\n",
                                         "C~N0CALL Q~CCCCC\nC~W1AW Q~W1AW\n"};
  for (size_t i = 0; i < changes.size(); ++i) {
    Settle();
    read();  // remembered again, settled
    changes[i]();
    EXPECT_EQ(read(), want[i]) << "change " << i;
  }
}

// The memory stays within its bounds however many and however large the files: the
// least recently used content goes first; a file above the per-file bound and a
// directory above the bound for names are read each time, not kept.
TEST(RememberedContentTest, StaysWithinItsBounds) {
  ScopedTempDir dir;
  const size_t kFiles = 12;
  const size_t kEach = DosFs::kRememberedFileBytes - 100;
  static_assert(12 * (DosFs::kRememberedFileBytes - 100) > DosFs::kRememberedContentBytes);
  for (size_t i = 0; i < kFiles; ++i)
    dir.Write("f" + std::to_string(i), std::string(kEach, static_cast<char>('a' + i)));
  dir.Write("big", std::string(DosFs::kRememberedFileBytes + 1, 'z'));
  Settle();
  DosFs fs(dir.path());
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < kFiles; ++i) {
      std::shared_ptr<const std::string> text = fs.ReadWhole(fs.Status("F" + std::to_string(i)));
      EXPECT_EQ(*text, std::string(kEach, static_cast<char>('a' + i)));
      EXPECT_LE(fs.RememberedContentBytes(), DosFs::kRememberedContentBytes);
      EXPECT_GE(fs.RememberedContentBytes(), kEach);
    }
  }
  const uint64_t before = fs.RememberedContentBytes();
  EXPECT_EQ(fs.ReadWhole(fs.Status("BIG"))->size(), DosFs::kRememberedFileBytes + 1);
  EXPECT_EQ(fs.RememberedContentBytes(), before);

  // Names: long ones, more than the bound holds.
  ScopedTempDir many;
  const std::string stem(200, 'n');
  size_t count = DosFs::kRememberedNameBytes / (2 * (stem.size() + 5)) + 10;
  for (size_t i = 0; i < count; ++i) many.Write(stem + std::to_string(i), "");
  many.Write("Target.txt", "t");
  Settle();
  DosFs names(many.path());
  EXPECT_EQ(names.LengthIfExists("TARGET.TXT"), 1u);
  EXPECT_EQ(names.LengthIfExists("NOPE.TXT"), std::nullopt);
  EXPECT_LE(names.RememberedNameBytes(), DosFs::kRememberedNameBytes);
  EXPECT_EQ(names.RememberedNameBytes(), 0u);
}

}  // namespace
}  // namespace calldesk
