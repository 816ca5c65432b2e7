// The lookup in the BBS's White Pages files. The files belong to the BBS: they are
// only ever read here, never created, changed or removed.
#include "whitepages/white_pages.h"

#include <memory>
#include <new>

#include "common/errors.h"
#include "common/text.h"

namespace calldesk {
namespace {

constexpr char kNoData[] = "Home BBS = No Wpage data on file";
// Larger files are not White Pages files of any BBS; reading one whole for a single
// lookup would only cost memory.
constexpr uint64_t kMaxFileLength = uint64_t{64} << 20;

// The group digit for the next-to-last character of a callsign, or 0 for none.
char GroupDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return '0';
  if (c >= 'X' && c <= 'z') return '9';
  if (c >= 'A' && c <= 'B') return '1';
  if (c >= 'C' && c <= 'E') return '2';
  if (c >= 'F' && c <= 'H') return '3';
  if (c >= 'I' && c <= 'K') return '4';
  if (c >= 'L' && c <= 'N') return '5';
  if (c >= 'O' && c <= 'Q') return '6';
  if (c >= 'R' && c <= 'T') return '7';
  if (c >= 'U' && c <= 'W') return '8';
  return 0;
}

// A last character that would carry the file name out of the White Pages
// directory or cannot stand in a file name.
bool UnfitForFileName(unsigned char c) { return c == '/' || c == '\\' || c < 32 || c == 127; }

std::string TrimControls(std::string s) {
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 32) s.pop_back();
  return s;
}

// The value behind the first occurrence of `tag` in `entry`, up to the next space;
// with `to_end`, up to the end of the entry. A missing tag gives "".
std::string Field(const std::string& entry, std::string_view tag, bool to_end = false) {
  size_t at = entry.find(tag);
  if (at == std::string::npos) return {};
  size_t from = at + tag.size();
  if (to_end) return entry.substr(from);
  size_t space = entry.find(' ', at);
  if (space == std::string::npos) return entry.substr(from);
  return entry.substr(from, space - from);
}

}  // namespace

char WhitePagesGroup(std::string_view callsign) {
  const std::string trimmed = TrimRight(callsign);
  if (trimmed.empty()) return 0;
  return GroupDigit(static_cast<unsigned char>(
      trimmed.size() >= 2 ? trimmed[trimmed.size() - 2] : trimmed[0]));
}

void WhitePagesLookup(Run& run, const std::string& callsign, std::string& result,
                      const std::string& mode) {
  char group = WhitePagesGroup(callsign);
  if (group == 0) return;
  const auto last = static_cast<unsigned char>(callsign.back());
  if (UnfitForFileName(last)) return;
  if (run.settings.wp_layout == "S") group = '0';

  std::string name = run.settings.wp_path;
  name.push_back(group);
  if (last != ' ') name.push_back(static_cast<char>(last));
  name += ".WP";
  run.last_file_name = name;
  // A wildcard cannot name the one file to open.
  if (last == '*' || last == '?') return;

  try {
    DosFs& fs = run.fs();
    // One look-up tells all: a file missing from an existing directory simply has no
    // data, a missing directory is a failed lookup. Files that the BBS adds during a
    // run count from the next run on, so that a callsign group without a file costs
    // no look-up at all after the first; the file layer keeps the content of an
    // unchanged file, so the many lookups of a run read each file once.
    const FileStatus file = fs.Status(name, Currency::kRun);
    if (file.kind == FileStatus::Kind::kNoDirectory) return;
    if (file.kind != FileStatus::Kind::kFile) {
      result = kNoData;
      return;
    }
    if (file.length > kMaxFileLength) return;
    if (file.length < 4) {
      result = kNoData;
      return;
    }
    std::string entry;
    {
      const std::shared_ptr<const std::string> text = fs.ReadWhole(file);
      const std::string& content = *text;
      size_t at = content.find("C~" + callsign + " ");
      if (at == std::string::npos) {
        result = kNoData;
        return;
      }
      // The entry is the rest of its line; the file's last line may lack its LF.
      size_t lf = content.find('\n', at);
      entry = content.substr(at, lf == std::string::npos ? std::string::npos : lf - at);
    }
    // Every space-ended value finds its end, the last one included.
    entry.push_back(' ');

    const std::string home_bbs = Field(entry, "Q~");  // kept as stored, CR and all
    if (mode != "NO") {
      result = "Home BBS = " + home_bbs;
      return;
    }
    std::string block = "Information found in Wpages is:" + std::string(kCrLf);
    block += "Call     = " + Field(entry, "C~") + std::string(kCrLf);
    block += "Name     = " + TrimControls(Field(entry, "N~")) + std::string(kCrLf);
    block += "Home BBS = " + home_bbs + std::string(kCrLf);
    block += "Zipcode  = " + TrimControls(Field(entry, "Z~")) + std::string(kCrLf);
    block += "Location = " + TrimControls(Field(entry, "L~", /*to_end=*/true)) +
             std::string(kCrLf);
    block += "Last on  = " + TrimControls(Field(entry, "O~")) + std::string(kCrLf);
    block += "Expires  = " + TrimControls(Field(entry, "E~")) + std::string(kCrLf);
    result = block;
  } catch (const ExecutionError&) {
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace calldesk
