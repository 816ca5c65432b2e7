#include "platform/peer_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/multiplex.h"
#include "tests/e2e_support.h"
#include "tests/squatter.h"

namespace calldesk {
namespace {

using ::testing::HasSubstr;

constexpr uid_t kOtherUser = 65534;

// Sets SAMAPI_USER for one scope (unset for nullopt), then puts it back.
class ScopedServiceUser {
 public:
  explicit ScopedServiceUser(std::optional<std::string> value) {
    if (const char* old = std::getenv("SAMAPI_USER")) old_ = old;
    if (value)
      setenv("SAMAPI_USER", value->c_str(), 1);
    else
      unsetenv("SAMAPI_USER");
  }
  ~ScopedServiceUser() {
    if (old_)
      setenv("SAMAPI_USER", old_->c_str(), 1);
    else
      unsetenv("SAMAPI_USER");
  }

 private:
  std::optional<std::string> old_;
};

TEST(TrustedServiceUidTest, RootOwnUidAndTheServiceAccount) {
  struct Case {
    uid_t peer, own;
    std::optional<uid_t> service;
    bool trusted;
  } cases[] = {
      {0, 1000, std::nullopt, true},         // root
      {1000, 1000, std::nullopt, true},      // the client's own user
      {999, 1000, 999, true},                // the service's account
      {65534, 0, std::nullopt, false},       // anyone else
      {65534, 0, 999, false},
      {65534, 1000, 999, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TrustedServiceUid(c.peer, c.own, c.service), c.trusted)
        << c.peer << " " << c.own << " " << c.service.value_or(-1);
}

TEST(ConfiguredServiceUidTest, NamedBySamapiUserElseCalldesk) {
  ASSERT_EQ(UidOfUser("root"), std::optional<uid_t>(0));
  EXPECT_EQ(UidOfUser("no-such-account-here"), std::nullopt);
  EXPECT_EQ(UidOfUser(""), std::nullopt);
  struct Case {
    std::optional<std::string> env;
    std::optional<uid_t> uid;
  } cases[] = {
      {"root", 0},
      {"no-such-account-here", std::nullopt},  // adds nobody
      {std::nullopt, UidOfUser(kDefaultServiceUser)},
      {"", UidOfUser(kDefaultServiceUser)},  // empty counts as unset
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    ScopedServiceUser env(c.env);
    EXPECT_EQ(ConfiguredServiceUid(), c.uid);
  }
}

TEST(CheckServicePeerTest, OwnProcessIsTrusted) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::string why = "unchanged";
  EXPECT_TRUE(CheckServicePeer(fds[0], &why));
  EXPECT_EQ(why, "unchanged");
  close(fds[0]);
  close(fds[1]);
  EXPECT_FALSE(CheckServicePeer(-1, &why));  // no connection: nothing to believe
  EXPECT_THAT(why, HasSubstr("SO_PEERCRED"));
}

// A process of another user that holds the service's name gets no call: the client
// reports the service unreachable and says whom it refused. Named as the service's
// account, the same process is believed and gets the call.
TEST(SocketMultiplexPeerTest, ServiceOfAnUntrustedUserGetsNoCall) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    std::optional<std::string> service_user;
    bool reached;
  } cases[] = {{std::nullopt, false}, {"root", false}, {"nobody", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service_user.value_or("(unset)"));
    ScopedServiceUser env(c.service_user);
    const int id = testing::UniqueSamapiId();
    testing::Squatter squatter(id, kOtherUser);
    ASSERT_TRUE(squatter.listening());
    auto m = NewSocketMultiplex(id, 2000);
    Registers regs;
    regs.ax = 0x0101;
    std::string buffer = "     ";
    EXPECT_EQ(m->Call(regs, "\x03", buffer), Delivery::kUnreachable);
    EXPECT_EQ(regs.ax, 0x0101);
    EXPECT_EQ(buffer, "     ");
    if (!c.reached) {
      EXPECT_THAT(m->LastFailure(), HasSubstr("untrusted service (uid 65534"));
      EXPECT_THAT(m->LastFailure(), HasSubstr("@samapi." + std::to_string(id)));
    }
    squatter.Stop();
    EXPECT_EQ(squatter.bytes() > 0, c.reached) << squatter.bytes() << " bytes";
  }
}

}  // namespace
}  // namespace calldesk
