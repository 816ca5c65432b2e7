/*
 * Checks whom the service admits and what a refused account is told. The rule and the notice get
 * hand-made credentials, so those tests need no second account, while the other two ask the
 * running system through a socket pair and its group names. Credentials are written in the order
 * pid, uid, gid, supplementary groups.
 */
#include "samapi/service/peer_access.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace samapi {
namespace {

TEST(PeerAllowedTest, OwnUserRootAndTheAllowedGroup) {
  constexpr uid_t kService = 1000;
  constexpr gid_t kBbs = 500;
  struct Case {
    const char* name;
    std::optional<gid_t> allow;
    PeerCredentials peer;
    bool allowed;
  };
  const Case cases[] = {
      {"the service's user", {}, {1, kService, 1000, {}}, true},
      {"root", {}, {1, 0, 0, {}}, true},
      {"another user", {}, {1, 1001, 1001, {}}, false},
      {"another user whose group would be allowed", {}, {1, 1001, kBbs, {}}, false},
      {"primary group allowed", kBbs, {1, 1001, kBbs, {}}, true},
      {"supplementary group allowed", kBbs, {1, 1001, 1001, {20, kBbs}}, true},
      {"other groups only", kBbs, {1, 1001, 1001, {20, 501}}, false},
      {"root with a group rule", kBbs, {1, 0, 0, {}}, true},
  };
  for (const Case& c : cases) {
    // An empty `allow` means no group rule at all: uid 1001 with group 500 is refused under it,
    // but admitted once `allow` is 500.
    AccessRule rule{kService, c.allow};
    EXPECT_EQ(PeerAllowed(rule, c.peer), c.allowed) << c.name;
  }
}

// Ids no user database holds, so that the texts carry numbers only.
TEST(RefusalNoticeTest, NamesTheRefusedAccountAndWhomTheServiceAdmits) {
  constexpr uid_t kService = 3999999901;
  constexpr uid_t kPeer = 3999999902;
  constexpr gid_t kGroup = 3999999903;
  const PeerCredentials peer{1, kPeer, kPeer, {}};
  EXPECT_EQ(RefusalNotice({kService, std::nullopt}, peer),
            "refused this account, uid 3999999902: it admits uid 3999999901, root (no "
            "--allow-group)");
  EXPECT_EQ(RefusalNotice({kService, kGroup}, peer),
            "refused this account, uid 3999999902: it admits uid 3999999901, root and members "
            "of group gid 3999999903");
}

TEST(PeerCredentialsTest, ReadsTheOtherEndOfASocket) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  PeerCredentials peer;
  std::string error;
  // One process made both ends, so the peer that is read must be the test itself.
  ASSERT_TRUE(ReadPeerCredentials(fds[0], &peer, &error)) << error;
  EXPECT_EQ(peer.pid, getpid());
  EXPECT_EQ(peer.uid, geteuid());
  EXPECT_EQ(peer.gid, getegid());
  close(fds[0]);
  close(fds[1]);
  // The descriptor is closed by now, so the read has to fail rather than report the earlier peer.
  EXPECT_FALSE(ReadPeerCredentials(fds[0], &peer, &error));
}

TEST(ResolveGroupTest, NamesAndNumbers) {
  // Starts at 1 so that the 0 expected for root can only come from the call.
  gid_t gid = 1;
  std::string error;
  EXPECT_TRUE(ResolveGroup("root", &gid, &error));
  EXPECT_EQ(gid, 0u);
  EXPECT_TRUE(ResolveGroup("4242", &gid, &error));
  EXPECT_EQ(gid, 4242u);
  EXPECT_FALSE(ResolveGroup("no-such-group-x", &gid, &error));
  // Leading digits are not enough: this must not pass as group 12.
  EXPECT_FALSE(ResolveGroup("12ab", &gid, &error));
  EXPECT_NE(error.find("12ab"), std::string::npos);
}

}  // namespace
}  // namespace samapi
