#include "frame/run_log.h"

#include <cstdio>
#include <optional>

#include "common/text.h"

namespace calldesk {
namespace {

const std::string kSeparator(66, '-');

std::string TwoDigits(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

// Free memory as the console shows it: decimal with one leading blank.
std::string MemoryText(const Run& run) {
  uint64_t free = run.env.free_memory ? run.env.free_memory() : 0;
  std::string text(1, ' ');
  text += std::to_string(free);
  return text;
}

DateTime Now(Run& run) { return run.env.clock->Now(); }

// Steps 5 to 7 of an entry: the log note stands where the From line goes. The note
// and the search list carry a message's sender, subject and callsigns, which reach
// the log and the console only as ControlsAsQuestionMarks shows them: the sysop reads
// both on a terminal.
void AppendEntry(Run& run, const std::string& search_list) {
  DateTime now = Now(run);
  const std::string note = ControlsAsQuestionMarks(run.msg.log_note);
  std::string entry = LogDate(now) + " " + LogTime(now) + "\r\n" + note + "\r\n";
  if (!search_list.empty()) entry += "Search " + ControlsAsQuestionMarks(search_list) + "\r\n";
  entry += kSeparator + "\r\n";
  run.last_file_name = run.run_log_name;
  run.fs().Append(run.run_log_name, entry);
  run.console().StatusLine("SRV>:" + Left(note + std::string(40, ' '), 74));
  run.msg.log_note.clear();
}

}  // namespace

std::string LogDate(const DateTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d-%02d-%04d", t.month % 100, t.day % 100, t.year % 10000);
  return buf;
}

std::string LogTime(const DateTime& t) {
  return TwoDigits(t.hour % 100) + ":" + TwoDigits(t.minute % 100) + ":" +
         TwoDigits(t.second % 100);
}

void CreateRunLog(Run& run) {
  run.run_log_name = run.settings.data_path + "CALLDESK.LOG";
  run.last_file_name = run.run_log_name;
  if (run.fs().Exists(run.run_log_name)) return;
  DateTime now = Now(run);
  std::string header = "SP " + run.settings.host_bbs + " < " + run.settings.reply_sender + "\r\n" +
                       "CALLDESK log >" + LogDate(now) + " " + LogTime(now) + "\r\n" + "\r\n";
  run.fs().Append(run.run_log_name, header);
}

void WriteRunLogEntry(Run& run) {
  Message& m = run.msg;
  run.trailer_text = run.banner_line;
  if (m.subject.empty()) m.subject = "Batch";
  std::string search_list = m.log_note.empty() || m.log_note == " " ? std::string() : m.log_note;
  m.log_note = "From > " + m.sender + " ( " + m.subject + " ) ( " + m.status + " )";
  AppendEntry(run, search_list);
}

void ShowBegunLine(Run& run) {
  run.console().StatusLine(Left(
      "SRV>:" + run.Title() + " processing begun, Mem =" + MemoryText(run) + std::string(25, ' '),
      80));
}

void ShowEndedLine(Run& run) {
  run.console().StatusLine(Left(
      "SRV>:" + run.Title() + " processing ended, Mem =" + MemoryText(run) + std::string(27, ' '),
      80));
}

bool MemoryCheck(Run& run) {
  uint64_t free = run.env.free_memory ? run.env.free_memory() : 0;
  if (free >= kMinimumFreeMemory) return true;
  run.console().Beep();
  run.console().Line(" Insufficient memory available, aborting ");
  run.msg.log_note = "*** Calldesk aborted, not enough memory available try re-booting system";
  AppendEntry(run, std::string());
  // The incoming file stays for a later run: no message of it was answered.
  run.console().PlaceCursor(run.saved_cursor);
  return false;
}

void RemoveEmptyRunLog(Run& run) {
  std::optional<uint64_t> length = run.fs().LengthIfExists(run.run_log_name);
  if (!length) return;
  run.last_file_name = run.run_log_name;
  if (*length < kEmptyRunLogBytes) run.fs().Delete(run.run_log_name);
}

}  // namespace calldesk
