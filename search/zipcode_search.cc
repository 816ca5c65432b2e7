// The zipcode search: the record numbers of one zipcode come from the zip index file
// ZI.nn, read in 7000-byte chunks; each record is fetched with SAMAPI function 5 and
// added to three replies built side by side (full, condensed, callsign list), of
// which the richest one that has not outgrown the split size is sent. An index file
// that samdb wrote ends with its build's stamp, which must be the stamp of the
// database answering the fetches.
#include "search/zipcode_search.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/errors.h"
#include "common/text.h"
#include "replies/reply_file.h"
#include "sam/record_render.h"
#include "sam/sam_functions.h"
#include "sam/session.h"
#include "samapi/generation.h"
#include "samapi/sam_record.h"

namespace calldesk {
namespace {

constexpr uint64_t kChunkSize = 7000;  // 1000 whole 7-byte entries
constexpr size_t kEntrySize = 7;
constexpr std::string_view kCondensedHead =
    "Condensed reply, re-request desired name by Callsign for added information\r\n\r\n";
constexpr std::string_view kNothingFound =
    "Nothing  matching  your  subject search criteria was found.\r\n"
    "You may send another request with an alternate search specification.\r\n";

std::string Mid(std::string_view s, size_t pos, size_t len) {
  if (pos >= s.size()) return {};
  return std::string(s.substr(pos, len));
}

uint32_t Le32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

// The 3-byte search pattern: the zipcode's last three characters read as a number,
// 16-bit little-endian, then "|". None when the number does not fit 16 bits: no
// entry can hold it.
std::optional<std::string> SearchPattern(const std::string& zipcode) {
  double value = std::nearbyint(LeadingNumber(Right(zipcode, 3)));
  if (!(value >= -32768 && value <= 32767)) return std::nullopt;
  auto bits = static_cast<uint16_t>(static_cast<int16_t>(value));
  std::string pattern;
  pattern.push_back(static_cast<char>(bits & 0xFF));
  pattern.push_back(static_cast<char>(bits >> 8));
  pattern.push_back('|');
  return pattern;
}

// Length of the index file, or none when there is no such file (a missing file, or
// a name that the zipcode's characters make impossible): the zipcode has no entries.
std::optional<uint64_t> IndexLength(Run& run, const std::string& name) {
  try {
    return run.fs().Length(name);
  } catch (const ExecutionError& e) {
    if (e.number() == kErrFileNotFound || e.number() == kErrPathNotFound ||
        e.number() == kErrBadFileName)
      return std::nullopt;
    throw;
  }
}

}  // namespace

std::vector<ZipChunk> ZipIndexChunks(uint64_t length) {
  if (length <= kChunkSize) return {{0, length}};
  std::vector<ZipChunk> chunks;
  uint64_t offset = 0;
  while (length - offset >= kChunkSize) {
    chunks.push_back({offset, kChunkSize});
    offset += kChunkSize;
  }
  chunks.push_back({offset, length - offset});
  return chunks;
}

namespace {

// The three replies built side by side, and the count of accepted records.
class ZipReplies {
 public:
  ZipReplies(Run& run, const std::string& zipcode)
      : run_(run),
        zipcode_(zipcode),
        split_(run.msg.split_size),
        condensed_(kCondensedHead),
        list_("Full reply will be too large, List of Callsigns only for Zipcode " + zipcode +
              "\r\n\r\n") {
    run.msg.part_byte_count = 0;
    run.msg.part_number = 0;
  }

  // Fetches the record of one pattern match and adds it when it holds the zipcode.
  void Take(uint32_t number) {
    std::string raw = SamRecordByNumber(run_, condensed_abandoned_ ? 127 : 0, number);
    std::string record = Upper(raw);
    std::string callsign = Trim(ControlsAsBlanks(Mid(record, samapi::kRecordOffset, 6)));
    std::string text;
    std::string zip;
    RenderSamRecord(run_, callsign, record, text, raw, zip);
    // Also drops matches that did not fall on an entry boundary.
    if (TrimRight(zip) != zipcode_) return;
    ++accepted_;

    if (!full_abandoned_ && static_cast<double>(full_.size()) <= split_) {
      full_ += kCrLf;
      full_ += text;
    } else {
      full_abandoned_ = true;
      full_.clear();
    }
    if (!condensed_abandoned_ && static_cast<double>(condensed_.size()) <= split_) {
      condensed_ += raw;
      condensed_ += kCrLf;
    } else {
      condensed_abandoned_ = true;
      condensed_.clear();
    }

    run_.msg.part_byte_count += static_cast<double>(callsign.size() + 1);
    if (run_.msg.part_byte_count > split_) {
      run_.msg.part_byte_count = 0;
      run_.msg.part_number += 1;
      const double n = run_.msg.part_number;
      list_ += ContinuationBlock(run_, n, "Msgcut #" + Number(n) + " > Zip #" + zipcode_);
    }
    if (++on_line_ == 11) {
      list_ += kCrLf;
      on_line_ = 0;
    }
    list_ += NotAnEndLine(callsign) + " ";  // may begin a line of the list

    run_.console().StatusLine(
        PadCut("SRV>:" + ControlsAsQuestionMarks(condensed_abandoned_ ? callsign : raw), 80));
  }

  int accepted() const { return accepted_; }
  // The richest reply that has not outgrown the split size.
  const std::string& Text() const {
    return !full_.empty() ? full_ : condensed_.size() > 80 ? condensed_ : list_;
  }

