/*
 * Gives tests a scratch directory, a recording console and a Run wired to both, so that code under
 * test can work on real files without touching anything else. A TestRun starts with fixed settings
 * and a fixed sender; OpenIncoming() or TakeInHead() then supplies the message. Afterwards a test
 * reads files back through ScopedTempDir and console output through FakeConsole, with
 * FullListing() and CrLf() to take apart or build reply text.
 */
#include "tests/test_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/run.h"
#include "intake/message_intake.h"

namespace calldesk::testing {

namespace fs = std::filesystem;

std::string TempRoot() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::error_code ec;
  // A relative TMPDIR is passed over. The error_code form makes an unreadable path count as no
  // directory instead of throwing.
  if (tmpdir && *tmpdir == '/' && fs::is_directory(tmpdir, ec)) return tmpdir;
  return "/tmp";
}

ScopedTempDir::ScopedTempDir() {
  // mkdtemp() replaces the six X characters in place, so it needs a writable buffer, and tmpl then
  // holds the real path.
  std::string tmpl = TempRoot() + "/calldesk-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

ScopedTempDir::~ScopedTempDir() {
  // The error_code form keeps a failed removal from throwing out of a destructor, which would end
  // the test program.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string ScopedTempDir::File(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

void ScopedTempDir::Write(std::string_view name, std::string_view content) const {
  fs::path p = File(name);
  // Lets a name such as "bbs/CALLDESK.CFG" be written before its directory exists.
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string ScopedTempDir::Read(std::string_view name) const {
  // A file that cannot be opened reads as an empty string; Exists() tells the two cases apart.
  std::ifstream in(File(name), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool ScopedTempDir::Exists(std::string_view name) const { return fs::exists(File(name)); }

void FakeConsole::StatusLine(std::string_view text) {
  entries.push_back({Entry::kStatus, std::string(text)});
}
void FakeConsole::Line(std::string_view text) {
  entries.push_back({Entry::kLine, std::string(text)});
}
void FakeConsole::Beep() { entries.push_back({Entry::kBeep, ""}); }

std::vector<std::string> FakeConsole::Lines() const {
  std::vector<std::string> out;
  for (const auto& e : entries)
    if (e.kind == Entry::kLine) out.push_back(e.text);
  return out;
}

std::vector<std::string> FakeConsole::Statuses() const {
  std::vector<std::string> out;
  for (const auto& e : entries)
    if (e.kind == Entry::kStatus) out.push_back(e.text);
  return out;
}

TestRun::TestRun(std::unique_ptr<Multiplex> multiplex) : fs(dir.path()) {
  // The environment points at members of this same object, so the Run must not be used after its
  // TestRun is gone.
  run.env.fs = &fs;
  run.env.console = &console;
  run.env.clock = &clock;
  run.env.free_memory = [] { return uint64_t{1} << 30; };
  run.multiplex = std::move(multiplex);
  run.settings.host_bbs = "N0BBSX";
  run.settings.reply_sender = "CALLQS";
  run.settings.data_path = "";
  run.settings.wp_path = "NO";
  run.settings.white_pages_on = false;
  run.settings.find_size_limit = 2000;
  run.settings.default_split_size = 5000;
  run.banner_line = kBannerLine;
  run.trailer_text = run.banner_line;
  run.msg.sender_callsign = "N0CALL";
  run.msg.sender = "N0CALL";
  run.msg.split_size = 5000;
  run.msg.request_stamp = "#261224 1531";
}

void TestRun::OpenIncoming(std::string_view text) {
  dir.Write(run.incoming_file, text);
  run.incoming = fs.OpenForReading(run.incoming_file);
  run.incoming_file_set = true;
}

void TestRun::TakeInHead(const std::string& subject, const std::string& body_line,
                         std::string_view rest) {
  run.msg.subject = subject;
  run.msg.words = SplitSubjectWords(subject);
  run.msg.body_line = body_line;
  OpenIncoming(rest);
}

std::vector<std::string> FullListing(const std::string& reply) {
  std::vector<std::string> calls;
  const std::string label = "Call     = ";
  for (size_t p = reply.find(label); p != std::string::npos; p = reply.find(label, p + 1)) {
    size_t s = p + label.size();
    // Without a closing CR LF the length becomes huge, and substr() takes the rest of the reply.
    calls.push_back(reply.substr(s, reply.find("\r\n", s) - s));
  }
  return calls;
}

std::string CrLf(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += "\r\n";
  }
  return out;
}

}  // namespace calldesk::testing
