/*
 * Exercises the multiplex clients against an in-process handler and against a fake service on a
 * real abstract socket. TestService accepts connections and runs a test's behaviour for each on a
 * thread of its own; ReadCall, Send and Answer are the pieces those behaviours are built from. On
 * the client side CallOnce makes one fixed call and ExpectUntouched checks that a failed call
 * changed nothing. Tests with a service declare it before the client, so the client is destroyed
 * before the service waits for its threads.
 */
#include "platform/multiplex.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "platform/wire_protocol.h"
#include "tests/e2e_support.h"

namespace calldesk {
namespace {

// How a test service treats the n-th connection (0-based): it gets the connected
// socket and returns when done with it.
using Behaviour = std::function<void(int fd, int n)>;

// Binds and listens in the constructor, before the accept thread starts, so a client may connect
// as soon as the object exists. The behaviour runs on connection threads: whatever it captures by
// reference must outlive this object.
class TestService {
 public:
  TestService(int id, Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string name = wire::SocketName(id);
    std::memcpy(addr.sun_path, name.data(), name.size());
    // The length ends exactly at the name. In an abstract address every counted byte is part of
    // the name, so passing sizeof addr would bind a different, zero-padded one.
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(listen(listener_, 8), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  // The accept thread is joined first because it alone appends to connections_; only then can the
  // vector be walked. Each behaviour must return by itself, since stop_ ends the accept loop but
  // no connection thread.
  ~TestService() {
    stop_ = true;
    thread_.join();
    for (std::thread& t : connections_) t.join();
    close(listener_);
  }
  int accepted() const { return accepted_; }
  std::atomic<bool> stop_{false};

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The 20 ms wait bounds how long the destructor waits for this loop to see stop_.
      if (poll(&p, 1, 20) <= 0) continue;
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      // The old value is the connection's index: the first one gets n = 0 while accepted() already
      // reports 1.
      int n = accepted_++;
      connections_.emplace_back([this, fd, n] {
        behaviour_(fd, n);
        close(fd);
      });
    }
  }

