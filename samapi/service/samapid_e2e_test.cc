// Round trips with the real `samapid` binary over its socket.
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/multiplex.h"
#include "platform/version.h"
#include "platform/wire_protocol.h"
#include "samapi/schema.h"
#include "samapi/service/request_blocks.h"
#include "samapi/service/served_db_builder.h"
#include "samapi/service/test_records.h"
#include "samapi/service/wire_client.h"
#include "tests/e2e_support.h"
#include "tests/fake_sam.h"
#include "tests/test_support.h"

namespace samapi {
namespace {

namespace wire = calldesk::wire;
using calldesk::Registers;
using calldesk::testing::Binary;
using calldesk::testing::FakeSam;
using calldesk::testing::RunProcess;
using calldesk::testing::SamapidProcess;
using calldesk::testing::ScopedTempDir;
using ::testing::HasSubstr;

// Puts the low byte of the id in the high byte of AX and function 1 in the low byte: id 201 (0xC9)
// gives 0xC901. Higher bits of the id are dropped, so ids that differ by 256 give the same AX.
uint16_t CallAx(int id) { return static_cast<uint16_t>(((id & 0xFF) << 8) | 1); }

// The callsign column is six wide and filled with blanks, so W1AW reads as "W1AW  " and a buffer
// the service left alone reads as six blanks. The buffer must reach kRecordOffset, or substr
// throws.
std::string CallOf(const std::string& buffer) { return buffer.substr(kRecordOffset, 6); }

// Gives each test a sample database in a directory of its own. Tests start the service themselves,
// and the helpers talk to whichever service was started last, because Start overwrites `id_`.
class SamapidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServedDbBuilder b;
    AddSample(b, /*all_zips=*/false);
    std::string error;
    ASSERT_TRUE(b.Write(db_path(), &error)) << error;
  }

  std::string db_path() const { return dir_.File("sam.db"); }

  // Starts a service on a fresh id and waits until it answers.
  std::unique_ptr<SamapidProcess> Start(std::vector<std::string> extra = {},
                                        const std::vector<std::string>& env = {}) {
    id_ = calldesk::testing::UniqueSamapiId();
    auto p = std::make_unique<SamapidProcess>(db_path(), id_, std::move(extra), env);
    // An EXPECT, since gtest's ASSERT macros return without a value and cannot stand in a function
    // that returns one. A service that never answers is therefore reported here, and the test
    // still goes on.
    EXPECT_TRUE(WaitForService(id_)) << p->Stderr();
    return p;
  }

  // One function call on a fresh connection: the buffer as answered.
  std::string Call(const std::string& request, size_t size) {
    WireClient client(id_);
    Registers regs;
    regs.ax = CallAx(id_);
    std::string buffer(size, ' ');
    EXPECT_TRUE(client.Call(regs, request, buffer));
    // A function call hands AX back as it was sent; a presence test is the one that changes it.
    EXPECT_EQ(regs.ax, CallAx(id_));
    return buffer;
  }

  ScopedTempDir dir_;
  int id_ = 0;
};

// Sends the same requests to the real service and to the in-process fake and wants equal buffers,
// byte for byte. Both are filled from the same sample helper, so a change to the sample reaches
// the two sides together.
TEST_F(SamapidTest, EveryFunctionAnswersAsTheFakeDoes) {
  auto service = Start();
  FakeSam fake;
  AddSample(fake, /*all_zips=*/true);
  fake.id = id_ & 0xFF;
  struct Case {
    const char* name;
    std::string request;
    size_t size;
    bool found;
  };
  const std::vector<Case> cases = {
      {"edition", Function1(3), 100, true},
      {"features", Function1(22), 2, true},
      {"US callsign", Function4("K1ABC"), 600, true},
      {"Canadian callsign", Function4("VE3ABC"), 600, true},
      {"missing callsign", Function4("K9NONE"), 600, false},
      {"record number", Function5(0, 3), 600, true},
      {"record number past the end", Function5(127, 99), 600, false},
      {"US name position", Function6(Country::kUs, NameKey("smith", "john", 'q')), 1000, true},
      {"Canadian name position", Function6(Country::kCanada, NameKey("t", "", ' ')), 1000, true},
      {"US name record", Function7(Country::kUs, 2), 1000, true},
      {"Canadian name record", Function7(Country::kCanada, 1), 1000, true},
      {"name record past the end", Function7(Country::kUs, 6), 1000, false},
      {"county", Function21("06111"), 100, true},
      {"county held, not named", Function21("01101"), 100, true},
      {"county of no record", Function21("99999"), 100, false},
      {"new call", Function23("WB2OLD"), 100, true},
      {"no new call", Function23("W1AW"), 100, false},
      {"old call", Function24("K1ABC"), 100, true},
      {"no old call", Function24("VE3ABC"), 100, false},
  };
  WireClient client(id_);  // one connection for every call, as a Calldesk run has
  for (const Case& c : cases) {
    Registers regs;
    regs.ax = CallAx(id_);
    std::string expected(c.size, ' ');
    fake.Handle(regs, c.request, expected);
    std::string buffer(c.size, ' ');
    // Set again because the fake was handed the same registers; the service must get the call as
    // the fake first saw it.
    regs.ax = CallAx(id_);
    ASSERT_TRUE(client.Call(regs, c.request, buffer)) << c.name;
    EXPECT_EQ(buffer, expected) << c.name;
    // Equal buffers alone would also pass if both sides had left the blanks untouched, so each
    // case states whether anything should have been written.
    EXPECT_EQ(buffer != std::string(c.size, ' '), c.found) << c.name;
  }
  EXPECT_EQ(CallOf(Call(Function4("VA7XYZ"), 600)), "VA7XYZ");
}

