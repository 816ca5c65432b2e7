/*
 * Cuts a byte stream into records and their fields, and sends what it cannot use to a sink.
 * GetLine hands out physical lines from a sliding buffer; Next joins split lines, checks the field
 * count, turns other text into ASCII and cuts the fields. The fields are views into the reader's
 * own strings, so they hold only until the following call of Next. A false from Next means the end
 * of the input or an error, which error_ tells apart. The two sinks guard their lists with a
 * mutex.
 */
#include "samapi/import/record_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "samapi/import/text_codec.h"

namespace samapi::import {
namespace {

constexpr size_t kChunk = 1 << 20;

// The cast matters where char is signed: bytes from 0x80 up would be negative there and pass as
// ASCII.
bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

// Cuts the reason before its first varying part, so that like reports are counted together. "wrong
// field count: 6 fields, expected 30" becomes "wrong field count", and each text from Repaired
// becomes "repaired".
std::string ReportKind(std::string_view reason) {
  size_t end = 0;
  while (end < reason.size() && reason[end] != ':' && reason[end] != '"' && reason[end] != '(' &&
         !(reason[end] >= '0' && reason[end] <= '9')) {
    ++end;
  }
  return std::string(Trim(reason.substr(0, end)));
}

void StderrBadLines::Show(std::string_view file, int64_t line, std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string kind = ReportKind(text);
  auto it = std::find_if(seen_.begin(), seen_.end(),
                         [&](const Seen& s) { return s.file == file && s.kind == kind; });
  if (it == seen_.end()) it = seen_.insert(seen_.end(), Seen{std::string(file), kind, 0});
  // Counts hidden lines as well, since Flush works out from the count how many were left out.
  if (++it->count > kShownPerKind) return;
  std::fprintf(stderr, "samdb: %.*s:%lld: %.*s\n", static_cast<int>(file.size()), file.data(),
               static_cast<long long>(line), static_cast<int>(text.size()), text.data());
}

void StderrBadLines::Report(std::string_view file, int64_t line, std::string_view reason) {
  count_.fetch_add(1);
  Show(file, line, reason);
}

void StderrBadLines::Repaired(std::string_view file, int64_t line, std::string_view why) {
  repaired_.fetch_add(1);
  Show(file, line, "repaired: " + std::string(why));
}

void StderrBadLines::Flush() {
  std::lock_guard<std::mutex> lock(mu_);
  for (Seen& s : seen_) {
    if (s.count > kShownPerKind) {
      std::fprintf(stderr, "samdb: %s: %lld more \"%s\" lines not shown\n", s.file.c_str(),
                   static_cast<long long>(s.count - kShownPerKind), s.kind.c_str());
    }
    // Going back to the limit keeps a second Flush from announcing the same lines again, while
    // further lines of this kind stay hidden and are counted anew.
    s.count = std::min(s.count, kShownPerKind);
  }
}

void CollectBadLines::Report(std::string_view file, int64_t line, std::string_view reason) {
  std::lock_guard<std::mutex> lock(mu_);
  entries.push_back({std::string(file), line, std::string(reason)});
}

void CollectBadLines::Repaired(std::string_view file, int64_t line, std::string_view why) {
  std::lock_guard<std::mutex> lock(mu_);
  repaired.push_back({std::string(file), line, std::string(why)});
}

// Source and sink are kept as plain pointers and must outlive the reader. The sink may be null;
// reports are then dropped.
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
    // Searches one byte past the limit, so a line of exactly max_line_ bytes is still found by its
    // newline. If more than max_line_ bytes are there without one, the line is too long.
    const void* nl = std::memchr(start, '\n', std::min(avail, max_line_ + 1));
    if (nl != nullptr) {
      size_t len = static_cast<const char*>(nl) - start;
      *line = std::string_view(start, len);
      pos_ += len + 1;
      ++physical_line_;
      return true;
    }
    if (avail > max_line_) return TooLong("a line", physical_line_ + 1);
    if (eof_) {
      // The last line may lack its newline. The call after it finds nothing left and returns false
      // without setting an error.
      if (avail == 0) return false;
      *line = std::string_view(start, avail);
      pos_ = buf_.size();
      ++physical_line_;
      return true;
    }
    // Moves the unread rest to the front, which invalidates lines handed out before; Next
    // therefore copies each line before it asks for another.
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
    // The separator must follow the type at once: "EN|1" starts a record, "ENX|1" does not.
    return line.size() > format_.type.size() &&
           line.compare(0, format_.type.size(), format_.type) == 0 &&
           line[format_.type.size()] == format_.separator;
  }
  // Without a type field a record opens with a callsign: letters and digits only.
  size_t i = 0;
  // Accepts 3 to 8 such characters followed by the separator. "VE3XAB;" passes with six, while
  // "callsign;" stops at zero because it is in lower case.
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

void RecordReader::ReportRepaired(std::string_view why) {
  if (sink_ != nullptr) sink_->Repaired(name_, record_line_, why);
}

// A file given for the wrong option (the FCC archive as the Canadian list, the list
// as EN.dat) is refused at its first line instead of read as hundreds of bad lines.
void RecordReader::ExpectFile(std::string what, std::string header_start) {
  // Clearing begun_ makes Next run BeginsAsItShould once, so the call belongs before the first
  // Next.
  expected_what_ = std::move(what);
  expected_header_ = std::move(header_start);
  begun_ = false;
}

bool RecordReader::BeginsAsItShould(std::string_view first) {
  begun_ = true;
  std::string_view expected;
  bool fits = true;
  if (!expected_header_.empty()) {
    expected = expected_header_;
    fits = first.size() >= expected.size();
    for (size_t i = 0; fits && i < expected.size(); ++i) {
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
      fits = lower(first[i]) == lower(expected[i]);
    }
  } else if (!format_.type.empty()) {
    fits = StartsRecord(first);
  }
  if (fits) return true;
  error_ = name_ + ": not " + expected_what_ + ": ";
  if (!expected_header_.empty()) {
    error_ += "it does not begin with its header line " + std::string(expected) + "...";
  } else {
    error_ += "its first line is no " + format_.type + " record (" + format_.type +
              std::string(1, format_.separator) + "...)";
  }
  return false;
}

bool RecordReader::Next() {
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
    // The UTF-8 byte order mark has to go before the checks below, which look at the first
    // characters of the line.
    if (record_line_ == 1 && raw_.compare(0, 3, "\xEF\xBB\xBF") == 0) raw_.erase(0, 3);
    if (!begun_ && !expected_header_.empty() && !BeginsAsItShould(raw_)) return false;
    if (format_.header && record_line_ == 1 && !StartsRecord(raw_)) continue;
    if (Trim(raw_).empty()) continue;
    if (!begun_ && !BeginsAsItShould(raw_)) return false;

    size_t seps = CountSeparators(raw_);
    bool short_record = false;
    bool joined = false;
    while (seps < want_seps && format_.join_split) {
      std::string_view next;
      if (!GetLine(&next)) {
        if (!ok()) return false;
        short_record = true;
        break;
      }
      if (StartsRecord(next) || Trim(next).empty()) {
        // The line that ended the search is copied, as it lies in the read buffer, and becomes the
        // next record. A blank one is dropped.
        pending_.assign(next);
        pending_line_ = physical_line_;
        have_pending_ = !Trim(next).empty();
        short_record = true;
        break;
      }
      // A line break inside a field: the rest of the record follows on this line.
      raw_.push_back(' ');
      AppendClean(next, &raw_);
      // Each line may be within the limit while the joined record grows without end, so the sum is
      // checked too.
      if (raw_.size() > max_line_) return TooLong("a record", record_line_);
      seps = CountSeparators(raw_);
      joined = true;
    }
    // Only too few fields are refused here. A record with more than format_.fields passes on to
    // the caller with all of them.
    if (short_record || seps < want_seps) {
      ReportBad("wrong field count: " + std::to_string(seps + 1) + " fields, expected " +
                std::to_string(format_.fields));
      continue;
    }
    if (joined) ++joined_records_;

    std::string_view rec = raw_;
    if (!IsAscii(raw_)) {
      // Field by field, before anything is cut or compared: a line may join a field
      // of UTF-8 with one of Latin-1.
      text_.clear();
      bool latin1 = false;
      for (size_t b = 0;;) {
        size_t e = raw_.find(format_.separator, b);
        std::string_view field = std::string_view(raw_).substr(
            b, e == std::string::npos ? std::string::npos : e - b);
        if (!AppendAsAscii(field, &text_)) latin1 = true;
        if (e == std::string::npos) break;
        text_.push_back(format_.separator);
        b = e + 1;
      }
      if (latin1) ++latin1_records_;
      rec = text_;
    }
    fields_.clear();
    size_t b = 0;
    for (;;) {
      size_t e = rec.find(format_.separator, b);
      if (e == std::string_view::npos) {
        fields_.push_back(rec.substr(b));
        break;
      }
      fields_.push_back(rec.substr(b, e - b));
      b = e + 1;
    }
    // Reached by a line with enough fields but another type; a shorter one was already refused for
    // its count.
    if (!format_.type.empty() && fields_[0] != format_.type) {
      ReportBad("not a " + format_.type + " record");
      continue;
    }
    return true;
  }
}

}  // namespace samapi::import
