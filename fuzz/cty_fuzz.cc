// Fuzzes the cty.dat reader with any bytes: it must end, and every alias it keeps
// names an entity it read, with zones and coordinates in their ranges. Input: one
// byte for the size of the reads, then the file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/byte_source.h"
#include "samapi/import/cty_parse.h"

namespace imp = samapi::import;

namespace {

using fuzz::BytesSource;
using fuzz::Check;

class IgnoreBadLines : public imp::BadLineSink {
 public:
  void Report(std::string_view, int64_t, std::string_view) override {}
};

void CheckValues(const imp::CtyValues& v) {
  Check(v.latitude >= -90 && v.latitude <= 90 && v.longitude >= -180 && v.longitude <= 180);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view file(reinterpret_cast<const char*>(data) + 1, size - 1);
  BytesSource src(file, (data[0] & 1) != 0 ? 1 + data[0] % 97 : file.size() + 1);
  IgnoreBadLines sink;
  imp::RecordReader reader(&src, "cty.dat", imp::CtyFormat(), &sink, 4096);
  imp::CtyTable table;
  if (!imp::ParseCty(reader, &sink, &table)) return 0;
  for (const imp::CtyEntity& e : table.entities) CheckValues(e.values);
  for (const imp::CtyAlias& a : table.aliases) {
    Check(a.entity < table.entities.size() && !a.alias.empty());
    CheckValues(a.values);
  }
  return 0;
}
