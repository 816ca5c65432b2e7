// as_account UID GID[,GID...] -- PROGRAM [ARG...]: runs PROGRAM (a full path) as the
// user id UID with exactly the group ids given, the first of them its primary group,
// keeping the environment. For tests that play several accounts as root without
// accounts of the machine: the ids need no entry in /etc/passwd or /etc/group.
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool ParseId(const std::string& text, unsigned* id) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
  if (errno != 0 || v >= 0xFFFFFFFFul) return false;
  *id = static_cast<unsigned>(v);
  return true;
}

int Usage() {
  std::fprintf(stderr, "usage: as_account UID GID[,GID...] -- PROGRAM [ARG...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    Usage();
    return 0;
  }
  if (argc < 5 || std::strcmp(argv[3], "--") != 0) return Usage();
  unsigned uid = 0;
  if (!ParseId(argv[1], &uid)) return Usage();
  std::vector<gid_t> gids;
  std::string list = argv[2];
  for (size_t start = 0; start <= list.size();) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    unsigned gid = 0;
    if (!ParseId(list.substr(start, comma - start), &gid)) return Usage();
    gids.push_back(gid);
    start = comma + 1;
  }
  if (setgroups(gids.size(), gids.data()) != 0 || setresgid(gids[0], gids[0], gids[0]) != 0 ||
      setresuid(uid, uid, uid) != 0) {
    std::fprintf(stderr, "as_account: cannot become uid %u: %s\n", uid, std::strerror(errno));
    return 126;
  }
  execv(argv[4], argv + 4);
  std::fprintf(stderr, "as_account: cannot run %s: %s\n", argv[4], std::strerror(errno));
  return 127;
}
