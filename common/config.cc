#include "common/config.h"

#include <utility>

#include "common/errors.h"
#include "common/text.h"

namespace calldesk {

void ApplyConfigLine(Settings& settings, int line_number, std::string_view line) {
  switch (line_number) {
    case 1:
      settings.host_bbs = Upper(Trim(line));
      break;
    case 2:
      settings.reply_sender = Upper(Trim(line));
      break;
    case 3: {
      // A DOS data path names its drive; on Linux an absolute path is as good.
      std::string path = Upper(Trim(line));
      if (path.find(':') == std::string::npos && !StartsWith(path, "/")) path.clear();
      settings.data_path = path;
      break;
    }
    case 4:
      settings.wp_path = Upper(Trim(line));
      break;
    case 5: {
      std::string layout = Upper(TrimLeft(line));
      settings.wp_layout = layout.empty() ? std::string() : layout.substr(layout.size() - 1);
      break;
    }
    case 6: {
      double limit = LeadingNumber(line);
      if (limit > 0 && limit < 500) limit = 500;
      settings.find_size_limit = limit;
      break;
    }
    case 7:
      settings.default_split_size = LeadingNumber(line);
      break;
    default:
      break;
  }
}

bool ReadConfiguration(Run& run) {
  run.last_file_name = std::string(kConfigFile);
  if (!run.fs().Exists(kConfigFile)) return false;
  std::unique_ptr<LineReader> in = run.fs().OpenForReading(kConfigFile);
  for (int n = 1; n <= 7; ++n) {
    std::string line;
    do {
      if (in->AtEnd()) return false;
      line = in->ReadLine();
    } while (line.empty());
    ApplyConfigLine(run.settings, n, line);
  }
  return true;
}

void DeriveWhitePagesSwitch(Run& run) {
  run.settings.white_pages_on = run.settings.wp_path != "NO";
}

std::optional<double> MsgcutLineMatch(std::string_view line, std::string_view sender) {
  if (StartsWith(TrimLeft(line), ";")) return std::nullopt;
  size_t blank = line.find(' ');
  std::string pattern =
      blank == std::string_view::npos ? std::string() : Upper(Trim(line.substr(0, blank)));
  bool match;
  if (pattern == "LOCAL" && sender.find('.') == std::string_view::npos) {
    match = true;
  } else {
    match = sender.find(pattern) != std::string_view::npos &&
            (EndsWith(pattern, ".") || EndsWith(sender, pattern));
  }
  if (!match) return std::nullopt;
  return LeadingNumber(line.substr(pattern.size()));
}

void ChooseSplitSize(Run& run) {
  double size = 0;
  // The file is looked up once for the test and the open; it becomes the last file
  // name only when it exists. It is read anew for every message, from memory while it
  // is unchanged, so that an edit counts from the next message on.
  std::string before = std::exchange(run.last_file_name, std::string(kMsgcutFile));
  try {
    std::unique_ptr<LineReader> in = run.fs().OpenIfExistsRemembered(kMsgcutFile);
    if (!in) run.last_file_name = std::move(before);
    while (in && !in->AtEnd()) {
      if (std::optional<double> v = MsgcutLineMatch(in->ReadLine(), run.msg.sender)) {
        size = *v;
        break;
      }
    }
  } catch (const std::exception&) {
    // Not reported: the split size found so far, else the default, applies.
  }
  run.msg.split_size = size == 0 ? run.settings.default_split_size : size;
}

}  // namespace calldesk