 private:
  Run& run_;
  const std::string& zipcode_;
  const double split_;
  int on_line_ = 0;
  int accepted_ = 0;
  std::string full_;
  bool full_abandoned_ = false;
  std::string condensed_;
  bool condensed_abandoned_ = false;
  std::string list_;
};

// The stamp of the database answering, when it has one (function 27).
std::optional<std::string> ServedGeneration(Run& run) {
  return samapi::DecodeGenerationAnswer(SamGeneration(run));
}

// Why a search must be made again: the index file and the database answering are of
// different builds, or either changed during the search.
struct Mixed {
  std::string why;
};

// One search of the index file `name` of `length` bytes into `replies`. Returns what
// mixed two builds, or nothing when every entry came from one index file whose
// build is the database's from the first record fetched to the last.
std::optional<Mixed> SearchIndex(Run& run, const std::string& name, uint64_t length,
                                 const std::string& pattern, ZipReplies& replies) {
  // A file that samdb wrote ends with its build's stamp; one written before the
  // stamps has none and is searched as it is.
  std::optional<std::string> stamp;
  uint64_t entries_end = length;
  std::optional<std::string> served;
  if (length >= samapi::kZipTrailerSize) {
    stamp = samapi::ZipTrailerStamp(
        run.fs().ReadAt(name, length - samapi::kZipTrailerSize, samapi::kZipTrailerSize));
    // Read at the end of a file of another length, the trailer is not found: a file
    // replaced since its length was taken would pass for one without a stamp.
    if (IndexLength(run, name) != length) return Mixed{"the zip index was replaced"};
  }
  if (stamp) {
    entries_end -= samapi::kZipTrailerSize;
    // A service that gives no stamp (a database built before them, or a service
    // without function 27) cannot be compared with: searched as before.
    served = ServedGeneration(run);
    if (served && *served != *stamp)
      return Mixed{"the zip index is of build " + *stamp + ", the database of " + *served};
  }
  for (const ZipChunk& chunk : ZipIndexChunks(length)) {
    std::string bytes = run.fs().ReadAt(name, chunk.offset, chunk.size);
    // The last read ends with the trailer again unless the file was replaced since.
    if (stamp && chunk.offset + chunk.size == length &&
        (bytes.size() != chunk.size || samapi::ZipTrailerStamp(bytes) != stamp))
      return Mixed{"the zip index was replaced during the search"};
    if (chunk.offset >= entries_end) break;
    bytes.resize(std::min<uint64_t>(bytes.size(), entries_end - chunk.offset));
    for (size_t p = bytes.find(pattern); p != std::string::npos; p = bytes.find(pattern, p + 1)) {
      // A match too close to the chunk's end has no record number behind it.
      if (p + kEntrySize > bytes.size()) break;
      replies.Take(Le32(bytes, p + 3));
    }
  }
  if (served) {
    std::optional<std::string> after = ServedGeneration(run);
    if (after != served)
      return Mixed{"the database was replaced during the search (build " + *served + ", then " +
                   after.value_or("none") + ")"};
  }
  return std::nullopt;
}

// A replacement by samdb renames about a hundred files into place; a search that
// meets one half done waits for it this long before each new try, then gives up.
constexpr int kRetryWaitsMs[] = {20, 40, 80, 160, 320};

void Pause(Run& run, int ms) {
  if (run.env.pause) {
    run.env.pause(ms);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

}  // namespace

void ZipcodeSearch(Run& run, const std::string& zipcode, std::string& /*other*/) {
  std::string first_name;
  OpenSamSession(run, first_name, run.edition);

  const std::string index_name = run.settings.data_path + "ZI." + Left(zipcode, 2);
  run.last_file_name = index_name;
  const std::optional<std::string> pattern = SearchPattern(zipcode);
  std::optional<ZipReplies> replies;
  // Every answer comes from one build: the index file's record numbers are looked up
  // in the database of the same build, or the search is made again. The embedded
  // reader moves to the replaced database when asked its stamp; samapid moves by
  // itself.
  for (size_t attempt = 0;; ++attempt) {
    replies.emplace(run, zipcode);
    std::optional<uint64_t> length = IndexLength(run, index_name);
    if (!length || !pattern) break;
    std::optional<Mixed> mixed = SearchIndex(run, index_name, *length, *pattern, *replies);
    if (!mixed) break;
    if (attempt == std::size(kRetryWaitsMs)) {
      throw ServiceLost("no answer from one database build for " + index_name + ": " +
                        mixed->why);
    }
    Pause(run, kRetryWaitsMs[attempt]);
  }

  const int accepted = replies->accepted();
  std::string reply_text = replies->Text();
  std::string out = EnvelopeLine(run) + "\r\n";
  out += (accepted > 0 ? "Accepted > " : "None found > ") +
         ControlsAsQuestionMarks(run.msg.subject) + "\r\n";
  if (!first_name.empty()) {
    out += "\r\n";
    const std::string greeting = ControlsAsBlanks(GreetingName(first_name));
    out += accepted > 0 ? "Hello " + greeting + " here is the CallSign information you requested"
                        : "Sorry " + greeting + " :";
    out += "\r\n\r\n";
  }
  if (accepted == 0) reply_text = kNothingFound;
  out += reply_text + "\r\n";
  if (accepted > 0)
    out += "\r\nInformation source is the " + ControlsAsBlanks(Mid(run.edition, 4, 9)) +
           " SAM CallSign database\r\n";
  AppendReply(run, out);
}

}  // namespace calldesk
