// The text console: status lines on row 24, ordinary lines, the beep, and the cursor
// that a run saves at start and puts back at the end.
#ifndef CALLDESK_PLATFORM_CONSOLE_H_
#define CALLDESK_PLATFORM_CONSOLE_H_

#include <memory>
#include <string_view>

namespace calldesk {

struct CursorPosition {
  int column = 1;
  int row = 1;
};

class Console {
 public:
  virtual ~Console() = default;
  /// Writes `text` at row 24 from column 1 without a line feed, replacing the
  /// status line before it.
  virtual void StatusLine(std::string_view text) = 0;
  /// Writes an ordinary line.
  virtual void Line(std::string_view text) = 0;
  virtual void Beep() = 0;
  virtual CursorPosition Cursor() = 0;
  virtual void PlaceCursor(CursorPosition pos) = 0;
};

/// The process's console: ANSI sequences on a terminal; on anything else every status
/// line and ordinary line is a plain line ending in LF.
std::unique_ptr<Console> NewStdoutConsole();

}  // namespace calldesk

#endif  // CALLDESK_PLATFORM_CONSOLE_H_
