// The bridge's settings: calldesk-fbb.conf, and FBB's import file from fbb.conf.
#ifndef CALLDESK_FBB_BRIDGE_CONFIG_H_
#define CALLDESK_FBB_BRIDGE_CONFIG_H_

#include <string>
#include <string_view>

namespace calldesk::fbb {

/// Where the bridge works and delivers.
struct BridgeConfig {
  std::string work_dir = "/var/lib/calldesk";  ///< CALLDESK.CFG, CALLQS.IN/.OUT, logs
  std::string import_file;                     ///< FBB's import file (`import =` of fbb.conf)
  std::string samapi;  ///< multiplex id for SAMAPI when the environment has none
  /// The licence database that the runs read themselves (relative to work_dir);
  /// empty: they ask samapid.
  std::string database;
  std::string user = "calldesk";  ///< the account that works in work_dir for root
  int lock_wait_seconds = 60;     ///< how long to wait for another run or for mail.lck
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

/// The settings file to read: `given` (from --config) when there is one, else
/// `system_path` when anything stands at that name (a file that is then refused is
/// not passed over), else none. Never a file of the current directory: FBB starts
/// its server where FBB's users may write.
std::string SettingsFile(const std::string& given, const std::string& system_path);

/// The value of `import =` in an fbb.conf text, or empty when there is none.
std::string FbbImportPath(std::string_view fbb_conf);

}  // namespace calldesk::fbb

#endif  // CALLDESK_FBB_BRIDGE_CONFIG_H_
