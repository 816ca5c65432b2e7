// Shared test helpers: a scratch directory, a console and a clock that record and
// replay, and a Run wired to them.
#ifndef CALLDESK_TESTS_TEST_SUPPORT_H_
#define CALLDESK_TESTS_TEST_SUPPORT_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/run.h"

namespace calldesk::testing {

/// Where the tests' temporary files go: $TMPDIR when it names a directory, else /tmp.
std::string TempRoot();

/// A fresh directory under TempRoot(), removed with everything in it on destruction.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::string& path() const { return path_; }
  /// path() + "/" + name
  std::string File(std::string_view name) const;
  void Write(std::string_view name, std::string_view content) const;
  std::string Read(std::string_view name) const;
  bool Exists(std::string_view name) const;

 private:
  std::string path_;
};

/// Writes nothing (benchmarks, where the console is not what is measured).
class NullConsole : public Console {
 public:
  void StatusLine(std::string_view) override {}
  void Line(std::string_view) override {}
  void Beep() override {}
  CursorPosition Cursor() override { return {}; }
  void PlaceCursor(CursorPosition) override {}
};

/// Records everything written, in order.
class FakeConsole : public Console {
 public:
  struct Entry {
    enum Kind { kStatus, kLine, kBeep } kind;
    std::string text;
  };
  void StatusLine(std::string_view text) override;
  void Line(std::string_view text) override;
  void Beep() override;
  CursorPosition Cursor() override { return cursor; }
  void PlaceCursor(CursorPosition pos) override {
    cursor = pos;
    placed.push_back(pos);
  }
  std::vector<std::string> Lines() const;     ///< ordinary lines only
  std::vector<std::string> Statuses() const;  ///< status lines only

  std::vector<Entry> entries;
  CursorPosition cursor{1, 1};
  std::vector<CursorPosition> placed;
};

/// Always answers `now`.
class FakeClock : public Clock {
 public:
  DateTime Now() override { return now; }
  DateTime now{2026, 12, 24, 15, 31, 7};
};

/// A Run on a scratch directory with fake console and clock, the settings a
/// typical CALLDESK.CFG gives, and `multiplex` as SAMAPI (may be null).
struct TestRun {
  explicit TestRun(std::unique_ptr<Multiplex> multiplex = nullptr);
  ScopedTempDir dir;
  DosFs fs;
  FakeConsole console;
  FakeClock clock;
  Run run;
  /// Makes `text` the incoming file and opens it as the message loop does.
  void OpenIncoming(std::string_view text);
  /// Stands the run where the intake leaves it after a message's head: `subject` and
  /// its words, `body_line`, and the incoming file holding `rest`.
  void TakeInHead(const std::string& subject, const std::string& body_line,
                  std::string_view rest);
};

/// The callsigns of the "Call     = " lines of a reply, in order.
std::vector<std::string> FullListing(const std::string& reply);

/// Joins lines, ending each with CR LF.
std::string CrLf(const std::vector<std::string>& lines);

}  // namespace calldesk::testing

#endif  // CALLDESK_TESTS_TEST_SUPPORT_H_