  Behaviour behaviour_;
  int listener_;
  // Atomic because Serve counts on its own thread while the test reads accepted().
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> connections_;
};

// Reads one call frame; false when the peer closed or sent garbage.
bool ReadCall(int fd, wire::CallFrame* call) {
  // Bytes received after the frame are dropped with this local, so the peer must wait for its
  // answer before it sends the next call.
  std::string in;
  char buf[4096];
  for (;;) {
    size_t used = 0;
    // Decodes from the start each round; the first pass sees no bytes and gets kNeedMore.
    auto s = wire::DecodeCall(in, call, &used);
    if (s == wire::DecodeStatus::kComplete) return true;
    if (s != wire::DecodeStatus::kNeedMore) return false;
    pollfd p{fd, POLLIN, 0};
    // A silent peer ends the read after 5 seconds, so a connection thread cannot block here for
    // good.
    if (poll(&p, 1, 5000) <= 0) return false;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
  }
}

void Send(int fd, const std::string& bytes) {
  // MSG_NOSIGNAL turns a write to a closed connection into a failed check instead of a SIGPIPE
  // that would end the test program.
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Answers `calls` calls: AX + 1, and the buffer with its first byte set to "A".
void Answer(int fd, int calls) {
  wire::CallFrame call;
  for (int i = 0; i < calls && ReadCall(fd, &call); ++i) {
    Registers r = call.regs;
    r.ax = static_cast<uint16_t>(r.ax + 1);
    // A call from CallOnce carries DX = 0, so this value shows that the answer's registers came
    // through.
    r.dx = 0x1234;
    if (!call.buffer.empty()) call.buffer[0] = 'A';
    Send(fd, wire::EncodeAnswer(r, call.buffer));
  }
}

struct CallResult {
  Registers regs;
  std::string buffer;
  Delivery delivery = Delivery::kUnreachable;
};

// The request is one byte and the buffer five spaces; ExpectUntouched compares against these same
// values, so change both together.
CallResult CallOnce(Multiplex& m, uint16_t ax = 0x0101) {
  CallResult r;
  r.regs.ax = ax;
  r.regs.bx = 7;
  r.buffer = "     ";
  r.delivery = m.Call(r.regs, "\x03", r.buffer);
  return r;
}

// A call that did not reach the service: reported, registers and buffer as they were.
void ExpectUntouched(const CallResult& r, uint16_t ax = 0x0101) {
  EXPECT_EQ(r.delivery, Delivery::kUnreachable);
  EXPECT_EQ(r.regs.ax, ax);
  EXPECT_EQ(r.regs.bx, 7);
  EXPECT_EQ(r.regs.dx, 0);
  EXPECT_EQ(r.buffer, "     ");
}

TEST(InProcessMultiplexTest, HandsTheCallToItsHandler) {
  auto m = NewInProcessMultiplex([](Registers& regs, std::string_view request, std::string& buf) {
    // Adds the request's length, one byte here, so 0x0101 becomes 0x0102 only if the request
    // arrived whole.
    regs.ax = static_cast<uint16_t>(regs.ax + request.size());
    buf = "done";
  });
  CallResult r = CallOnce(*m);
  EXPECT_EQ(r.delivery, Delivery::kAnswered);
  EXPECT_EQ(r.regs.ax, 0x0102);
  EXPECT_EQ(r.buffer, "done");
}

TEST(SocketMultiplexTest, AnswersOverTheSocketNamedByTheId) {
  int id = testing::UniqueSamapiId();  // above 255: the name carries the whole id
  // Allows more calls than the loop makes, so the service never closes the connection on its own.
  TestService service(id, [](int fd, int) { Answer(fd, 100); });
  auto m = NewSocketMultiplex(id);
  for (int i = 0; i < 3; ++i) {
    CallResult r = CallOnce(*m);
    EXPECT_EQ(r.delivery, Delivery::kAnswered);
    EXPECT_EQ(r.regs.ax, 0x0102);
    EXPECT_EQ(r.regs.dx, 0x1234);
    EXPECT_EQ(r.buffer, "A    ");
  }
  EXPECT_EQ(service.accepted(), 1);  // one connection for all calls
}

TEST(SocketMultiplexTest, NoServiceLeavesTheCallUntouched) {
  auto m = NewSocketMultiplex(testing::UniqueSamapiId());
  ExpectUntouched(CallOnce(*m));
  ExpectUntouched(CallOnce(*m));
  EXPECT_NE(m->LastFailure().find("@samapi."), std::string::npos) << m->LastFailure();
}

TEST(SocketMultiplexTest, NoServiceIsNamedAsSuch) {
  const int id = testing::UniqueSamapiId();
  auto m = NewSocketMultiplex(id);
  ExpectUntouched(CallOnce(*m));
  EXPECT_EQ(m->LastFailure(), "no service listens on @samapi." + std::to_string(id) +
                                  " (samapid is not running, or runs with another --id)");
}

// A service that refuses the account says so before it closes, whether the notice
// arrives before the call is sent or after.
TEST(SocketMultiplexTest, ARefusalNoticeIsTheFailure) {
  for (bool read_call_first : {false, true}) {
    const int id = testing::UniqueSamapiId();
    TestService service(id, [read_call_first](int fd, int) {
      wire::CallFrame call;
      // Without this read the notice goes out right after the accept, perhaps before the client
      // has sent anything.
      if (read_call_first) ReadCall(fd, &call);
      Send(fd, wire::EncodeNotice("refused this account, uid 1001 (bob): it admits uid 110"));
    });
    auto m = NewSocketMultiplex(id);
    ExpectUntouched(CallOnce(*m));
    EXPECT_EQ(m->LastFailure(), "the service on @samapi." + std::to_string(id) +
                                    " refused this account, uid 1001 (bob): it admits uid 110")
        << read_call_first;
  }
}

TEST(WireNoticeTest, RoundTripsAndIsNoAnswer) {
  const std::string frame = wire::EncodeNotice("refused");
  std::string text;
  size_t used = 0;
  EXPECT_EQ(wire::DecodeNotice(frame, &text, &used), wire::DecodeStatus::kComplete);
  EXPECT_EQ(text, "refused");
  EXPECT_EQ(used, frame.size());
  // Five bytes are the magic and half of the length field, a valid prefix.
  EXPECT_EQ(wire::DecodeNotice(frame.substr(0, 5), &text, &used), wire::DecodeStatus::kNeedMore);
  wire::AnswerFrame answer;
  // The two magics differ only in their fourth byte, "N" against "1".
  EXPECT_EQ(wire::DecodeAnswer(frame, &answer, &used), wire::DecodeStatus::kBadMagic);
  // The text is cut to 512 bytes, so the frame is 4 + 2 + 512 = 518 bytes.
  EXPECT_EQ(wire::EncodeNotice(std::string(2000, 'x')).size(), 4 + 2 + wire::kMaxNotice);
}

TEST(SocketMultiplexTest, AFunctionTheServiceLacksIsStillAnswered) {
  int id = testing::UniqueSamapiId();
  // The service sends the registers and the buffer back as they came.
  TestService service(id, [](int fd, int) {
    wire::CallFrame call;
    while (ReadCall(fd, &call)) Send(fd, wire::EncodeAnswer(call.regs, call.buffer));
  });
  auto m = NewSocketMultiplex(id);
  CallResult r = CallOnce(*m);
  EXPECT_EQ(r.delivery, Delivery::kAnswered);
  EXPECT_EQ(r.regs.ax, 0x0101);
  EXPECT_EQ(r.buffer, "     ");
}

TEST(SocketMultiplexTest, ReconnectsOnceAfterABrokenConnection) {
  int id = testing::UniqueSamapiId();
  // The first connection answers one call and is then closed (a service restart).
  TestService service(id, [](int fd, int n) { Answer(fd, n == 0 ? 1 : 100); });
  auto m = NewSocketMultiplex(id);
  EXPECT_EQ(CallOnce(*m).buffer, "A    ");
  // Gives the service's close time to arrive, so that the second call meets a broken connection.
  usleep(50 * 1000);
  EXPECT_EQ(CallOnce(*m).buffer, "A    ");
  EXPECT_EQ(service.accepted(), 2);
}

TEST(SocketMultiplexTest, ServiceThatClosesEveryConnectionIsTriedOnce) {
  int id = testing::UniqueSamapiId();
  TestService service(id, [](int fd, int n) {
    if (n == 0) {
      Answer(fd, 1);
      return;
    }
    wire::CallFrame call;
    ReadCall(fd, &call);  // then closes without answering
  });
  auto m = NewSocketMultiplex(id);
  CallOnce(*m);
  usleep(50 * 1000);
  ExpectUntouched(CallOnce(*m));
  // Connection 0 answered the first call and connection 1 took the second; a third would mean the
  // client had retried more than once.
  EXPECT_EQ(service.accepted(), 2);
}

// One way to spoil an answer: `answer` builds the bytes sent back for a call. `name` becomes part
// of the test's name, so it may hold only letters, digits and underscores.
struct BadAnswerCase {
  const char* name;
  std::function<std::string(const wire::CallFrame&)> answer;
};

class SocketMultiplexBadAnswerTest : public ::testing::TestWithParam<BadAnswerCase> {};

TEST_P(SocketMultiplexBadAnswerTest, LeavesTheCallUntouched) {
  int id = testing::UniqueSamapiId();
  auto make = GetParam().answer;
  TestService service(id, [make](int fd, int) {
    wire::CallFrame call;
    while (ReadCall(fd, &call)) Send(fd, make(call));
  });
  // Truncated and Silent leave the client waiting for bytes, so a short timeout replaces the
  // default of 10 seconds.
  auto m = NewSocketMultiplex(id, 300);
  ExpectUntouched(CallOnce(*m));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SocketMultiplexBadAnswerTest,
    ::testing::Values(BadAnswerCase{"BadMagic",
                                    [](const wire::CallFrame& c) {
                                      std::string a = wire::EncodeAnswer(c.regs, c.buffer);
                                      a[0] = 'X';
                                      return a;
                                    }},
                      BadAnswerCase{"OtherBufferLength",
                                    [](const wire::CallFrame& c) {
                                      // A well-formed frame that decodes, but with six buffer
                                      // bytes for a call that had five.
                                      return wire::EncodeAnswer(c.regs, c.buffer + "x");
                                    }},
                      BadAnswerCase{"Truncated",
                                    [](const wire::CallFrame& c) {
                                      // The whole answer is 4 + 8 + 4 + 5 = 21 bytes; ten end
                                      // after CX, so the decoder keeps asking for more.
                                      return wire::EncodeAnswer(c.regs, c.buffer).substr(0, 10);
                                    }},
                      BadAnswerCase{"Silent",
                                    [](const wire::CallFrame&) { return std::string(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SocketMultiplexTest, ServiceThatHangsIsNotCalledAgain) {
  int id = testing::UniqueSamapiId();
  // Declared before the service, whose threads count into it until its destructor has joined them.
  std::atomic<int> calls{0};
  TestService service(id, [&calls](int fd, int) {
    wire::CallFrame call;
    while (ReadCall(fd, &call)) ++calls;  // takes every call, answers none
  });
  auto m = NewSocketMultiplex(id, 200);
  ExpectUntouched(CallOnce(*m));
  ExpectUntouched(CallOnce(*m));
  ExpectUntouched(CallOnce(*m));
  // Three calls were made but one arrived: after the first timeout the client fails the others
  // without sending.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(service.accepted(), 1);
}

TEST(SocketMultiplexTest, OversizedCallIsNotSent) {
  int id = testing::UniqueSamapiId();
  TestService service(id, [](int fd, int) { Answer(fd, 100); });
  auto m = NewSocketMultiplex(id);
  Registers regs;
  regs.ax = 0x0101;
  // 4097 bytes, one more than a block may hold.
  std::string buffer(wire::kMaxBlock + 1, ' ');
  EXPECT_EQ(m->Call(regs, "\x03", buffer), Delivery::kUnreachable);
  EXPECT_EQ(regs.ax, 0x0101);
  EXPECT_EQ(buffer, std::string(wire::kMaxBlock + 1, ' '));
}

}  // namespace
}  // namespace calldesk
