// Fuzzes the licence-file readers with any bytes: the FCC's EN, HD and AM tables, the
// ISED list and the ZIP-to-county tables. Input: one byte choosing the reader and
// the size of the reads, then the file. Every reader must end, with bounded lines,
// and the settled FCC tables must hold one row per USI in USI order.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/byte_source.h"
#include "samapi/import/licence_parse.h"

namespace imp = samapi::import;

namespace {

using fuzz::BytesSource;
using fuzz::Check;

class CountBadLines : public imp::BadLineSink {
 public:
  void Report(std::string_view, int64_t line, std::string_view reason) override {
    Check(line >= 1 && !reason.empty());
  }
};

template <typename Row>
void CheckSettled(const imp::Table<Row>& t) {
  for (size_t i = 1; i < t.rows.size(); ++i) Check(t.rows[i - 1].usi < t.rows[i].usi);
}

constexpr size_t kMaxLine = 2048;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned choice = data[0];
  std::string_view file(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Small reads half the time (lines cross them); whole reads otherwise, as from a
  // file.
  BytesSource src(file, (choice & 8) != 0 ? 1 + (choice >> 4) % 61 : file.size() + 1);
  CountBadLines sink;
  switch (choice % 5) {
    case 0: {
      imp::RecordReader r(&src, "EN.dat", imp::EnFormat(), &sink, kMaxLine);
      imp::Table<imp::EnRow> t;
      if (imp::ReadEn(r, &t)) CheckSettled(t);
      break;
    }
    case 1: {
      imp::RecordReader r(&src, "HD.dat", imp::HdFormat(), &sink, kMaxLine);
      imp::Table<imp::HdRow> t;
      if (imp::ReadHd(r, &t)) CheckSettled(t);
      break;
    }
    case 2: {
      imp::RecordReader r(&src, "AM.dat", imp::AmFormat(), &sink, kMaxLine);
      imp::Table<imp::AmRow> t;
      if (imp::ReadAm(r, &t)) CheckSettled(t);
      break;
    }
    case 3: {
      imp::RecordReader r(&src, "amateur_delim.txt", imp::IsedFormat(), &sink, kMaxLine);
      std::vector<imp::CaRow> rows;
      if (imp::ReadIsed(r, &rows)) {
        for (const imp::CaRow& row : rows) Check(!row.callsign.empty());
      }
      break;
    }
    default: {
      // The county reader takes a path: a file in memory.
      int fd = memfd_create("counties", MFD_CLOEXEC);
      if (fd < 0) return 0;
      if (write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size())) {
        imp::CountyTable counties;
        imp::CentroidTable centroids;
        std::string err;
        imp::InputLimits limits;
        limits.max_line_bytes = kMaxLine;
        if (imp::ReadCounties("/proc/self/fd/" + std::to_string(fd), &counties, &sink, &err,
                              limits, &centroids)) {
          for (const auto& [zip, c] : centroids) {
            Check(zip.size() == 5 && c.latitude >= -90 && c.latitude <= 90 &&
                  c.longitude >= -180 && c.longitude <= 180);
          }
        }
      }
      close(fd);
      break;
    }
  }
  return 0;
}