TEST_F(SamapidTest, PresenceTestAndAnotherId) {
  auto service = Start();
  WireClient client(id_);
  Registers regs;
  // Low byte 0 asks whether anyone serves this id. The service answers by setting that byte to 1,
  // so 0xC900 comes back as 0xC901, which is what CallAx builds.
  regs.ax = static_cast<uint16_t>((id_ & 0xFF) << 8);
  std::string none;
  ASSERT_TRUE(client.Call(regs, {}, none));
  EXPECT_EQ(regs.ax, CallAx(id_));

  // Calls for another id come back untouched, on the same connection.
  int other = (id_ & 0xFF) == 0x99 ? 0x98 : 0x99;
  // `other` is 0x99, or 0x98 when the service itself has 0x99, so it can never match the service's
  // id. The calls still succeed on the wire; only the unchanged AX and the blank buffer show that
  // nobody took them.
  Registers foreign;
  foreign.ax = static_cast<uint16_t>(other << 8);
  ASSERT_TRUE(client.Call(foreign, {}, none));
  EXPECT_EQ(foreign.ax, other << 8);
  foreign.ax = static_cast<uint16_t>((other << 8) | 1);
  std::string buffer(600, ' ');
  ASSERT_TRUE(client.Call(foreign, Function4("K1ABC"), buffer));
  EXPECT_EQ(buffer, std::string(600, ' '));

  // A second service on another id answers beside the first.
  int first_id = id_;
  // Start moves `id_` to the new service, so the Call below reaches the second one while the first
  // still runs.
  auto second = Start();
  EXPECT_NE(id_, first_id);
  EXPECT_EQ(CallOf(Call(Function4("W1AW"), 600)), "W1AW  ");
}

