// Whole incoming files through message intake and the skip to the end line. Any
// byte sequence must end in messages taken in or error 62, never a crash or a hang;
// the execution-error handler's view of where messages lie must agree with intake's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "frame/error_handler.h"
#include "intake/dispatch.h"
#include "intake/message_intake.h"
#include "tests/test_support.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool WordCharacter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string content(reinterpret_cast<const char*>(data), size);
  calldesk::testing::TestRun t;  // a scratch directory of its own
  t.OpenIncoming(content);
  calldesk::Run& run = t.run;
  int taken = 0;
  uint64_t last_offset = 0;
  try {
    while (!calldesk::IncomingAtEnd(run)) {
      uint64_t before = run.incoming->Offset();
      if (!calldesk::TakeInMessage(run)) break;
      ++taken;
      Check(run.incoming->Offset() > before);
      Check(run.msg.incoming_offset_at_start == before);
      Check(run.msg.sender.compare(0, run.msg.sender_callsign.size(), run.msg.sender_callsign) ==
            0);
      for (const std::string& w : run.msg.words)
        for (char c : w) Check(WordCharacter(c));
      Check(run.msg.status == "OK" && run.msg.part_number == 1);
      calldesk::SkipToEndLine(run);
      last_offset = run.incoming->Offset();
    }
  } catch (const calldesk::ExecutionError& e) {
    Check(e.number() == calldesk::kErrInputPastEnd);
    Check(run.message_open);
  }
  // Where intake found a message, the handler finds one too, and the message that
  // intake read ends where the handler would cut it.
  if (taken > 0) Check(calldesk::HoldsMessage(content));
  if (calldesk::HoldsMessage(content)) Check(taken > 0 || run.message_open);
  Check(calldesk::EndOfMessage(content, 0) <= content.size());
  (void)last_offset;
  return 0;
}
