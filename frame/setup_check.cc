/*
 * Dry-runs the set-up and turns what it finds into one text report with counts of errors and
 * warnings. A Checker first reads the settings into a scratch Run through the shared config code,
 * and the later steps judge numbers, paths and files from that Run and from the raw lines kept
 * beside it. Those steps need all seven values, while the split-size file and the database are
 * checked in either case. Rows with settings go straight into the report, but findings collect in
 * a separate string that is appended at the end, so the table is never broken up by messages.
 */
#include "frame/setup_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <exception>
#include <vector>

#include "common/config.h"
#include "common/text.h"
#include "platform/dos_fs.h"
#include "sam/samapi_call.h"

namespace calldesk {
namespace {

// Indexed by the number of the value, 1 to 7, like lines_ and line_numbers_; entry 0 only fills
// the gap.
constexpr const char* kSettingNames[8] = {"",
                                          "host BBS callsign",
                                          "reply sender",
                                          "data path",
                                          "White Pages path",
                                          "White Pages layout",
                                          "FIND size limit",
                                          "default split size"};

std::string Number(double v) {
  char buf[64];
  // Seven significant digits without trailing zeros: 5000 prints as "5000", but 12345678 as
  // "1.234568e+07".
  std::snprintf(buf, sizeof buf, "%.7g", v);
  return buf;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

bool EndsInSeparator(const std::string& path) {
  return !path.empty() && (path.back() == '\\' || path.back() == '/');
}

// The directory part of a prefix that names go behind ("WP\" -> "WP\", "/a/b" -> "/a/").
std::string DirectoryOfPrefix(const std::string& prefix) {
  // A colon ends a directory part too, so "C:DATA" gives "C:". A name without any separator gives
  // "", which callers replace with "." before asking for its status.
  size_t cut = prefix.find_last_of("\\/:");
  return cut == std::string::npos ? std::string() : prefix.substr(0, cut + 1);
}

bool WritableHere(const std::string& path) {
  // AT_EACCESS asks for the effective user id, the one that later opens are judged by; plain
  // access() would ask for the real one. An empty path stands for the current directory.
  return ::faccessat(AT_FDCWD, path.empty() ? "." : path.c_str(), W_OK, AT_EACCESS) == 0;
}

bool ReadableHere(const std::string& path) {
  return ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0;
}

class Checker {
 public:
  // env_ refers to the caller's Env, which must outlive the Checker, while run_ gets a copy of its
  // own for the shared functions that take a Run.
  Checker(const Env& env, std::string database) : env_(env), database_(std::move(database)) {
    run_.env = env;
  }

  SetupReport Check() {
    // Has to come first: it sets values_, the settings and the raw lines that the next three
    // checks use. With fewer than seven values, the settings after the gap are unset or hold the
    // wrong line, so judging them would only add misleading findings.
    ReadSettings();
    if (values_ == 7) {
      CheckNumbers();
      CheckPaths();
      CheckRunFiles();
    }
    CheckMsgcut();
    CheckDatabase();
    report_.text += findings_;
    report_.text += "calldesk --check: ";
    report_.text += report_.errors == 0 ? "a run would work" : "a run would not work";
    report_.text += " (" + std::to_string(report_.errors) + " error" +
                    (report_.errors == 1 ? "" : "s") + ", " + std::to_string(report_.warnings) +
                    " warning" + (report_.warnings == 1 ? "" : "s") + ")\n";
    // Moves the report out, so a Checker is good for one call of Check.
    return std::move(report_);
  }

 private:
  DosFs& fs() { return *env_.fs; }

  void Error(const std::string& text) {
    findings_ += "calldesk: error: " + text + "\n";
    ++report_.errors;
  }
  void Warning(const std::string& text) {
    findings_ += "calldesk: warning: " + text + "\n";
    ++report_.warnings;
  }
  void Show(const std::string& where, const std::string& what, const std::string& value) {
    char buf[64];
    // The buffer holds only the two padded columns, 42 characters when neither label exceeds 20.
    // The value is appended outside it and can have any length, such as a long path.
    std::snprintf(buf, sizeof buf, "%-20s %-20s ", where.c_str(), what.c_str());
    report_.text += buf + value + "\n";
  }

  // As the run reads the file: the next non-empty line for each of the seven values.
  void ReadSettings() {
    FileStatus cfg = fs().Status(kConfigFile);
    // Returns with values_ at 0 and no rows shown, which makes Check skip the steps that depend on
    // settings.
    if (cfg.kind != FileStatus::Kind::kFile) {
      Error("no CALLDESK.CFG in this directory: a run stops with \"Bad or missing setup file\"");
      return;
    }
    std::vector<int> skipped;
    try {
      std::unique_ptr<LineReader> in = fs().OpenForReading(kConfigFile);
      int line_number = 0;
      // Stops at the seventh value, so whatever follows it is neither read nor reported, empty
      // lines included.
      while (values_ < 7 && !in->AtEnd()) {
        std::string line = in->ReadLine();
        ++line_number;
        // Only a line of length zero is skipped. A line holding a single blank counts as a value,
        // which is how an empty data path or layout is written.
        if (line.empty()) {
          skipped.push_back(line_number);
          continue;
        }
        ++values_;
        lines_[values_] = line;
        line_numbers_[values_] = line_number;
        ApplyConfigLine(run_.settings, values_, line);
      }
    } catch (const std::exception& e) {
      Error("CALLDESK.CFG cannot be read (" + std::string(e.what()) + ")");
      return;
    }
    // Must follow the loop, since it works on the settings read there, and precede the rows, which
    // show white_pages_on.
    DeriveWhitePagesSwitch(run_);
    const Settings& s = run_.settings;
    for (int n = 1; n <= 7; ++n) {
      std::string where =
          n <= values_ ? "CALLDESK.CFG line " + std::to_string(line_numbers_[n]) : "CALLDESK.CFG";
      std::string value;
      if (n > values_) {
        value = "(missing: the file ends before this value)";
      } else if (n == 1) {
        value = Quoted(s.host_bbs);
      } else if (n == 2) {
        value = Quoted(s.reply_sender);
      } else if (n == 3) {
        value = s.data_path.empty() ? "\"\" (the current directory)" : Quoted(s.data_path);
      } else if (n == 4) {
        value = Quoted(s.wp_path) + (s.white_pages_on ? " (White Pages on)" : " (White Pages off)");
      } else if (n == 5) {
        value = Quoted(s.wp_layout) + (s.wp_layout == "S" ? " (every callsign in group 0)" : "");
      } else if (n == 6) {
        value = Number(s.find_size_limit) +
                (s.find_size_limit == 0 ? " (FIND and MORE off)" : " bytes at most");
      } else {
        value = Number(s.default_split_size) + " bytes";
      }
      Show(where, kSettingNames[n], value);
    }
    std::string empty_lines;
    for (int n : skipped) empty_lines += (empty_lines.empty() ? "" : ", ") + std::to_string(n);
    // Too few values is an error, because a run stops on it. Seven values with empty lines between
    // them is only a warning, but each value after the gap comes from a later line than its number
    // suggests.
    if (values_ < 7) {
      Error("CALLDESK.CFG holds " + std::to_string(values_) +
            " non-empty lines, a run needs seven and stops with \"Bad or missing setup file\"" +
            (skipped.empty() ? std::string()
                             : "; empty lines are skipped (" + empty_lines +
                                   "): an empty data path (line 3) or White Pages layout "
                                   "(line 5) must hold a blank, which an editor that strips "
                                   "trailing blanks removes"));
    } else if (!skipped.empty()) {
      Warning("empty lines " + empty_lines +
              " of CALLDESK.CFG are skipped: each value is the next non-empty line, as shown");
    }
  }

  void CheckNumbers() {
    for (int n : {6, 7}) {
      const std::string& line = lines_[n];
      const std::string text = TrimLeft(line);
      // Steps over one sign and one decimal point, after which a digit must follow: "-5" and "+.5"
      // pass, while "abc", "-" and "." do not. The cast is needed because isdigit is undefined for
      // negative char values.
      size_t i = 0;
      if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
      if (i < text.size() && text[i] == '.') ++i;
      const std::string where = "line " + std::to_string(line_numbers_[n]) + " " + Quoted(line);
      if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) {
        Warning(where + " does not begin with a number: the " + kSettingNames[n] + " is 0" +
                (n == 6 ? ", so FIND and MORE are off" : ""));
        continue;
      }
      size_t comma = text.find(',');
      if (comma != std::string::npos && comma + 1 < text.size() &&
          std::isdigit(static_cast<unsigned char>(text[comma + 1]))) {
        // Shows the number as written, not the setting made from it. For "2,000" this says 2,
        // while the row above shows a FIND size limit of 500.
        Warning(where + " reads as " + Number(LeadingNumber(line)) +
                ": the number ends at the comma (write it without one)");
      }
    }
  }

  void CheckPaths() {
    const Settings& s = run_.settings;
    const std::string data_line = Upper(Trim(lines_[3]));
    if (!data_line.empty() && s.data_path.empty()) {
      Warning("line " + std::to_string(line_numbers_[3]) + " " + Quoted(lines_[3]) +
              " holds no \":\" and does not begin with \"/\": the data path is empty, the data "
              "files are taken from the current directory");
    }
    if (!s.data_path.empty()) {
      if (!EndsInSeparator(s.data_path))
        Warning("the data path " + Quoted(s.data_path) +
                " does not end in a separator: the run log is " + s.data_path +
                "CALLDESK.LOG (end line " + std::to_string(line_numbers_[3]) + " with \\ or /)");
      // The data path is a prefix put in front of file names, so only the part up to its last
      // separator has to exist. "/bbs/DATA" needs "/bbs/", and its log is /bbs/DATACALLDESK.LOG.
      const std::string dir = DirectoryOfPrefix(s.data_path);
      FileStatus d = fs().Status(dir.empty() ? "." : dir);
      if (d.kind != FileStatus::Kind::kDirectory) {
        Error("the data path's directory " + Quoted(dir) + " does not exist");
        // Keeps CheckRunFiles from reporting the run log as a second error with the same cause.
        data_dir_ok_ = false;
      } else if (!WritableHere(d.path)) {
        Error("the data path's directory " + d.path +
              " is not writable for this account: the run log cannot be written");
        data_dir_ok_ = false;
      }
    }
    if (s.white_pages_on && !s.wp_path.empty()) {
      if (!EndsInSeparator(s.wp_path))
        Warning("the White Pages path " + Quoted(s.wp_path) +
                " does not end in a separator: White Pages files are looked for as " + s.wp_path +
                "1B.WP and so on");
      const std::string dir = DirectoryOfPrefix(s.wp_path);
      FileStatus d = fs().Status(dir.empty() ? "." : dir);
      // A warning and not an error, unlike the data directory: replies still go out, just without
      // these lines.
      if (d.kind != FileStatus::Kind::kDirectory)
        Warning("the White Pages directory " + Quoted(dir) +
                " does not exist: replies carry no White Pages lines");
    }
  }

  // A file the run appends to: there and writable, or absent in a writable directory.
  void NeedAppendable(const std::string& name, const std::string& use, bool dir_writable) {
    FileStatus f = fs().Status(name);
    // An existing file is judged by its own permission alone, since appending to it needs no write
    // access to the directory. The directory matters only when the file has to be created.
    if (f.kind == FileStatus::Kind::kFile) {
      if (!WritableHere(f.path)) Error(f.path + " is not writable for this account (" + use + ")");
    } else if (f.kind == FileStatus::Kind::kDirectory) {
      Error(name + " is a directory (" + use + ")");
    } else if (!dir_writable) {
      Error(name + " cannot be created: its directory is not writable for this account (" + use +
            ")");
    }
  }

  void NeedReadable(const std::string& name, const std::string& missing, const std::string& use) {
    FileStatus f = fs().Status(name);
    // Anything that is not a plain file counts as missing, a directory of that name included.
    // Missing is a warning, as the run copes without the file, but a file that is there and cannot
    // be read is an error.
    if (f.kind != FileStatus::Kind::kFile) {
      Warning(name + " is missing: " + missing);
    } else if (!ReadableHere(f.path)) {
      Error(f.path + " is not readable for this account (" + use + ")");
    }
  }

  void CheckRunFiles() {
    const Settings& s = run_.settings;
    const bool here_writable = WritableHere(".");
    if (!here_writable)
      Error(
          "this directory is not writable for this account: the run cannot write the reply "
          "file, ERROR.LOG, or delete the incoming file");
    NeedAppendable("CALLQS.OUT", "the reply file", here_writable);
    NeedAppendable("ERROR.LOG", "the record of failures", here_writable);
    // No incoming file is no finding; there is simply no batch waiting.
    if (FileStatus in = fs().Status("CALLQS.IN");
        in.kind == FileStatus::Kind::kFile && !ReadableHere(in.path))
      Error(in.path + " is not readable for this account (the incoming file)");
    if (data_dir_ok_) {
      const std::string dir = DirectoryOfPrefix(s.data_path);
      FileStatus d = fs().Status(dir.empty() ? "." : dir);
      NeedAppendable(s.data_path + "CALLDESK.LOG", "the run log", WritableHere(d.path));
    }
    NeedReadable(s.data_path + "CALLDESK.TRL", "replies end without the sysop's trailer text",
                 "the trailer text");
    NeedReadable(s.data_path + "ROTATE.TRL", "replies carry no rotating trailer line",
                 "the rotating trailer lines");
    // The run writes its counter back to this file, so reading is not enough. A missing file has
    // already been reported just above and is passed over here.
    if (FileStatus r = fs().Status(s.data_path + "ROTATE.TRL");
        r.kind == FileStatus::Kind::kFile && !WritableHere(r.path))
      Warning(r.path + " is not writable for this account: its counter does not move on");
    NeedReadable(s.data_path + "CALLDESK.REP",
                 "I and INFO requests are answered \"File not found\"", "the information text");
    // One matching file is enough to keep this quiet; a partly filled index is not noticed.
    if (!fs().Exists(s.data_path + "ZI.*"))
      Warning("no zip index files " + s.data_path +
              "ZI.nn: zipcode searches are answered that the zip index is missing (samdb import "
              "--zip-dir writes them)");
  }

  void CheckMsgcut() {
    FileStatus f = fs().Status(kMsgcutFile);
    if (f.kind != FileStatus::Kind::kFile) {
      Show("MSGCUT.CFG", "split sizes", "(none: every sender gets the default split size)");
      return;
    }
    int patterns = 0, comments = 0;
    try {
      std::unique_ptr<LineReader> in = fs().OpenForReading(kMsgcutFile);
      while (!in->AtEnd()) {
        std::string line = in->ReadLine();
        if (StartsWith(TrimLeft(line), ";")) {
          ++comments;
          continue;
        }
        ++patterns;
        // The pattern is the text before the first blank. "N0CALL 3000" has one, while a line
        // without a blank, or one starting with a blank, has none.
        size_t blank = line.find(' ');
        if (line.empty() || blank == std::string::npos || blank == 0) {
          // Each line read raises exactly one of the two counters, so their sum is the number of
          // the current line.
          Warning("MSGCUT.CFG line " + std::to_string(patterns + comments) + " " + Quoted(line) +
                  " has an empty pattern: it matches every sender, so no later line counts");
        }
      }
    } catch (const std::exception& e) {
      Warning("MSGCUT.CFG cannot be read (" + std::string(e.what()) +
              "): the default split size applies");
      return;
    }
    Show("MSGCUT.CFG", "split sizes",
         std::to_string(patterns) + " line" + (patterns == 1 ? "" : "s") + " with a pattern");
  }

  void CheckDatabase() {
    std::string where;
    try {
      // The id must be in run_ before SamapiPresent uses it. It is parsed even when SAMDB names a
      // file, so a SAMAPI value that is too large is an error then as well, and the database is
      // not asked.
      run_.multiplex_id = MultiplexIdFromEnv(env_.samapi_env);
    } catch (const std::exception&) {
      Error("SAMAPI=" + env_.samapi_env + " is too large for a multiplex id");
      return;
    }
    if (!database_.empty()) {
      where = "SAMDB=" + database_;
    } else {
      where = "samapid on @samapi." + std::to_string(run_.multiplex_id) +
              (env_.samapi_env.empty() ? " (SAMAPI unset)" : " (SAMAPI=" + env_.samapi_env + ")");
    }
    std::string why;
    bool present = false;
    try {
      // A failure arrives either as false with the reason in why or as an exception; the handler
      // puts its text into why, so both end in the same error below.
      present = SamapiPresent(run_, &why);
    } catch (const std::exception& e) {
      why = e.what();
    }
    Show("database", database_.empty() ? "service" : "file", where + (present ? ": answers" : ""));
    if (!present)
      Error("the database does not answer: " + why +
            "; a run stops with \"*** Samapi not installed\"");
  }

  const Env& env_;
  std::string database_;
  Run run_;
  SetupReport report_;
  // Errors and warnings in the order found, held back until every row has been shown.
  std::string findings_;
  int values_ = 0;
  // The lines as read, kept because the parsed settings no longer tell "abc" from 0 or a blank
  // data path from a rejected one.
  std::string lines_[8];
  int line_numbers_[8] = {};
  bool data_dir_ok_ = true;
};

}  // namespace

SetupReport CheckSetup(const Env& env, const std::string& database) {
  // The temporary Checker lives until the end of this statement, so its reference to env stays
  // valid throughout.
  return Checker(env, database).Check();
}

}  // namespace calldesk
