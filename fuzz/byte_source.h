// What the licence and cty.dat fuzzers share: a failed check aborts (libFuzzer
// reports it), and the input is handed to the readers a few bytes at a time.
#ifndef CALLDESK_FUZZ_BYTE_SOURCE_H_
#define CALLDESK_FUZZ_BYTE_SOURCE_H_

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "samapi/import/record_reader.h"

namespace fuzz {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

// Hands out the input `chunk` bytes at a time, so that lines cross reads.
class BytesSource : public samapi::import::ByteSource {
 public:
  BytesSource(std::string_view bytes, size_t chunk) : bytes_(bytes), chunk_(chunk) {}
  int64_t Read(char* buf, size_t n) override {
    size_t k = std::min({n, chunk_, bytes_.size() - pos_});
    std::memcpy(buf, bytes_.data() + pos_, k);
    pos_ += k;
    return static_cast<int64_t>(k);
  }
  int64_t Size() const override { return static_cast<int64_t>(bytes_.size()); }
  std::string error() const override { return {}; }

 private:
  std::string_view bytes_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace fuzz

#endif  // CALLDESK_FUZZ_BYTE_SOURCE_H_
