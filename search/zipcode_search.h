#ifndef CALLDESK_SEARCH_ZIPCODE_SEARCH_H_
#define CALLDESK_SEARCH_ZIPCODE_SEARCH_H_

#include <cstdint>
#include <string>
#include <vector>

#include "common/run.h"

namespace calldesk {

/// Answers a zipcode request from the zip index file ZI.nn (reply without ending).
void ZipcodeSearch(Run& run, const std::string& zipcode, std::string& other);

/// One read of a zip index file.
struct ZipChunk {
  uint64_t offset = 0;
  uint64_t size = 0;
  bool operator==(const ZipChunk&) const = default;
};

/// The reads that cover a zip index file of `length` bytes: the whole file when it
/// is at most 7000 bytes; else 7000-byte chunks while 7000 bytes remain, then the
/// rest (possibly empty) as the last.
std::vector<ZipChunk> ZipIndexChunks(uint64_t length);

}  // namespace calldesk

#endif  // CALLDESK_SEARCH_ZIPCODE_SEARCH_H_
