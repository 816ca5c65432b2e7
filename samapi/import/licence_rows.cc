/*
 * Copies text into 4 MiB chunks; a reference packs chunk number and position into 32 bits.
 */
#include "samapi/import/licence_rows.h"

#include <cstring>

namespace samapi::import {

TextRef TextPool::Add(std::string_view s) {
  if (s.empty()) return {};
  constexpr uint32_t kChunkSize = 1u << kChunkBits;
  if (s.size() > kChunkSize) s = s.substr(0, kChunkSize);
  // A piece never spans two chunks, so the rest of a chunk may stay unused.
  if (used_ + s.size() > kChunkSize) {
    chunks_.push_back(std::make_unique<char[]>(kChunkSize));
    used_ = 0;
  }
  uint32_t offset = (static_cast<uint32_t>(chunks_.size() - 1) << kChunkBits) | used_;
  std::memcpy(chunks_.back().get() + used_, s.data(), s.size());
  used_ += static_cast<uint32_t>(s.size());
  return {offset, static_cast<uint32_t>(s.size())};
}

}  // namespace samapi::import
