// The zipcode search: the record numbers of one zipcode come from the zip index file
// ZI.nn, read in 7000-byte chunks; each record is fetched with SAMAPI function 5 and
// added to three replies built side by side (full, condensed, callsign list), of
// which the richest one that has not outgrown the split size is sent.
#include "search/zipcode_search.h"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/text.h"
#include "replies/reply_file.h"
#include "sam/record_render.h"
#include "sam/sam_functions.h"
#include "sam/session.h"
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

void ZipcodeSearch(Run& run, const std::string& zipcode, std::string& /*other*/) {
  std::string first_name;
  OpenSamSession(run, first_name, run.edition);
  const double split = run.msg.split_size;
  run.msg.part_byte_count = 0;
  run.msg.part_number = 0;
  int on_line = 0;
  int accepted = 0;
  std::string full;
  bool full_abandoned = false;
  std::string condensed(kCondensedHead);
  bool condensed_abandoned = false;
  std::string list =
      "Full reply will be too large, List of Callsigns only for Zipcode " + zipcode + "\r\n\r\n";

  const std::string index_name = run.settings.data_path + "ZI." + Left(zipcode, 2);
  run.last_file_name = index_name;
  std::optional<uint64_t> length = IndexLength(run, index_name);
  std::optional<std::string> pattern = SearchPattern(zipcode);
  if (length && pattern) {
    for (const ZipChunk& chunk : ZipIndexChunks(*length)) {
      std::string bytes = run.fs().ReadAt(index_name, chunk.offset, chunk.size);
      for (size_t p = bytes.find(*pattern); p != std::string::npos;
           p = bytes.find(*pattern, p + 1)) {
        // A match too close to the chunk's end has no record number behind it.
        if (p + kEntrySize > bytes.size()) break;
        uint32_t number = Le32(bytes, p + 3);
        std::string raw = SamRecordByNumber(run, condensed_abandoned ? 127 : 0, number);
        std::string record = Upper(raw);
        std::string callsign = Trim(ControlsAsBlanks(Mid(record, samapi::kRecordOffset, 6)));
        std::string text;
        std::string zip;
        RenderSamRecord(run, callsign, record, text, raw, zip);
        // Also drops matches that did not fall on an entry boundary.
        if (TrimRight(zip) != zipcode) continue;
        ++accepted;

        if (!full_abandoned && static_cast<double>(full.size()) <= split) {
          full += kCrLf;
          full += text;
        } else {
          full_abandoned = true;
          full.clear();
        }
        if (!condensed_abandoned && static_cast<double>(condensed.size()) <= split) {
          condensed += raw;
          condensed += kCrLf;
        } else {
          condensed_abandoned = true;
          condensed.clear();
        }

        run.msg.part_byte_count += static_cast<double>(callsign.size() + 1);
        if (run.msg.part_byte_count > split) {
          run.msg.part_byte_count = 0;
          run.msg.part_number += 1;
          const double n = run.msg.part_number;
          list += ContinuationBlock(run, n, "Msgcut #" + Number(n) + " > Zip #" + zipcode);
        }
        if (++on_line == 11) {
          list += kCrLf;
          on_line = 0;
        }
        list += NotAnEndLine(callsign) + " ";  // may begin a line of the list

        run.console().StatusLine(
            PadCut("SRV>:" + ControlsAsQuestionMarks(condensed_abandoned ? callsign : raw), 80));
      }
    }
  }

  std::string reply_text = !full.empty() ? full : condensed.size() > 80 ? condensed : list;
  std::string out = EnvelopeLine(run) + "\r\n";
  out += (accepted > 0 ? "Accepted > " : "None found > ") + run.msg.subject + "\r\n";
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