TEST_F(SamapidTest, MalformedFramesCloseOnlyTheirConnection) {
  auto service = Start();
  // Opened before the bad connections and used again after them, to show that a protocol error on
  // one connection leaves the others working.
  WireClient steady(id_);
  Registers regs;
  regs.ax = CallAx(id_);
  std::string buffer(600, ' ');
  ASSERT_TRUE(steady.Call(regs, Function4("K1ABC"), buffer));

  struct Case {
    const char* name;
    std::string bytes;
    const char* logged;
  };
  std::string too_long_request = wire::EncodeCall(regs, "x", "");
  // The length is stored low byte first: 01 10 00 00 is 0x1001, or 4097, one more than the limit.
  // The explicit count of 4 keeps the zero bytes, at which a plain C string would end.
  too_long_request.replace(14, 4, std::string("\x01\x10\0\0", 4));  // R = 4097
  std::string too_long_buffer = wire::EncodeCall(regs, Function1(3), "");
  // The largest value four bytes can hold: a size check that added anything to it in 32 bits would
  // wrap round to a small number and let it through.
  too_long_buffer.replace(19, 4, std::string("\xff\xff\xff\xff", 4));  // N = 2^32 - 1
  const std::vector<Case> cases = {
      {"bad magic", "GET / HTTP/1.0\r\n\r\n", "bad magic"},
      {"request over 4096", too_long_request, "above 4096"},
      {"buffer over 4096", too_long_buffer, "above 4096"},
  };
  for (const Case& c : cases) {
    WireClient bad(id_);
    ASSERT_TRUE(bad.Send(c.bytes)) << c.name;
    EXPECT_TRUE(bad.ClosedByPeer()) << c.name;
    // Read once, without waiting, so the service has to log the reason before it closes the
    // connection.
    EXPECT_THAT(service->Stderr(), HasSubstr(c.logged)) << c.name;
  }
  // A good frame and a bad one sent together: the good one is answered first.
  WireClient mixed(id_);
  // Both frames leave in one send, so the service may find the bad bytes already waiting behind
  // the good call. It must still deliver the finished answer before it closes.
  ASSERT_TRUE(
      mixed.Send(wire::EncodeCall(regs, Function4("W1AW"), std::string(600, ' ')) + "XXXX"));
  wire::AnswerFrame answer;
  ASSERT_TRUE(mixed.Receive(&answer));
  EXPECT_EQ(CallOf(answer.buffer), "W1AW  ");
  EXPECT_TRUE(mixed.ClosedByPeer());

  // Blanked first, so that the record from the earlier call cannot be taken for an answer.
  buffer.assign(600, ' ');
  ASSERT_TRUE(steady.Call(regs, Function4("N2XYZ"), buffer));
  EXPECT_EQ(CallOf(buffer), "N2XYZ ");
}

