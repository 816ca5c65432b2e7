/*
 * Runs a table of directory layouts through ControlOf and compares the verdict, the owner or part
 * of the refusal text. Each case builds its layout in its own scratch directory, and the paths
 * handed to ControlOf lie under it. Cases that give entries to other accounts run only as root.
 */
#include "platform/dir_control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace calldesk {
namespace {

using calldesk::testing::ScopedTempDir;

// Layouts made in a scratch directory of the test's own (root's when run as root).
TEST(DirControlTest, FindsTheOneAccountThatCanChangeTheDirectories) {
  const uid_t me = ::geteuid();
  const bool root = me == 0;
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void(const ScopedTempDir&)> make;
    std::vector<std::string> dirs;  // under the scratch directory
    bool ok;
    uid_t owner;         // when ok
    const char* why;     // part of the refusal
  };
  // lchown changes a symbolic link itself, not its target, which the link case relies on. A failed
  // assertion here leaves only this lambda, so the rest of the case still runs.
  auto give = [](const std::string& path, uid_t uid) {
    ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
  };
  // Modes with group or other write bits are set by chmod, because the umask can clear them in
  // mkdir. Mode 0777 on the way is refused, while 01777 passes there and leaves the verdict to the
  // entry below.
  const Case cases[] = {
      {"own", false, [](const ScopedTempDir& d) { ::mkdir(d.File("a").c_str(), 0755); }, {"a"},
       true, me, ""},
      {"missing_is_its_parent", false,
       [](const ScopedTempDir& d) { ::mkdir(d.File("a").c_str(), 0755); }, {"a/b/c"}, true, me,
       ""},
      {"group_writable", false,
       [](const ScopedTempDir& d) {
         ::mkdir(d.File("a").c_str(), 0755);
         ::chmod(d.File("a").c_str(), 0775);
       },
       {"a"}, false, 0, "a can be written by its group"},
      {"world_writable_on_the_way", false,
       [](const ScopedTempDir& d) {
         ::mkdir(d.File("a").c_str(), 0755);
         ::chmod(d.File("a").c_str(), 0777);
         ::mkdir(d.File("a/b").c_str(), 0755);
       },
       {"a/b"}, false, 0, "a can be written by every account"},
      {"sticky_on_the_way", false,
       [](const ScopedTempDir& d) {
         ::mkdir(d.File("a").c_str(), 0755);
         ::chmod(d.File("a").c_str(), 01777);
         ::mkdir(d.File("a/b").c_str(), 0755);
       },
       {"a/b"}, true, me, ""},
      {"another_account", true,
       [&](const ScopedTempDir& d) {
         ::mkdir(d.File("a").c_str(), 0755);
         give(d.File("a"), kOther);
       },
       {"a"}, true, kOther, ""},
      {"root_dir_in_anothers", true,
       [&](const ScopedTempDir& d) {
         ::mkdir(d.File("a").c_str(), 0755);
         ::mkdir(d.File("a/b").c_str(), 0755);
         give(d.File("a"), kOther);
       },
       {"a/b"}, true, kOther, ""},
      {"link_of_anothers_to_roots", true,
       [&](const ScopedTempDir& d) {
         ::mkdir(d.File("a").c_str(), 0755);
         ::mkdir(d.File("r").c_str(), 0755);
         ASSERT_EQ(::symlink(d.File("r").c_str(), d.File("a/l").c_str()), 0);
         give(d.File("a"), kOther);
         // The path as named meets this link, while the resolved path ends at root's `r`, so only
         // the first walk can find kOther here.
         give(d.File("a/l"), kOther);
       },
       {"a/l"}, true, kOther, ""},
      {"two_accounts", true,
       [&](const ScopedTempDir& d) {
         ::mkdir(d.File("a").c_str(), 0755);
         ::mkdir(d.File("b").c_str(), 0755);
         give(d.File("a"), kOther);
         // 65533 against 65534: a second owner besides root makes ControlOf refuse.
         give(d.File("b"), kOther - 1);
       },
       {"a", "b"}, false, 0, "but "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    ScopedTempDir d;
    c.make(d);
    std::vector<std::string> dirs;
    // ControlOf also checks every directory above the scratch one, so a foreign owner or a
    // non-sticky shared directory there would fail the accepted cases.
    for (const std::string& p : c.dirs) dirs.push_back(d.File(p));
    DirControl got = ControlOf(dirs);
    EXPECT_EQ(got.ok, c.ok) << got.why;
    if (c.ok) {
      // As root, `me` is 0, which is what `owner` stays at when every entry is root's.
      EXPECT_EQ(got.owner, root ? c.owner : (c.owner == 0 ? me : c.owner));
    } else {
      EXPECT_NE(got.why.find(c.why), std::string::npos) << got.why;
    }
  }
}

}  // namespace
}  // namespace calldesk
