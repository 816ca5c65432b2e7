// The frames that the work child and its caller exchange over their socket pair: a
// type byte, the text's length in 32 bits (host order), the text. Every read takes
// a frame whole, however the bytes arrive: the caller's go-aheads are frames as well,
// and the child's wait for one must not end on a part of an earlier one.
//
// Child to caller: kFailure (a failure line), kSpooled (the message is spooled),
// kLocked (the working directory is locked), kRunsOver (the Calldesk runs are over).
// Caller to child: kGoOn after kLocked, once a delivery that a killed call left is
// finished; kDelivered after kRunsOver, once the replies are delivered. The child
// holds the working directory's lock until it has read kDelivered.
#ifndef CALLDESK_FBB_FRAMES_H_
#define CALLDESK_FBB_FRAMES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace calldesk::fbb {

inline constexpr char kFailure = 'E';
inline constexpr char kSpooled = 'S';
inline constexpr char kLocked = 'L';
inline constexpr char kRunsOver = 'R';
inline constexpr char kGoOn = 'G';
inline constexpr char kDelivered = 'D';

inline constexpr size_t kFrameHeader = 1 + sizeof(uint32_t);
/// Longer texts are cut to this length when sent and refused when read.
inline constexpr uint32_t kMaxFrameText = 65536;

/// Sends one frame on the socket `fd` (never raising SIGPIPE). False when the other
/// side is gone.
bool SendFrame(int fd, char type, std::string_view text = {});

/// Reads one whole frame. False at the end of the stream, on an error, on a frame
/// cut short and on a length above kMaxFrameText.
bool ReadFrame(int fd, char& type, std::string& text);

/// Waits for the other side's next frame and wants it to be `type`: false when it is
/// gone or sends anything else.
bool AwaitFrame(int fd, char type);

}  // namespace calldesk::fbb

#endif  // CALLDESK_FBB_FRAMES_H_
