// Splits a licence data file into records by separator count. The public files have
// no quoting, so a quote is an ordinary character; a record that a line break split
// is joined again; carriage returns are dropped; text is turned into UTF-8. Records
// that cannot be repaired are reported to a BadLineSink and skipped, never silently.
// One reader per file; a BadLineSink may be shared between threads.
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

/// Receives every input line that could not be used.
class BadLineSink {
 public:
  virtual ~BadLineSink() = default;
  /// `line` is the first physical line (from 1) of the record.
  virtual void Report(std::string_view file, int64_t line, std::string_view reason) = 0;
};

/// Writes "samdb: FILE:LINE: REASON" to standard error and counts; thread-safe.
class StderrBadLines : public BadLineSink {
 public:
  void Report(std::string_view file, int64_t line, std::string_view reason) override;
  int64_t count() const { return count_.load(); }

 private:
  std::mutex mu_;
  std::atomic<int64_t> count_{0};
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
  std::vector<Entry> entries;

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

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& display_name() const { return name_; }
  /// Bytes taken from the source so far (progress).
  int64_t bytes_read() const { return bytes_read_.load(std::memory_order_relaxed); }
  /// Records whose text was read as Latin-1.
  int64_t latin1_records() const { return latin1_records_; }
  /// Records joined from several lines.
  int64_t joined_records() const { return joined_records_; }

 private:
  bool GetLine(std::string_view* line);
  bool TooLong(const char* what, int64_t line);
  bool StartsRecord(std::string_view line) const;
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
  int64_t latin1_records_ = 0;
  int64_t joined_records_ = 0;
  std::string error_;
};

}  // namespace samapi::import

#endif  // CALLDESK_SAMAPI_IMPORT_RECORD_READER_H_
