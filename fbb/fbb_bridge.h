// The bridge between LinFBB and Calldesk. FBB calls a server program with one file
// holding a message to the server address; the bridge turns that file into Calldesk's
// incoming exchange file, lets one Calldesk run answer it in the bridge's own working
// directory, and hands the replies to FBB through FBB's import file.
//
// Nothing is lost on the way: the message is first spooled into the working
// directory (so FBB's file can be deleted at once), and the replies leave CALLQS.OUT
// only after they have been written whole into the import file. Runs of the bridge
// on one working directory take turns through an flock on a lock file there.
#ifndef CALLDESK_FBB_FBB_BRIDGE_H_
#define CALLDESK_FBB_FBB_BRIDGE_H_

#include <functional>
#include <string>
#include <string_view>

namespace calldesk::fbb {

/// Where the bridge works and delivers.
struct BridgeConfig {
  std::string work_dir = "/var/lib/calldesk";  ///< CALLDESK.CFG, CALLQS.IN/.OUT, logs
  std::string import_file;  ///< FBB's import file (`import =` of fbb.conf)
  std::string samapi;       ///< multiplex id for SAMAPI when the environment has none
  int lock_wait_seconds = 60;  ///< how long to wait for another run or for mail.lck
};

/// Reads "key = value" lines (work_dir, import, samapi, lock_wait; "#" starts a
/// comment) into `config`. Returns false with `error` naming the line on an
/// unknown key or a bad number.
bool ParseBridgeConfig(std::string_view text, BridgeConfig& config, std::string& error);

/// The value of `import =` in an fbb.conf text, or empty when there is none.
std::string FbbImportPath(std::string_view fbb_conf);

/// Turns FBB's server file into incoming exchange text: every line ends in CR LF,
/// and a header line whose sender callsign ends the line gets a blank and
/// `bid_prefix` + message number after it, so that it reads as a header again.
std::string ToIncomingExchange(std::string_view fbb_file, std::string_view bid_prefix);

/// One Calldesk run in the current directory (CALLQS.IN -> CALLQS.OUT).
using CalldeskRunner = std::function<void(const std::string& samapi)>;

/// One call of the bridge by FBB on `fbb_file` (empty: only answer and deliver
/// what waits from earlier calls). Messages and failures go to
/// `err`; the caller exits with status 0 in every case. Returns true when every
/// step succeeded (FBB's file consumed and all replies delivered).
bool RunBridge(const std::string& fbb_file, const BridgeConfig& config,
               const CalldeskRunner& run_calldesk, std::string& err);

/// Appends the replies in `reply_file` to `import_file` while holding FBB's
/// mail.lck beside it, then deletes `reply_file`. The import file is cut back to its
/// old length when the write fails, and `reply_file` stays for the next run.
/// Returns false with `error` set on failure; a missing or empty `reply_file` is
/// success.
bool DeliverReplies(const std::string& reply_file, const std::string& import_file,
                    int lock_wait_seconds, std::string& error);

}  // namespace calldesk::fbb

#endif  // CALLDESK_FBB_FBB_BRIDGE_H_
