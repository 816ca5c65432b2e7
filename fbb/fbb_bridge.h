// The bridge between LinFBB and Calldesk. FBB calls a server program with one file
// holding a message to the server address; the bridge turns that file into Calldesk's
// incoming exchange file, lets a Calldesk run answer it in the bridge's working
// directory, and hands the replies to FBB through FBB's import file.
//
// Two accounts take part. The caller (FBB's user, often root) reads FBB's file,
// deletes it and writes FBB's import file; everything in the working directory is
// done by a child process under the account that owns that directory (`user`,
// default calldesk), so that the directory's owner can never make the caller's
// privileges act through a planted link. The caller touches the working directory
// only through a descriptor of it, without following links: it reads and removes
// CALLQS.OUT, and keeps its own delivery journal there.
//
// Nothing is lost or doubled on the way: the message is first spooled into the
// working directory (so FBB's file can be deleted at once) and moves into CALLQS.IN
// by a rename; the replies leave CALLQS.OUT only after they have been written whole
// into the import file, under FBB's mail.lck and behind a journal that lets the next
// call finish a delivery killed at any instant exactly once. Calls on one working
// directory take turns through an flock on a lock file there.
#ifndef CALLDESK_FBB_FBB_BRIDGE_H_
#define CALLDESK_FBB_FBB_BRIDGE_H_

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace calldesk::fbb {

/// Where the bridge works and delivers.
struct BridgeConfig {
  std::string work_dir = "/var/lib/calldesk";  ///< CALLDESK.CFG, CALLQS.IN/.OUT, logs
  std::string import_file;  ///< FBB's import file (`import =` of fbb.conf)
  std::string samapi;       ///< multiplex id for SAMAPI when the environment has none
  /// The licence database that the runs read themselves (relative to work_dir);
  /// empty: they ask samapid.
  std::string database;
  std::string user = "calldesk";  ///< the account that works in work_dir for root
  int lock_wait_seconds = 60;  ///< how long to wait for another run or for mail.lck
};

/// Reads "key = value" lines (work_dir, import, samapi, database, user, lock_wait;
/// "#" starts a comment) into `config`. Returns false with `error` naming the line on an
/// unknown key or a bad number.
bool ParseBridgeConfig(std::string_view text, BridgeConfig& config, std::string& error);

/// Reads the settings file `path` into `config`, but only a file that nobody but
/// root or this process's user can have written: a regular file (not a link) owned
/// by one of them and not writable by group or others, in a directory of which the
/// same holds. Returns false with `error` when the file is refused or cannot be
/// read, and when a line is wrong (the lines above it apply).
bool LoadBridgeConfig(const std::string& path, BridgeConfig& config, std::string& error);

/// The value of `import =` in an fbb.conf text, or empty when there is none.
std::string FbbImportPath(std::string_view fbb_conf);

/// Turns FBB's server file into incoming exchange text holding exactly that one
/// message: every line ends in CR LF; a header line whose sender callsign ends the
/// line gets a blank and `bid` after it, so that it reads as a header; the message
/// ends with one "/EX" line. A text line that Calldesk would read as an end line
/// gets a leading no-break space (0xA0), which no end-line test skips and which
/// leaves the words of the line as they were; text after the point where
/// Calldesk's callsign list stops reading (its 24 lines) is dropped, because
/// Calldesk would look for a next message's header there. Nothing, with `error`
/// set, when the file holds no header line naming a sender.
std::optional<std::string> ToIncomingExchange(std::string_view fbb_file, std::string_view bid,
                                              std::string* error = nullptr);

/// One Calldesk run in the current directory (CALLQS.IN -> CALLQS.OUT); returns
/// Calldesk's exit status (0; 69 when the database service stopped answering).
using CalldeskRunner = std::function<int(const std::string& samapi)>;

/// The points between the steps of a delivery.
enum class DeliveryStep {
  kLockTaken,       ///< mail.lck is ours
  kJournalWritten,  ///< the journal names the import file's length before the append
  kAppended,        ///< the replies stand whole in the import file
  kRepliesRemoved,  ///< CALLQS.OUT is gone
  kJournalRemoved,  ///< the journal is gone; mail.lck is released next
};

/// Test seams.
struct BridgeHooks {
  /// Called in the delivering process after each step.
  std::function<void(DeliveryStep)> after_step;
};

/// One call of the bridge by FBB on `fbb_file` (empty: only answer and deliver
/// what waits from earlier calls). Messages and failures go to `err`; the caller
/// exits with status 0 in every case. Returns true when every step succeeded (FBB's
/// file consumed, every message answered and all replies delivered).
bool RunBridge(const std::string& fbb_file, const BridgeConfig& config,
               const CalldeskRunner& run_calldesk, std::string& err,
               const BridgeHooks& hooks = {});

/// Where replies are delivered from: an open working directory and the account
/// whose CALLQS.OUT may be delivered (the account that works there).
struct ReplySource {
  int dir_fd = -1;
  std::string dir_name;  ///< for messages
  uid_t owner = 0;
};

/// Appends the replies in CALLQS.OUT of `source` to `import_file` while holding
/// FBB's mail.lck beside it, then deletes CALLQS.OUT; finishes first a delivery
/// that a killed call left in its journal. A CALLQS.OUT that is a link, not a
/// regular file, has other names or belongs to another account is not delivered.
/// The import file is cut back to its old length when the write fails, and
/// CALLQS.OUT stays for the next run. Returns false with `error` set on failure; a
/// missing or empty CALLQS.OUT is success.
bool DeliverReplies(const ReplySource& source, const std::string& import_file,
                    int lock_wait_seconds, std::string& error, const BridgeHooks& hooks = {});

}  // namespace calldesk::fbb

#endif  // CALLDESK_FBB_FBB_BRIDGE_H_
