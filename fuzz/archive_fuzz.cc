// Fuzzes the checks that every archive samdb sync downloads passes before use: any
// bytes, as each kind of archive, are refused or accepted within the limits, without
// a crash or a hang. Input: one byte for the kind, then the archive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "samapi/sync/archive.h"

namespace sync = samapi::sync;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr sync::Kind kKinds[] = {sync::Kind::kWeekly, sync::Kind::kDaily,
                                          sync::Kind::kIsed, sync::Kind::kGeonames};
  const sync::Kind kind = kKinds[data[0] % 4];
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Small limits, so that a little input can reach them.
  sync::ArchiveLimits limits{.member = 1 << 20, .total = 2 << 20};
  sync::Stamp stamp = 0;
  std::string err;
  const bool ok = sync::CheckArchiveBytes(bytes, kind, limits, &stamp, &err);
  if (ok == !err.empty()) std::abort();  // a refusal says why, an acceptance says nothing
  if (ok && (kind == sync::Kind::kWeekly || kind == sync::Kind::kDaily) && stamp <= 0) {
    std::abort();
  }
  if (ok) (void)sync::StampText(stamp);
  return 0;
}
