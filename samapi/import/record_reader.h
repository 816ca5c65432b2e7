// Splits a licence data file into records by separator count. The public files have
// no quoting, so a quote is an ordinary character; a record that a line break split
// is joined again; carriage returns are dropped; text is turned into plain ASCII.
// Records that cannot be repaired are reported to a BadLineSink and skipped, never
// silently. One reader per file; a BadLineSink may be shared between threads.
#ifndef CALLDESK_SAMAPI_IMPORT_RECORD_READER_H_
#define CALLDESK_SAMAPI_IMPORT_RECORD_READER_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "samapi/import/input_source.h"

namespace samapi::import {

/// Receives every input line that could not be used, and every line that was used
/// only after a repair.
class BadLineSink {
 public:
  virtual ~BadLineSink() = default;
  /// `line` is the first physical line (from 1) of the record.
  virtual void Report(std::string_view file, int64_t line, std::string_view reason) = 0;
  /// A record read after its fields were put back in place; `why` says how.
  virtual void Repaired(std::string_view file, int64_t line, std::string_view why) {
    Report(file, line, "repaired: " + std::string(why));
  }
};

/// The kind of a report, for counting alike ones together: its reason up to the
/// first value it quotes or counts ("wrong field count", "bad grant_date").
std::string ReportKind(std::string_view reason);

/// Writes "samdb: FILE:LINE: REASON" (and "samdb: FILE:LINE: repaired: WHY") to
/// standard error and counts; thread-safe. Of each file and kind only the first
/// kShownPerKind are written; Flush then says how many more there were.
class StderrBadLines : public BadLineSink {
 public:
  static constexpr int64_t kShownPerKind = 20;
  void Report(std::string_view file, int64_t line, std::string_view reason) override;
  void Repaired(std::string_view file, int64_t line, std::string_view why) override;
  /// One line per file and kind with lines not shown: "samdb: FILE: N more "KIND"
  /// lines not shown". Each is said once.
  void Flush();
  int64_t count() const { return count_.load(); }
  int64_t repaired() const { return repaired_.load(); }

 private:
  void Show(std::string_view file, int64_t line, std::string_view text);
  std::mutex mu_;
  std::atomic<int64_t> count_{0};
  std::atomic<int64_t> repaired_{0};
  struct Seen {
    std::string file, kind;
    int64_t count = 0;
  };
  std::vector<Seen> seen_;  // in the order first seen
};

/// Keeps reports in memory (tests).
class CollectBadLines : public BadLineSink {
 public:
  struct Entry {
    std::string file;
    int64_t line;
    std::string reason;
  };
  void Report(std::string_view file, int64_t line, std::string_view reason) override;
  void Repaired(std::string_view file, int64_t line, std::string_view why) override;
  std::vector<Entry> entries;
  std::vector<Entry> repaired;  ///< `reason` holds why

 private:
  std::mutex mu_;
};

struct RecordFormat {
  char separator = '|';
  size_t fields = 0;       ///< fields of a complete record
  std::string type;        ///< required first field ("EN"), or empty
  bool header = false;     ///< the first line names the columns
  bool join_split = true;  ///< join a short line with the lines after it
};

class RecordReader {
 public:
  /// `source` must outlive the reader. A line or joined record longer than
  /// `max_line_bytes` ends the reading with an error: it is no licence data.
  RecordReader(ByteSource* source, std::string display_name, RecordFormat format,
               BadLineSink* sink, size_t max_line_bytes = kMaxLineBytes);

  /// Makes the reading end with an error that names the file and `what` ("the FCC's
  /// EN.dat") unless the file begins as the file it is taken for: with a header line
  /// that starts with `header_start` (compared without case), or, when that is
  /// empty, with a record of the format's type. An empty file is none of the wrong
  /// ones. Call before the first Next().
  void ExpectFile(std::string what, std::string header_start = "");

  /// Moves to the next usable record. False at the end of the input, or on a read
  /// error (then ok() is false).
  bool Next();

  /// Fields of the current record: at least format.fields of them; more when the
  /// record had extra separators (the caller decides what they mean).
  const std::vector<std::string_view>& fields() const { return fields_; }
  /// Physical line (from 1) where the current record starts.
  int64_t line() const { return record_line_; }
  /// Reports the current record as bad with `reason`.
  void ReportBad(std::string_view reason);
  /// Reports the current record as read after a repair, `why` saying how.
  void ReportRepaired(std::string_view why);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& display_name() const { return name_; }
  /// Bytes taken from the source so far (progress).
  int64_t bytes_read() const { return bytes_read_.load(std::memory_order_relaxed); }
  /// Records with a field read as Latin-1.
  int64_t latin1_records() const { return latin1_records_; }
  /// Records joined from several lines.
  int64_t joined_records() const { return joined_records_; }

 private:
  bool GetLine(std::string_view* line);
  bool TooLong(const char* what, int64_t line);
  bool StartsRecord(std::string_view line) const;
  bool BeginsAsItShould(std::string_view first_line);
  size_t CountSeparators(std::string_view s) const;
  void AppendClean(std::string_view line, std::string* out) const;

  ByteSource* source_;
  std::string name_;
  RecordFormat format_;
  BadLineSink* sink_;
  size_t max_line_;

  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  int64_t physical_line_ = 0;
  std::atomic<int64_t> bytes_read_{0};

  bool have_pending_ = false;
  std::string pending_;
  int64_t pending_line_ = 0;

  std::string raw_;
  std::string text_;
  std::vector<std::string_view> fields_;
  int64_t record_line_ = 0;
  bool begun_ = true;  // the first line was checked, or needs no check
  std::string expected_what_, expected_header_;
  int64_t latin1_records_ = 0;
  int64_t joined_records_ = 0;
  std::string error_;
};

}  // namespace samapi::import

#endif  // CALLDESK_SAMAPI_IMPORT_RECORD_READER_H_
