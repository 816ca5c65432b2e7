/*
 * Cuts a byte stream into lines and the lines into records with a fixed number of separators. Next
 * drives it: it takes a line from pending_ or GetLine, copies it into raw_ without carriage
 * returns, adds following lines while separators are missing, and splits the result into fields_.
 * The fields are views into raw_ or text_, so they hold only until the following call of Next.
 * Input errors land in error_ and end the reading, while a bad record only goes to the sink.
 */
#include "samapi/import/record_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "samapi/import/text_codec.h"

namespace samapi::import {
namespace {

constexpr size_t kChunk = 1 << 20;

bool IsAscii(std::string_view s) {
  for (char c : s) {
    // Plain char may be signed, and without the cast a byte such as 0xC3 would compare as negative
    // and pass for ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

void StderrBadLines::Report(std::string_view file, int64_t line, std::string_view reason) {
  // The counter is atomic, so count() needs no lock; the mutex covers only the printing.
  count_.fetch_add(1);
  std::lock_guard<std::mutex> lock(mu_);
  std::fprintf(stderr, "samdb: %.*s:%lld: %.*s\n", static_cast<int>(file.size()), file.data(),
               static_cast<long long>(line), static_cast<int>(reason.size()), reason.data());
}

void CollectBadLines::Report(std::string_view file, int64_t line, std::string_view reason) {
  std::lock_guard<std::mutex> lock(mu_);
  // Both texts are copied because the views belong to the caller.
  entries.push_back({std::string(file), line, std::string(reason)});
}

RecordReader::RecordReader(ByteSource* source, std::string display_name, RecordFormat format,
                           BadLineSink* sink, size_t max_line_bytes)
    : source_(source),
      name_(std::move(display_name)),
      format_(std::move(format)),
      sink_(sink),
      max_line_(max_line_bytes) {}

bool RecordReader::TooLong(const char* what, int64_t line) {
  error_ = name_ + ":" + std::to_string(line) + ": " + what + " longer than " +
           LimitText(static_cast<int64_t>(max_line_)) +
           ", longer than any licence record: this is no licence data";
  return false;
}

// The buffer holds at most one line of max_line_ bytes and one chunk: a file that
// is one endless line is refused after that much, not held whole.
bool RecordReader::GetLine(std::string_view* line) {
  for (;;) {
    const char* start = buf_.data() + pos_;
    size_t avail = buf_.size() - pos_;
    // The search covers one byte more than the limit, so a line of exactly max_line_ bytes still
    // finds its newline. With a limit of 10, a newline at index 10 is accepted and 11 bytes
    // without one are refused below.
    const void* nl = std::memchr(start, '\n', std::min(avail, max_line_ + 1));
    if (nl != nullptr) {
      size_t len = static_cast<const char*>(nl) - start;
      *line = std::string_view(start, len);
      pos_ += len + 1;
      ++physical_line_;
      return true;
    }
    if (avail > max_line_) return TooLong("a line", physical_line_ + 1);
    // A last line without a newline still counts as a line; a file that ends in a newline gives no
    // extra empty one.
    if (eof_) {
      if (avail == 0) return false;
      *line = std::string_view(start, avail);
      pos_ = buf_.size();
      ++physical_line_;
      return true;
    }
    // Dropping the used bytes moves the buffer, so a view from an earlier GetLine is dead after
    // this. Callers copy a line before they ask for another.
    buf_.erase(0, pos_);
    pos_ = 0;
    size_t old = buf_.size();
    buf_.resize(old + kChunk);
    int64_t r = source_->Read(buf_.data() + old, kChunk);
    if (r < 0) {
      buf_.resize(old);
      error_ = name_ + ": " + source_->error();
      return false;
    }
    buf_.resize(old + static_cast<size_t>(r));
    bytes_read_.fetch_add(r, std::memory_order_relaxed);
    if (r == 0) eof_ = true;
  }
}

bool RecordReader::StartsRecord(std::string_view line) const {
  if (!format_.type.empty()) {
    return line.size() > format_.type.size() &&
           line.compare(0, format_.type.size(), format_.type) == 0 &&
           line[format_.type.size()] == format_.separator;
  }
  // Without a type field a record opens with a callsign: letters and digits only.
  size_t i = 0;
  // Accepts three to eight characters before the separator: a ninth stops the match, because
  // line[8] is then no separator.
  while (i < line.size() && i < 8 &&
         ((line[i] >= 'A' && line[i] <= 'Z') || (line[i] >= '0' && line[i] <= '9'))) {
    ++i;
  }
  return i >= 3 && i < line.size() && line[i] == format_.separator;
}

size_t RecordReader::CountSeparators(std::string_view s) const {
  return static_cast<size_t>(std::count(s.begin(), s.end(), format_.separator));
}

void RecordReader::AppendClean(std::string_view line, std::string* out) const {
  if (line.find('\r') == std::string_view::npos) {
    out->append(line);
    return;
  }
  for (char c : line) {
    if (c != '\r') out->push_back(c);
  }
}

void RecordReader::ReportBad(std::string_view reason) {
  if (sink_ != nullptr) sink_->Report(name_, record_line_, reason);
}

bool RecordReader::Next() {
  // Four fields need three separators. The test for zero keeps the unsigned subtraction from
  // wrapping round to a huge count.
  const size_t want_seps = format_.fields > 0 ? format_.fields - 1 : 0;
  for (;;) {
    std::string_view line;
    raw_.clear();
    if (have_pending_) {
      have_pending_ = false;
      AppendClean(pending_, &raw_);
      record_line_ = pending_line_;
    } else {
      if (!GetLine(&line)) return false;
      record_line_ = physical_line_;
      AppendClean(line, &raw_);
    }
    // The byte order mark must go before StartsRecord looks at the line, or a first record would
    // be taken for a header.
    if (record_line_ == 1 && raw_.compare(0, 3, "\xEF\xBB\xBF") == 0) raw_.erase(0, 3);
    if (format_.header && record_line_ == 1 && !StartsRecord(raw_)) continue;
    if (Trim(raw_).empty()) continue;

    size_t seps = CountSeparators(raw_);
    bool short_record = false;
    bool joined = false;
    while (seps < want_seps && format_.join_split) {
      std::string_view next;
      // A read error ends everything here; the plain end of input leaves a short record that is
      // reported below.
      if (!GetLine(&next)) {
        if (!ok()) return false;
        short_record = true;
        break;
      }
      if (StartsRecord(next) || Trim(next).empty()) {
        // This line opens another record, so it is copied and kept with its own line number for
        // the next round. A blank line also ends the join but is not kept.
        pending_.assign(next);
        pending_line_ = physical_line_;
        have_pending_ = !Trim(next).empty();
        short_record = true;
        break;
      }
      // A line break inside a field: the rest of the record follows on this line.
      raw_.push_back(' ');
      AppendClean(next, &raw_);
      // Checked after each join, so lines without separators cannot pile up past the limit.
      if (raw_.size() > max_line_) return TooLong("a record", record_line_);
      seps = CountSeparators(raw_);
      joined = true;
    }
    if (short_record || seps < want_seps) {
      ReportBad("wrong field count: " + std::to_string(seps + 1) + " fields, expected " +
                std::to_string(format_.fields));
      continue;
    }
    if (joined) ++joined_records_;

    std::string_view rec = raw_;
    if (!IsAscii(raw_)) {
      text_.clear();
      if (!AppendAsUtf8(raw_, &text_)) ++latin1_records_;
      rec = text_;
    }
    fields_.clear();
    size_t b = 0;
    // A separator at the end yields a last empty field, and even a text without separators yields
    // one field, so fields_[0] below exists.
    for (;;) {
      size_t e = rec.find(format_.separator, b);
      if (e == std::string_view::npos) {
        fields_.push_back(rec.substr(b));
        break;
      }
      fields_.push_back(rec.substr(b, e - b));
      b = e + 1;
    }
    if (!format_.type.empty() && fields_[0] != format_.type) {
      ReportBad("not a " + format_.type + " record");
      continue;
    }
    return true;
  }
}

}  // namespace samapi::import
