// The state of one Calldesk run: the platform it runs on, the settings from
// CALLDESK.CFG, the run-wide values set at start-up, and the values of the message
// being answered. One thread; every operation takes the Run it works on.
#ifndef CALLDESK_COMMON_RUN_H_
#define CALLDESK_COMMON_RUN_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/journal.h"
#include "platform/console.h"
#include "platform/dos_fs.h"
#include "platform/multiplex.h"
#include "platform/system.h"

namespace calldesk {

/// What a run needs from the machine. Tests hand in fakes.
struct Env {
  DosFs* fs = nullptr;
  Console* console = nullptr;
  Clock* clock = nullptr;
  /// Creates the multiplex for a multiplex id (the socket client in production).
  std::function<std::unique_ptr<Multiplex>(int id)> open_multiplex;
  std::function<uint64_t()> free_memory;
  /// Value of the environment variable SAMAPI, or empty when unset.
  std::string samapi_env;
  /// How long a run waits for another run on the same incoming file to end.
  int lock_wait_ms = 60000;
  /// Waits `ms` milliseconds (a search waiting for a database replacement to
  /// complete); null: the thread sleeps. Tests count the waits instead.
  std::function<void(int ms)> pause;
  /// Takes the line that names the cause of a start-up failure, shown after the
  /// run's own console line (the program writes it to standard error, after its
  /// name); null: the cause is not shown.
  std::function<void(const std::string& cause)> report_cause;
  /// Why the run may not work in the directory `dir` (empty: it may); null: no check.
  /// Run as root, a directory that another account can change is refused.
  std::function<std::string(const std::string& dir)> unsafe_dir;
};

/// CALLDESK.CFG, lines 1 to 7, and the White Pages switch derived from line 4.
struct Settings {
  std::string host_bbs;          ///< line 1: callsign of the hosting BBS
  std::string reply_sender;      ///< line 2: sender field of every message written
  std::string data_path;         ///< line 3: prefix of the data files; empty = current dir
  std::string wp_path;           ///< line 4: prefix of the White Pages files; NO = off
  std::string wp_layout;         ///< line 5: its last character ("S": one group), or empty
  double find_size_limit = 0;    ///< line 6: 0 = FIND/MORE off
  double default_split_size = 0; ///< line 7
  bool white_pages_on = false;   ///< line 4 is not exactly NO
};

/// Values of the message being answered; replaced for every message.
struct Message {
  std::string sender_callsign;
  std::string sender;                 ///< callsign, then "@" + home BBS when known
  std::string subject;                ///< upper case, not trimmed
  std::array<std::string, 5> words;   ///< subject words 1 to 5 (words[0] is word 1)
  std::string body_line;
  bool greeting_done = false;         ///< greeting flag
  double part_number = 1;
  double part_byte_count = 0;
  std::string request_stamp;          ///< "#YYMMDD HHMM"
  double split_size = 0;
  std::string status = "OK";          ///< status text
  std::string find_prefix;
  std::string request_word;
  std::string kind;                   ///< "F", "FM" or empty
  std::string log_note;
  /// Length of the reply file and offset of the incoming file when this message's
  /// intake began; the execution-error handler cuts back to them.
  uint64_t reply_length_at_start = 0;
  bool reply_existed_at_start = false;
  uint64_t incoming_offset_at_start = 0;
  /// The sender's first name from the preamble's sender lookup, which is asked once
  /// per message: every item of the message greets the same sender.
  bool sender_looked_up = false;
  std::string sender_first_name;
};

struct Run {
  Env env;
  Settings settings;

  // Run-wide values.
  std::string reply_file = "CALLQS.OUT";
  std::string incoming_file = "CALLQS.IN";
  bool incoming_file_set = false;     ///< the handler may act on the incoming file
  CursorPosition saved_cursor;
  std::string banner_line;
  std::string trailer_text;
  std::string last_file_name;
  std::string run_log_name;
  std::string rotating_line;          ///< trailer line chosen for the last reply
  bool rotating_line_chosen = false;
  int multiplex_id = 153;
  std::unique_ptr<Multiplex> multiplex;
  bool flag_birth_date = false;
  bool flag_licence_date = false;
  bool flag_expiry_date = false;
  bool flag_call_change = false;
  bool flag_country = false;          ///< the service knows the country of a callsign
  bool flag_grid = false;             ///< the service knows the grid square of a zipcode
  std::string edition;                ///< whole response of SAMAPI function 3
  /// Answers asked by the first preamble and kept for the rest of the run, also when
  /// the database is replaced during it (the replies then name the edition the run
  /// began with); a zipcode search checks the database's generation itself.
  bool sam_run_answers_known = false;
  std::string sam_edition_answer;     ///< response of function 3, as answered
  unsigned char sam_feature_byte = ' ';  ///< byte 4 after functions 2 and 22
  bool new_call_indicator = false;
  bool message_taken_in = false;      ///< at least one message head has been read
  bool message_open = false;          ///< a message is taken in, its log entry not yet written

  std::unique_ptr<LineReader> incoming;  ///< open during the message loop
  std::unique_ptr<FileLock> incoming_lock;  ///< held from the test open to the end
  std::unique_ptr<Journal> journal;         ///< open during the message loop
  /// While set, a message's reply is held here and reaches the reply file whole, in
  /// one write, when the message is answered: a run killed half-way through a reply
  /// leaves nothing of it for the BBS to forward.
  bool hold_replies = false;
  std::string held_reply;
  Message msg;

  DosFs& fs() { return *env.fs; }
  Console& console() { return *env.console; }
  /// The title: the first 16 characters of the banner line.
  std::string Title() const { return banner_line.substr(0, 16); }
};

/// The banner line under every reply: "Calldesk", version, 16 characters in all,
/// then the program's origin.
extern const char kBannerLine[];

}  // namespace calldesk

#endif  // CALLDESK_COMMON_RUN_H_
