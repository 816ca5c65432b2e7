// Whole incoming files through message intake and the dispatcher, answered by an
// in-process SAMAPI. Every byte sequence must end in replies, a run-ending execution
// error, or nothing; never a crash, a hang or a file outside the run directory.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "intake/dispatch.h"
#include "intake/message_intake.h"
#include "tests/fake_sam.h"
#include "tests/test_support.h"

namespace {

using calldesk::testing::FakeSam;
using calldesk::testing::TestRun;

// Licensed in 1995, expiring in 2035.
samapi::SamFields Station(const char* call, const char* first, const char* last,
                          const char* zip) {
  return calldesk::testing::Record({.call = call, .first = first, .last = last,
                                    .class_letter = 'E', .address = "1 MAIN ST", .zip = zip,
                                    .licence_date = 62, .licence_year = 95,
                                    .expiry_date = 62, .expiry_year = 35});
}

// One database for the whole fuzzing process.
FakeSam& Sam() {
  static FakeSam sam;
  static const bool filled = [] {
    FakeSam* s = &sam;
    s->features = 0x0F;
    s->Add(Station("N0CALL", "JOHN", "SMITH", "03060"));
    s->Add(Station("K1ABC", "MARY", "SMITH", "03060"));
    s->Add(Station("W1AW", "", "ARRL", "06111"));
    s->Add(Station("VE3XYZ", "PAT", "LEE", "K1A0B1"));
    s->SetCounty("03060", "HILLSBOROUGH");
    s->SetNewCall("WA1OLD", "K1ABC");
    s->SetNewCall("WA1AAA", "WA1BBB");
    s->SetNewCall("WA1BBB", "WA1AAA");
    s->SetOldCall("K1ABC", "WA1OLD");
    return true;
  }();
  (void)filled;
  return sam;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FakeSam& sam = Sam();
  sam.calls.clear();
  TestRun t(sam.NewMultiplex());
  t.run.settings.wp_path = "WP\\";
  t.run.settings.white_pages_on = true;
  t.dir.Write("WP/5L.WP", "C~N0CALL N~John Q~N0BBSX.#NH.USA.NA Z~03060 L~Nashua\n");
  t.dir.Write("ZI.03", sam.ZipIndex("03"));
  t.dir.Write("CALLDESK.REP", "How to use this service\r\n");
  t.dir.Write("ROTATE.TRL", "2   \r\n73\r\n");
  t.dir.Write("MSGCUT.CFG", "LOCAL 200\r\n");
  t.OpenIncoming(std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    // Each message consumes at least its header line, so this ends.
    while (calldesk::TakeInMessage(t.run)) {
      calldesk::ClassifyAndDispatch(t.run);
      t.run.msg.log_note.clear();
      t.run.trailer_text = t.run.banner_line;
    }
  } catch (const calldesk::ExecutionError&) {
    // The frame's execution-error handler ends the run here.
  }
  // Replies, trailers and the inputs written above are all that may exist.
  for (const auto& e : std::filesystem::recursive_directory_iterator(t.dir.path())) {
    std::string name = e.path().filename().string();
    if (e.is_directory() || name == "CALLQS.OUT" || name == "CALLQS.IN" || name == "5L.WP" ||
        name == "ZI.03" || name == "CALLDESK.REP" || name == "ROTATE.TRL" ||
        name == "MSGCUT.CFG" || name == "CALLDESK.TRL")
      continue;
    __builtin_trap();
  }
  return 0;
}
