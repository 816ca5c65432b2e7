#include "fbb/frames.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace calldesk::fbb {
namespace {

// A socket pair; [0] reads, [1] writes.
class SocketPair {
 public:
  explicit SocketPair(int type = SOCK_STREAM) { ok_ = socketpair(AF_UNIX, type, 0, fd_) == 0; }
  ~SocketPair() {
    for (int fd : fd_)
      if (fd >= 0) close(fd);
  }
  bool ok() const { return ok_; }
  int reader() const { return fd_[0]; }
  int writer() const { return fd_[1]; }
  void CloseWriter() {
    close(fd_[1]);
    fd_[1] = -1;
  }
  void CloseReader() {
    close(fd_[0]);
    fd_[0] = -1;
  }

 private:
  int fd_[2] = {-1, -1};
  bool ok_ = false;
};

std::string Frame(char type, const std::string& text) {
  std::string frame(1, type);
  uint32_t n = static_cast<uint32_t>(text.size());
  frame.append(reinterpret_cast<const char*>(&n), sizeof n);
  return frame + text;
}

TEST(FramesTest, AFrameGoesAcrossWhole) {
  SocketPair pair;
  ASSERT_TRUE(pair.ok());
  ASSERT_TRUE(SendFrame(pair.writer(), kFailure, "cannot read /x: No such file"));
  ASSERT_TRUE(SendFrame(pair.writer(), kGoOn));
  char type = 0;
  std::string text;
  ASSERT_TRUE(ReadFrame(pair.reader(), type, text));
  EXPECT_EQ(type, kFailure);
  EXPECT_EQ(text, "cannot read /x: No such file");
  // A go-ahead is a whole frame of its own, five bytes with no text.
  ASSERT_TRUE(ReadFrame(pair.reader(), type, text));
  EXPECT_EQ(type, kGoOn);
  EXPECT_EQ(text, "");
  EXPECT_EQ(Frame(kGoOn, "").size(), kFrameHeader);
}

// Frames arriving in pieces: each piece a packet of its own, so that every read
// returns exactly one piece (no piece may cross from a header into its text, where
// the read asks for less than the packet holds).
struct PiecesCase {
  std::string name;
  std::vector<size_t> cuts;  ///< where the bytes are cut into packets
};

void PrintTo(const PiecesCase& c, std::ostream* os) { *os << c.name; }

class FramePiecesTest : public ::testing::TestWithParam<PiecesCase> {};

TEST_P(FramePiecesTest, IsReadWhole) {
  // Two frames back to back: a failure line, then a go-ahead.
  const std::string bytes = Frame(kFailure, "abcdef") + Frame(kDelivered, "");
  SocketPair pair(SOCK_SEQPACKET);
  ASSERT_TRUE(pair.ok());
  size_t from = 0;
  std::vector<size_t> cuts = GetParam().cuts;
  cuts.push_back(bytes.size());
  for (size_t to : cuts) {
    ASSERT_EQ(send(pair.writer(), bytes.data() + from, to - from, 0),
              static_cast<ssize_t>(to - from));
    from = to;
  }
  char type = 0;
  std::string text;
  ASSERT_TRUE(ReadFrame(pair.reader(), type, text));
  EXPECT_EQ(type, kFailure);
  EXPECT_EQ(text, "abcdef");
  EXPECT_TRUE(AwaitFrame(pair.reader(), kDelivered));
}

std::vector<PiecesCase> PiecesCases() {
  std::vector<size_t> bytewise;
  for (size_t i = 1; i < 2 * kFrameHeader + 6; ++i) bytewise.push_back(i);
  return {
      {"TypeAlone", {1, 5, 11}},
      {"LengthCut", {3, 5, 8, 11, 13}},
      {"TextCut", {5, 7, 11}},
      {"ByteByByte", bytewise},
  };
}

INSTANTIATE_TEST_SUITE_P(Cuts, FramePiecesTest, ::testing::ValuesIn(PiecesCases()),
                         [](const auto& info) { return info.param.name; });

TEST(FramesTest, AWaitEndsOnlyWithAWholeFrameOfItsType) {
  SocketPair pair;
  ASSERT_TRUE(pair.ok());
  ASSERT_TRUE(SendFrame(pair.writer(), kGoOn));
  EXPECT_TRUE(AwaitFrame(pair.reader(), kGoOn));
  // Nothing of the go-ahead is left over for the next wait: with the caller gone,
  // the wait for its next frame fails rather than end early.
  pair.CloseWriter();
  EXPECT_FALSE(AwaitFrame(pair.reader(), kDelivered));
}

TEST(FramesTest, AWaitForAnotherTypeFails) {
  SocketPair pair;
  ASSERT_TRUE(pair.ok());
  ASSERT_TRUE(SendFrame(pair.writer(), kGoOn));
  EXPECT_FALSE(AwaitFrame(pair.reader(), kDelivered));
}

TEST(FramesTest, RefusesAFrameCutShortOrTooLong) {
  struct Case {
    std::string name;
    std::string bytes;
  };
  std::string too_long(1, kFailure);
  uint32_t n = kMaxFrameText + 1;
  too_long.append(reinterpret_cast<const char*>(&n), sizeof n);
  for (const Case& c : std::vector<Case>{{"HeaderCut", Frame(kLocked, "").substr(0, 3)},
                                         {"TextCut", Frame(kFailure, "abcdef").substr(0, 8)},
                                         {"TooLong", too_long + "x"}}) {
    SocketPair pair;
    ASSERT_TRUE(pair.ok());
    ASSERT_EQ(send(pair.writer(), c.bytes.data(), c.bytes.size(), 0),
              static_cast<ssize_t>(c.bytes.size()));
    pair.CloseWriter();
    char type = 0;
    std::string text;
    EXPECT_FALSE(ReadFrame(pair.reader(), type, text)) << c.name;
  }
}

TEST(FramesTest, ALongTextIsCutToTheLimit) {
  SocketPair pair;
  ASSERT_TRUE(pair.ok());
  std::string text(kMaxFrameText + 10, 'x');
  std::string got;
  char type = 0;
  bool read = false;
  // The frame is longer than the socket's buffer may hold: read it meanwhile.
  std::thread reader([&] { read = ReadFrame(pair.reader(), type, got); });
  EXPECT_TRUE(SendFrame(pair.writer(), kFailure, text));
  reader.join();
  ASSERT_TRUE(read);
  EXPECT_EQ(got.size(), kMaxFrameText);
}

TEST(FramesTest, SendingToACallerThatIsGoneFails) {
  SocketPair pair;
  ASSERT_TRUE(pair.ok());
  pair.CloseReader();
  // No SIGPIPE: the test would end here if there were one.
  EXPECT_FALSE(SendFrame(pair.writer(), kRunsOver));
}

}  // namespace
}  // namespace calldesk::fbb
