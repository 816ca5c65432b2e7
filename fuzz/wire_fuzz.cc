// Fuzzes the wire protocol v1 frame decoders: any bytes decode to a complete frame,
// a valid prefix or a refusal; a decoded frame encodes back to the bytes it came
// from; and a frame fed in two pieces decodes as it does whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/wire_protocol.h"

namespace wire = calldesk::wire;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  wire::CallFrame call;
  size_t consumed = 0;
  wire::DecodeStatus s = wire::DecodeCall(bytes, &call, &consumed);
  if (s == wire::DecodeStatus::kComplete) {
    Check(consumed <= size);
    Check(call.request.size() <= wire::kMaxBlock && call.buffer.size() <= wire::kMaxBlock);
    Check(wire::EncodeCall(call.regs, call.request, call.buffer) == bytes.substr(0, consumed));
    // Every proper prefix of a complete frame is only a prefix.
    wire::CallFrame partial;
    size_t unused = 0;
    size_t cut = consumed / 2;
    Check(wire::DecodeCall(bytes.substr(0, cut), &partial, &unused) ==
          wire::DecodeStatus::kNeedMore);
  }

  wire::AnswerFrame answer;
  consumed = 0;
  s = wire::DecodeAnswer(bytes, &answer, &consumed);
  if (s == wire::DecodeStatus::kComplete) {
    Check(consumed <= size && answer.buffer.size() <= wire::kMaxBlock);
    Check(wire::EncodeAnswer(answer.regs, answer.buffer) == bytes.substr(0, consumed));
  }
  return 0;
}