TEST_F(SamapidTest, ClientsThatVanishMidCallDoNotStopTheService) {
  auto service = Start();
  Registers regs;
  regs.ax = CallAx(id_);
  std::string frame = wire::EncodeCall(regs, Function4("K1ABC"), std::string(600, ' '));
  {
    WireClient half(id_);
    // The 600-byte buffer alone makes the frame longer than 300 bytes, so the connection drops at
    // the end of this scope with the call incomplete.
    ASSERT_TRUE(half.Send(frame.substr(0, 300)));
  }
  {
    // Many calls sent, no answer read, connection dropped.
    WireClient greedy(id_);
    std::string many;
    for (int i = 0; i < 2000; ++i) many += frame;
    // Each frame is over 600 bytes, so this holds some 300 calls whose answers nobody collects.
    // The service must survive writing to a client that has gone.
    ASSERT_TRUE(greedy.Send(many.substr(0, 200000)));
  }
  EXPECT_EQ(CallOf(Call(Function4("K1ABC"), 600)), "K1ABC ");
  // The service notices the hang-up in its own time, so the log is polled for about 2 seconds (100
  // waits of 20 ms) before the check decides.
  for (int i = 0; i < 100 && service->Stderr().find("middle of a frame") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_THAT(service->Stderr(), HasSubstr("closed in the middle of a frame (300 bytes"));
}

TEST_F(SamapidTest, SixteenConcurrentClients) {
  auto service = Start();
  const std::vector<std::string> calls = {"W1AW", "K1ABD", "K1ABC", "N2XYZ",
                                          "AA1AA", "VE3ABC", "VA7XYZ", "K9NONE"};
  std::atomic<int> wrong{0}, unanswered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 16; ++t) {
    clients.emplace_back([&, t] {
      WireClient client(id_);
      for (int i = 0; i < 300; ++i) {
        // Each thread starts at a different place in the list: thread 3 in round 6 asks for entry
        // 9 % 8 = 1, K1ABD. Neighbours thus ask for different records at the same moment, and an
        // answer sent to the wrong client shows up as a wrong callsign.
        const std::string& call = calls[static_cast<size_t>(t + i) % calls.size()];
        Registers regs;
        regs.ax = CallAx(id_);
        std::string buffer(600, ' ');
        if (!client.Call(regs, Function4(call), buffer)) {
          ++unanswered;
          // A thread gives up at its first failed call, so `unanswered` counts clients, at most
          // 16, and not calls.
          return;
        }
        // K9NONE is not in the sample, so its column must stay blank; the others are padded to
        // six, as in "W1AW  ".
        std::string expected = call == "K9NONE" ? "      " : (call + "      ").substr(0, 6);
        if (CallOf(buffer) != expected) ++wrong;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(unanswered, 0);
  EXPECT_EQ(wrong, 0);
}

// Runs `body` in a child process with the given credentials; its exit status.
int AsOtherUser(uid_t uid, gid_t gid, std::vector<gid_t> groups,
                const std::function<bool()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. Status 3 keeps a failed switch apart from a `body` that returned false, which gives
    // 1.
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
      _exit(3);
    // _exit skips the destructors and exit handlers the child inherited, which would otherwise act
    // on the parent's directory and service.
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The refused account learns why, and whom the service admits, instead of finding no
// service at all.
TEST_F(SamapidTest, ARefusedAccountIsToldWhomTheServiceAdmits) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto service = Start({"--allow-group", "65530"});
  // Runs in the forked child, where a failed EXPECT would not reach the parent, so the verdict
  // travels as a bool through the exit status.
  auto told = [this] {
    std::unique_ptr<calldesk::Multiplex> m = calldesk::NewSocketMultiplex(id_);
    Registers regs;
    regs.ax = static_cast<uint16_t>((id_ & 0xFF) << 8);
    std::string none;
    // Stays empty if the call got through, and then the searches below fail as they should. The
    // notice is matched in pieces, which leaves room for a group name before the gid.
    const std::string failure =
        m->Call(regs, {}, none) == calldesk::Delivery::kUnreachable ? m->LastFailure() : "";
    return failure.find("the service on @samapi." + std::to_string(id_) +
                        " refused this account, uid 65534") == 0 &&
           failure.find(": it admits root and members of group ") != std::string::npos &&
           failure.find("gid 65530") != std::string::npos;
  };
  EXPECT_EQ(AsOtherUser(65534, 65534, {}, told), 0);
  EXPECT_THAT(service->Stderr(), HasSubstr("uid 65534) refused"));
}

TEST_F(SamapidTest, AdmitsOnlyItsUserRootAndTheAllowedGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kUser = 65534;
  constexpr gid_t kAllowed = 65530;
  // True only when the connection opened, the call was answered and AX came back marked present.
  // It reads `id_` when it runs, so the one lambda serves both services below.
  auto presence = [this] {
    WireClient client(id_);
    Registers regs;
    regs.ax = static_cast<uint16_t>((id_ & 0xFF) << 8);
    std::string none;
    return client.connected() && client.Call(regs, {}, none) && regs.ax == CallAx(id_);
  };
  {
    auto service = Start();
    EXPECT_TRUE(presence());  // root
    // Exactly 1 is wanted: the child did switch user and was then refused. A failed switch would
    // give 3 and must not pass for a refusal.
    EXPECT_EQ(AsOtherUser(kUser, 65534, {}, presence), 1);
    EXPECT_THAT(service->Stderr(), HasSubstr("uid 65534) refused"));
  }
  {
    auto service = Start({"--allow-group", std::to_string(kAllowed)});
    EXPECT_EQ(AsOtherUser(kUser, kAllowed, {}, presence), 0) << "primary group";
    EXPECT_EQ(AsOtherUser(kUser, 65534, {kAllowed}, presence), 0) << "supplementary group";
    EXPECT_EQ(AsOtherUser(kUser, 65534, {65533}, presence), 1) << "other groups";
  }
}

TEST_F(SamapidTest, MovesToAReplacedDatabaseWithoutARestart) {
  auto service = Start();
  std::atomic<bool> done{false};
  std::atomic<int> misses{0}, calls{0};
  // A client that keeps asking for a record both files hold never goes unanswered.
  std::thread steady([&] {
    // Keeps one connection for the whole test, so the change of database happens underneath a
    // client that is already connected.
    WireClient client(id_);
    while (!done) {
      Registers regs;
      regs.ax = CallAx(id_);
      std::string buffer(600, ' ');
      if (!client.Call(regs, Function4("K1ABC"), buffer) || CallOf(buffer) != "K1ABC ") ++misses;
      ++calls;
    }
  });
  ServedDbBuilder next;
  AddSample(next, false);
  // A copy of a sample record under a callsign that only the new file has; finding it proves that
  // the answer comes from the replacement.
  SamFields added = Records()[1];
  added.callsign = "N2NEW";
  next.Add(added);
  next.edition = "Jan 2027 ";
  std::string error;
  // Written to the very path the running service was started with, while the steady client keeps
  // calling.
  ASSERT_TRUE(next.Write(db_path(), &error)) << error;
  bool moved = false;
  // Allows about 5 seconds (250 waits of 20 ms) for the service to notice the new file, and stops
  // at the first answer that comes from it.
  for (int i = 0; i < 250 && !moved; ++i) {
    moved = CallOf(Call(Function4("N2NEW"), 600)) == "N2NEW ";
    if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Must be set before the join, as the client's loop has no other way to end.
  done = true;
  steady.join();
  EXPECT_TRUE(moved);
  EXPECT_EQ(Call(Function1(3), 100).substr(4, 9), "Jan 2027 ");
  // Without at least one call made, zero misses would prove nothing.
  EXPECT_GT(calls, 0);
  EXPECT_EQ(misses, 0);
  EXPECT_THAT(service->Stderr(), HasSubstr("moved to the replaced database"));
}

TEST_F(SamapidTest, StopsCleanlyOnSigterm) {
  auto service = Start();
  WireClient idle(id_);  // an open connection does not hold the service up
  EXPECT_EQ(service->Stop(), 0);
  EXPECT_THAT(service->Stderr(), HasSubstr("samapid: stopped"));
  // A fresh connection must fail, which shows that nothing listens on the id any more.
  EXPECT_FALSE(WireClient(id_).connected());
}

TEST_F(SamapidTest, TellsTheServiceManagerWhenReady) {
  std::string path = dir_.File("notify");
  // Bound before the service starts, so the notice has somewhere to go. A datagram waits in the
  // socket until it is read, so it does not matter that Start returns only after the service
  // answers.
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Ends the wait after 10 seconds, so a service that never reports fails the test instead of
  // hanging it.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto service = Start({}, {"NOTIFY_SOCKET=" + path});
  char buf[64] = {};
  ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
  close(fd);
  // A timeout makes `n` -1, which is turned into an empty string here and not into a huge length.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "READY=1");
}

TEST_F(SamapidTest, StartupErrorsAreReported) {
  // Keeps `id_` occupied for the "socket in use" case at the end of the table.
  auto service = Start();
  // Exists and can be read but holds no database, so it tests a different failure from the path
  // that is missing.
  dir_.Write("junk.db", std::string(4096, 'x'));
  // An id of the test's own wherever the case is not about the id: a service that
  // got past the error would otherwise take the default id of an installed one.
  const std::string free_id = std::to_string(calldesk::testing::UniqueSamapiId());
  // Has to outlive the table, which keeps only a pointer to its text. The newline at its end means
  // nothing may follow the protocol version on that line.
  const std::string version =
      calldesk::VersionLine("samapid", "database schema " + std::to_string(kSchemaVersion) +
                                           ", wire protocol v" +
                                           std::to_string(calldesk::kWireProtocolVersion)) +
      "\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;  // -1: any failure
    const char* says;
  };
  const std::vector<Case> cases = {
      {"help", {"--help"}, 0, "--allow-group"},
      {"no database named", {"--id", free_id}, -1, "samapid: --db is required"},
      {"missing database", {"--db", dir_.File("none.db"), "--id", free_id}, -1, "none.db"},
      {"not a database", {"--db", dir_.File("junk.db"), "--id", free_id}, 1, "cannot serve"},
      {"version", {"--version"}, 0, version.c_str()},
      {"id with a zero low byte",
       {"--db", db_path(), "--id", "512"},
       -1,
       "samapid: --id: '512' is not a multiplex id: a positive number whose low byte is not 0"},
      {"id not positive",
       {"--db", db_path(), "--id", "0"},
       -1,
       "samapid: --id: '0' is not a multiplex id: a positive number whose low byte is not 0"},
      {"id not a number", {"--db", db_path(), "--id", "x1"}, -1, "samapid: --id: 'x1' is not"},
      {"idle timeout not positive",
       {"--db", db_path(), "--id", free_id, "--idle-timeout", "0"},
       -1,
       "--idle-timeout"},
      {"unknown group",
       {"--db", db_path(), "--id", free_id, "--allow-group", "no-such-group-x"},
       1,
       "unknown group"},
      {"socket in use", {"--db", db_path(), "--id", std::to_string(id_)}, 1, "in use"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {Binary("samapid")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProcess(argv, dir_.path(), {}, {}, 20);
    if (c.exit_code < 0) {
      // Strictly above 0, so a run without an ordinary exit status, if reported as negative, does
      // not count as the expected error.
      EXPECT_GT(r.exit_code, 0) << c.name << ": " << r.out << r.err;
    } else {
      EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ": " << r.out << r.err;
    }
    // Both streams are searched together, so a case need not say which one carries its text.
    EXPECT_THAT(r.out + r.err, HasSubstr(c.says)) << c.name;
  }
}

}  // namespace
}  // namespace samapi
