// A set of files replaced together: each is written under a temporary name in its
// final directory and renamed into place only by Commit(), so a failed or killed
// run leaves every previous file as it was. On SIGINT, SIGTERM or SIGHUP the
// temporary files of live sets are removed. One set per process at a time.
//
// samdb often runs as root on directories that the service's user owns, so no file
// is ever opened by a name that someone else could have prepared: each temporary
// file is a new file (O_EXCL, never an existing file or link) with a random name,
// written through its own descriptor, and the rename replaces a link at the final
// name instead of following it.
#ifndef CALLDESK_SAMAPI_IMPORT_FILE_SET_H_
#define CALLDESK_SAMAPI_IMPORT_FILE_SET_H_

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace samapi::import {

/// The mode of the files a FileSet puts in place: the database and the zip index
/// files are public data that the service's user reads.
inline constexpr mode_t kPublicFileMode = 0644;

class FileSet {
 public:
  FileSet();
  ~FileSet();  ///< removes the temporary files unless committed
  FileSet(const FileSet&) = delete;
  FileSet& operator=(const FileSet&) = delete;

  /// Creates the temporary file of `final_path`: "NAME.tmp.PID.XXXXXX" in the
  /// directory of `final_path` (symbolic links in the directory's path resolved),
  /// mode 0600 until Commit(). Fills `temp_path` (the same path on a second call for
  /// the same `final_path`). False with `err` on failure.
  bool Add(const std::string& final_path, std::string* temp_path, std::string* err);
  /// Writes `content` to the temporary file of `final_path` (adding it).
  bool WriteFile(const std::string& final_path, std::string_view content, std::string* err);
  /// Copies the file `source` to the temporary file of `final_path` (adding it). Only a
  /// plain file is copied: a link or a FIFO at `source` is refused.
  bool CopyFrom(const std::string& final_path, const std::string& source, std::string* err);
  /// The same from the open descriptor `source_fd` (a plain file; `source` names it in
  /// errors), read from where it stands.
  bool CopyFromFd(const std::string& final_path, int source_fd, const std::string& source,
                  std::string* err);
  /// Flushes every temporary file to disk, checks that each name still holds the
  /// file this set created, gives it kPublicFileMode, then renames each into place in
  /// one quick run, the first added last (add the database first, so that it appears
  /// only once its index files are in place).
  bool Commit(std::string* err);

 private:
  struct Entry {
    std::string final_path;
    std::string temp_path;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  Entry* Find(const std::string& final_path);
  Entry* AddEntry(const std::string& final_path, std::string* err);
  std::vector<Entry> entries_;
  bool committed_ = false;
};

/// Removes temporary files of `final_path` ("NAME.tmp.PID.XXXXXX", or
/// "NAME.tmp.PID" of older versions) that a process no longer running left behind
/// (a killed import). Returns how many were removed.
int RemoveStaleTemps(const std::string& final_path);

}  // namespace samapi::import

#endif  // CALLDESK_SAMAPI_IMPORT_FILE_SET_H_
