// A set of files replaced together: each is written under a temporary name in its
// final directory and renamed into place only by Commit(), so a failed or killed
// run leaves every previous file as it was. On SIGINT, SIGTERM or SIGHUP the
// temporary files of live sets are removed. One set per process at a time.
#ifndef CALLDESK_SAMAPI_IMPORT_FILE_SET_H_
#define CALLDESK_SAMAPI_IMPORT_FILE_SET_H_

#include <string>
#include <string_view>
#include <vector>

namespace samapi::import {

class FileSet {
 public:
  FileSet();
  ~FileSet();  ///< removes the temporary files unless committed
  FileSet(const FileSet&) = delete;
  FileSet& operator=(const FileSet&) = delete;

  /// Registers `final_path` and returns the temporary path to write it under.
  std::string Add(const std::string& final_path);
  /// Writes `content` to the temporary file of `final_path` (registering it).
  bool WriteFile(const std::string& final_path, std::string_view content, std::string* err);
  /// Flushes every temporary file to disk, then renames each into place in one quick
  /// run, the first registered last (register the database first, so that it
  /// appears only once its index files are in place).
  bool Commit(std::string* err);

 private:
  struct Entry {
    std::string final_path;
    std::string temp_path;
  };
  std::vector<Entry> entries_;
  bool committed_ = false;
};

/// Removes temporary files of `final_path` ("final_path.tmp.PID") that a process
/// no longer running left behind (a killed import). Returns how many were removed.
int RemoveStaleTemps(const std::string& final_path);

/// Copies `from` to `to` (creating or truncating it). False with `err` on failure.
bool CopyFile(const std::string& from, const std::string& to, std::string* err);

}  // namespace samapi::import

#endif  // CALLDESK_SAMAPI_IMPORT_FILE_SET_H_
