#include "platform/dir_control.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace calldesk {
namespace {

std::string Octal(mode_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// The directory itself when it exists, else its nearest existing parent, resolved.
bool Resolve(const std::string& dir, std::string* real, std::string* why) {
  std::string path = dir.empty() ? "." : dir;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) != nullptr) {
      *real = buf;
      return true;
    }
    if (errno != ENOENT) {
      *why = "cannot look at " + dir + ": " + std::strerror(errno);
      return false;
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
      path = ".";
    } else {
      path = slash == 0 ? "/" : path.substr(0, slash);
    }
  }
}

}  // namespace

std::string AccountText(uid_t uid) {
  std::string text = "uid " + std::to_string(uid);
  char buf[4096];
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
    text += std::string(" (") + found->pw_name + ")";
  }
  return text;
}

namespace {

// The prefixes "/", "/a", "/a/b" of the absolute path `path`.
std::vector<std::string> Chain(const std::string& path) {
  std::vector<std::string> chain = {"/"};
  for (size_t at = 1; at <= path.size(); ++at) {
    if ((at == path.size() || path[at] == '/') && path[at - 1] != '/') {
      chain.push_back(path.substr(0, at));
    }
  }
  return chain;
}

// `dir` made absolute, without resolving links: a link on the way is looked at as
// the entry it is, since whoever can change it decides where the path leads.
std::string Absolute(const std::string& dir) {
  if (!dir.empty() && dir[0] == '/') return dir;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return dir;
  return std::string(cwd) + "/" + dir;
}

// Checks the existing entries of `chain` (up to the first missing one) into `c`.
bool CheckChain(const std::vector<std::string>& chain, DirControl& c, std::string& owner_of) {
  size_t end = chain.size();
  std::vector<struct stat> st(chain.size());
  for (size_t i = 0; i < chain.size(); ++i) {
    if (::lstat(chain[i].c_str(), &st[i]) != 0) {
      if (errno == ENOENT && i > 0) {
        end = i;
        break;
      }
      c.why = "cannot look at " + chain[i] + ": " + std::strerror(errno);
      return false;
    }
  }
  for (size_t i = 0; i < end; ++i) {
    const bool last = i + 1 == end;
    const mode_t mode = st[i].st_mode;
    const bool shared = !S_ISLNK(mode) && (mode & (S_IWGRP | S_IWOTH)) != 0;
    if (shared && (last || (mode & S_ISVTX) == 0)) {
      c.why = chain[i] + " can be written by " +
              ((mode & S_IWOTH) != 0 ? std::string("every account")
                                     : "its group (gid " + std::to_string(st[i].st_gid) + ")") +
              " (mode " + Octal(mode) + ")";
      return false;
    }
    const uid_t uid = st[i].st_uid;
    if (uid == 0) continue;
    if (c.owner != 0 && c.owner != uid) {
      c.why = owner_of + " belongs to " + AccountText(c.owner) + " but " + chain[i] + " to " +
              AccountText(uid);
      return false;
    }
    c.owner = uid;
    owner_of = chain[i];
  }
  return true;
}

}  // namespace

DirControl ControlOf(const std::vector<std::string>& dirs) {
  DirControl c;
  std::string owner_of;  // the entry that made `c.owner` the owner
  for (const std::string& dir : dirs) {
    std::string real;
    if (!Resolve(dir, &real, &c.why)) return c;
    // Every directory from / down to it, as named and as it resolves: whoever can
    // replace one of them decides what the names below it mean.
    if (!CheckChain(Chain(Absolute(dir.empty() ? "." : dir)), c, owner_of) ||
        !CheckChain(Chain(real), c, owner_of)) {
      return c;
    }
  }
  c.ok = true;
  c.owned = owner_of;
  return c;
}

}  // namespace calldesk
