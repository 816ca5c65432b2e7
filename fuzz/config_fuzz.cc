// CALLDESK.CFG and MSGCUT.CFG of any content, and any sender. Input: the CALLDESK.CFG
// bytes, a 0xFF byte, the MSGCUT.CFG bytes, a 0xFF byte, the sender.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/config.h"
#include "tests/test_support.h"

namespace {

// Aborts so that the fuzzer reports the input; unlike assert, it also works in builds with NDEBUG.
void Check(bool ok) {
  if (!ok) std::abort();
}

// Returns the text before the next 0xFF and moves rest past that byte. Without a separator the
// whole text is the part and rest becomes empty, so later parts are empty too.
std::string_view Part(std::string_view& rest) {
  size_t cut = rest.find('\xff');
  std::string_view part = rest.substr(0, cut);
  rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view cfg = Part(rest);
  std::string_view msgcut = Part(rest);
  // The sender takes all that remains, further 0xFF bytes included.
  std::string_view sender = rest;

  calldesk::testing::TestRun t;
  t.dir.Write("CALLDESK.CFG", cfg);
  t.dir.Write("MSGCUT.CFG", msgcut);
  calldesk::Run& run = t.run;
  if (calldesk::ReadConfiguration(run)) {
    const calldesk::Settings& s = run.settings;
    Check(!(s.find_size_limit > 0 && s.find_size_limit < 500));
    Check(s.wp_layout.size() <= 1);
    Check(s.data_path.empty() || s.data_path.find(':') != std::string::npos ||
          s.data_path[0] == '/');
    // Emptiness is tested first because front() and back() need at least one character.
    Check(s.host_bbs.empty() || (s.host_bbs.front() != ' ' && s.host_bbs.back() != ' '));
  }
  // These steps also run when ReadConfiguration returned false.
  calldesk::DeriveWhitePagesSwitch(run);
  run.msg.sender = std::string(sender);
  calldesk::ChooseSplitSize(run);
  Check(run.msg.split_size != 0 || run.settings.default_split_size == 0);
  // Every line alone, as the split-size choice sees it.
  size_t pos = 0;
  // With <=, an empty text, or one ending in a line feed, still yields a last empty line: "A\n"
  // gives "A" and "".
  while (pos <= msgcut.size()) {
    size_t lf = msgcut.find('\n', pos);
    std::string_view line =
        msgcut.substr(pos, lf == std::string_view::npos ? msgcut.npos : lf - pos);
    calldesk::MsgcutLineMatch(line, sender);
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return 0;
}
