// Wire protocol v1 between the multiplex client and `samapid` (docs/wire-protocol.md).
// Pure encoding and decoding; no I/O. Safe to use from any thread.
#ifndef CALLDESK_PLATFORM_WIRE_PROTOCOL_H_
#define CALLDESK_PLATFORM_WIRE_PROTOCOL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/multiplex.h"

namespace calldesk::wire {

inline constexpr std::string_view kMagic = "S2F1";
inline constexpr uint32_t kMaxBlock = 4096;
inline constexpr int kDefaultId = 153;

/// The abstract socket name for multiplex id `id`, leading NUL included.
std::string SocketName(int id);

struct CallFrame {
  Registers regs;
  std::string request;
  std::string buffer;
};

struct AnswerFrame {
  Registers regs;  // bp is not sent back
  std::string buffer;
};

std::string EncodeCall(const Registers& regs, std::string_view request,
                       std::string_view buffer);
std::string EncodeAnswer(const Registers& regs, std::string_view buffer);

enum class DecodeStatus {
  kComplete,    ///< A whole frame was decoded; `consumed` bytes belong to it.
  kNeedMore,    ///< The bytes so far are a valid prefix of a frame.
  kBadMagic,    ///< Not a frame of this protocol: close the connection.
  kTooLong,     ///< A length above kMaxBlock: close the connection.
};

/// A notice: the service's one message on a connection it closes without taking a
/// call (a refused account), "S2FN", a 2-byte length, that many bytes of text. A client
/// that knows no notice reads it as an answer with a bad magic and counts the service
/// unreachable, as it did the bare close that came before.
inline constexpr std::string_view kNoticeMagic = "S2FN";
inline constexpr size_t kMaxNotice = 512;
/// The notice frame for `text`, cut to kMaxNotice bytes.
std::string EncodeNotice(std::string_view text);
/// Decodes one notice from the front of `data`.
DecodeStatus DecodeNotice(std::string_view data, std::string* text, size_t* consumed);

/// Decodes one call frame from the front of `data`.
DecodeStatus DecodeCall(std::string_view data, CallFrame* frame, size_t* consumed);
/// Decodes one answer frame from the front of `data`.
DecodeStatus DecodeAnswer(std::string_view data, AnswerFrame* frame, size_t* consumed);

}  // namespace calldesk::wire

#endif  // CALLDESK_PLATFORM_WIRE_PROTOCOL_H_
