#include "platform/dos_fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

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
  for (const Case& c : cases) EXPECT_EQ(fs_.Resolve(c.name), c.want) << c.name;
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
  for (const Case& c : cases) EXPECT_EQ(fs_.Exists(c.name), c.want) << c.name;
}

// The one-lookup forms answer as Exists() followed by Length() or OpenForReading().
TEST_F(DosFsTest, LengthAndOpenIfExists) {
  dir_.Write("data/target.txt", "12345");
  ASSERT_EQ(symlink("target.txt", dir_.File("data/link.txt").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", dir_.File("data/dangling").c_str()), 0);
  ASSERT_EQ(symlink("ZIP", dir_.File("data/dirlink").c_str()), 0);
  struct Case {
    std::string name;
    std::optional<uint64_t> length;
    std::string content;
  } cases[] = {
      {"CALLDESK.CFG", 3, "cfg"},  // case differs
      {"CALLQS.IN", 5, "upper"},   // exact wins
      {"BBS\\DATA\\CALLDESK.LOG", 3, "log"},
      {"DATA\\LINK.TXT", 5, "12345"},  // a link is followed
      {"NOPE.CFG", std::nullopt, ""},
      {"BBS\\NONE\\X.LOG", std::nullopt, ""},
      {"NODE1", std::nullopt, ""},  // a directory
      {"DATA\\DIRLINK", std::nullopt, ""},
      {"DATA\\DANGLING", std::nullopt, ""},
      {"CALLDESK.CFG\\X", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fs_.Exists(c.name), c.length.has_value()) << c.name;
    EXPECT_EQ(fs_.LengthIfExists(c.name), c.length) << c.name;
    std::unique_ptr<LineReader> in = fs_.OpenIfExists(c.name);
    ASSERT_EQ(in != nullptr, c.length.has_value()) << c.name;
    if (in) {
      EXPECT_EQ(in->ReadLine(), c.content) << c.name;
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

class LineReaderTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineReaderTest, SplitsLinesAtLf) {
  ScopedTempDir dir;
  dir.Write("IN", GetParam().content);
  DosFs fs(dir.path());
  auto reader = fs.OpenForReading("IN");
  std::vector<std::string> got;
  while (!reader->AtEnd()) got.push_back(reader->ReadLine());
  EXPECT_EQ(got, GetParam().lines);
  EXPECT_EQ(reader->Offset(), GetParam().content.size());
  EXPECT_THROW(reader->ReadLine(), ExecutionError);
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
        LineCase{"LongLine", std::string(200000, 'x') + "\r\ny", {std::string(200000, 'x'), "y"}}),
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

}  // namespace
}  // namespace calldesk
