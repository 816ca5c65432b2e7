/*
 * Decides whether the process at the other end of a connected socket may use the service.
 * ReadPeerCredentials has to run first, as it fills in the user and groups that PeerAllowed then
 * weighs against the rule. For a peer that fails, RefusalNotice words the answer from the same two
 * structures. ResolveGroup turns the text of a group into the number that such a rule holds.
 */
#include "samapi/service/peer_access.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace samapi {
namespace {

// The peer user's groups from the group database, for kernels without SO_PEERGROUPS.
std::vector<gid_t> GroupsOfUser(uid_t uid, gid_t gid) {
  // Holds the strings that `pw` points to, so it must live until the last use of pw.pw_name.
  std::vector<char> buf(16384);
  passwd pw;
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  int n = 64;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  // `n` goes in as the room available and comes back as the number of groups, so a list that is
  // too short is sized from it and fetched once more. A second failure gives no groups, which
  // leaves the peer only its primary one.
  if (getgrouplist(pw.pw_name, gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<size_t>(n));
    if (getgrouplist(pw.pw_name, gid, groups.data(), &n) < 0) return {};
  }
  groups.resize(static_cast<size_t>(n));
  return groups;
}

}  // namespace

bool PeerAllowed(const AccessRule& rule, const PeerCredentials& peer) {
  // These two pass whatever the group setting; without an allowed group nobody else does.
  if (peer.uid == 0 || peer.uid == rule.service_uid) return true;
  if (!rule.allow_gid) return false;
  return peer.gid == *rule.allow_gid ||
         std::find(peer.groups.begin(), peer.groups.end(), *rule.allow_gid) != peer.groups.end();
}

std::string UserText(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw;
  passwd* found = nullptr;
  std::string text = "uid " + std::to_string(uid);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    text += std::string(" (") + pw.pw_name + ")";
  return text;
}

std::string RefusalNotice(const AccessRule& rule, const PeerCredentials& peer) {
  // Root is named once: a service run by root says just "root", another user's adds it after its
  // own.
  std::string text = "refused this account, " + UserText(peer.uid) + ": it admits " +
                     (rule.service_uid == 0 ? "root" : UserText(rule.service_uid) + ", root");
  if (!rule.allow_gid) return text + " (no --allow-group)";
  std::vector<char> buf(65536);
  struct group gr;
  struct group* found = nullptr;
  std::string group = "gid " + std::to_string(*rule.allow_gid);
  if (getgrgid_r(*rule.allow_gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    group = std::string(gr.gr_name) + " (" + group + ")";
  return text + " and members of group " + group;
}

bool ReadPeerCredentials(int fd, PeerCredentials* peer, std::string* error) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    *error = std::string("SO_PEERCRED: ") + std::strerror(errno);
    return false;
  }
  peer->pid = cred.pid;
  peer->uid = cred.uid;
  peer->gid = cred.gid;
  peer->groups.assign(32, 0);
  socklen_t glen = static_cast<socklen_t>(peer->groups.size() * sizeof(gid_t));
  int rc = getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, peer->groups.data(), &glen);
  if (rc != 0 && errno == ERANGE) {
    // ERANGE leaves the size needed in `glen`: 40 groups of 4 bytes make 160, hence 40 slots.
    peer->groups.assign(glen / sizeof(gid_t), 0);
    rc = getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, peer->groups.data(), &glen);
  }
  if (rc == 0) {
    // Cuts off the unused slots, whose zeros would otherwise count as membership of group 0.
    peer->groups.resize(glen / sizeof(gid_t));
  } else {
    peer->groups = GroupsOfUser(cred.uid, cred.gid);
  }
  return true;
}

bool ResolveGroup(const std::string& group, gid_t* gid, std::string* error) {
  std::vector<char> buf(65536);
  struct group gr;
  struct group* found = nullptr;
  // The name is tried first, so a group actually called "120" wins over gid 120.
  if (getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &found) == 0 && found) {
    *gid = gr.gr_gid;
    return true;
  }
  unsigned long v = 0;
  auto [end, ec] = std::from_chars(group.data(), group.data() + group.size(), v);
  // The whole text has to be digits: "120x" stops early and is refused. The number need not belong
  // to a known group.
  if (!group.empty() && ec == std::errc() && end == group.data() + group.size()) {
    *gid = static_cast<gid_t>(v);
    return true;
  }
  *error = "unknown group \"" + group + "\"";
  return false;
}

}  // namespace samapi
