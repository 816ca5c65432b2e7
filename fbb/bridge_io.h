// Small file and text helpers that the bridge's parts share: whole reads and writes
// on descriptors, names in a directory, the hash that tells one file's content from
// another's.
#ifndef CALLDESK_FBB_BRIDGE_IO_H_
#define CALLDESK_FBB_BRIDGE_IO_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace calldesk::fbb {

/// The names the bridge and Calldesk use in the working directory.
inline constexpr char kIncoming[] = "CALLQS.IN";
inline constexpr char kReplies[] = "CALLQS.OUT";

/// Files that are made 0640: the lock file, spooled messages, FBB's lock file.
inline constexpr mode_t kFileMode = 0640;
/// Calldesk writes replies of a few kilobytes; anything near this is not its file.
inline constexpr size_t kMaxReplyBytes = size_t{256} << 20;

/// Removes blanks, tabs and line ends at both ends.
std::string Strip(std::string_view s);
/// `what` + ": " + the text of errno.
std::string Errno(const std::string& what);
std::string Join(const std::string& dir, const std::string& name);
std::string DirName(const std::string& path);
/// Permission bits as four octal digits.
std::string Octal(mode_t mode);

/// Reads `fd` to its end into `out`; false (errno set) on an error or when more than
/// `limit` bytes come.
bool ReadFd(int fd, std::string& out, size_t limit);
bool ReadWhole(const std::string& path, std::string& out, std::string& error);
bool WriteAll(int fd, std::string_view bytes);

/// 64-bit FNV-1a: tells the content a record names from a later file on a reused inode.
uint64_t Hash(std::string_view bytes);

/// True when anything at all has `name` in the directory (links not followed).
bool ExistsIn(int dir_fd, const char* name);

/// Lines split at LF, each without its CR.
std::vector<std::string> SplitLines(std::string_view file);

}  // namespace calldesk::fbb

#endif  // CALLDESK_FBB_BRIDGE_IO_H_
