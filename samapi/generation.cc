/*
 * Writes and reads the generation stamp in its two carriers, the trailer of a zip index file and
 * the answer of function 27. Both readers check the bytes around the stamp and then its form with
 * IsGenerationStamp; the writers take the stamp as given.
 */
#include "samapi/generation.h"

#include <algorithm>

namespace samapi {

bool IsGenerationStamp(std::string_view stamp) {
  return stamp.size() == kGenerationDigits &&
         std::all_of(stamp.begin(), stamp.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string ZipTrailer(std::string_view stamp) {
  return std::string(kZipTrailerHead) + std::string(stamp) + "\r\n";
}

std::optional<std::string> ZipTrailerStamp(std::string_view tail) {
  if (tail.size() < kZipTrailerSize) return std::nullopt;
  tail = tail.substr(tail.size() - kZipTrailerSize);
  // The size check above keeps these cuts inside the 24 bytes: 6 of head, 16 of stamp, 2 of line
  // end.
  std::string_view stamp = tail.substr(kZipTrailerHead.size(), kGenerationDigits);
  if (tail.substr(0, kZipTrailerHead.size()) != kZipTrailerHead ||
      tail.substr(kZipTrailerSize - 2) != "\r\n" || !IsGenerationStamp(stamp)) {
    return std::nullopt;
  }
  return std::string(stamp);
}

void PutGenerationAnswer(std::string& buffer, std::string_view stamp) {
  std::string a(kGenerationAt, '\0');
  a.append(stamp.substr(0, kGenerationDigits));
  a.push_back('\0');
  // A short buffer gets just the front of the answer, which the reader then refuses.
  const size_t n = std::min(a.size(), buffer.size());
  buffer.replace(0, n, a.substr(0, n));
}

std::optional<std::string> DecodeGenerationAnswer(std::string_view buffer) {
  if (buffer.size() < kGenerationAnswerSize ||
      buffer.substr(0, kGenerationAt) != std::string_view("\0\0\0\0", 4) ||
      buffer[kGenerationAnswerSize - 1] != '\0') {
    return std::nullopt;
  }
  std::string_view stamp = buffer.substr(kGenerationAt, kGenerationDigits);
  if (!IsGenerationStamp(stamp)) return std::nullopt;
  return std::string(stamp);
}

}  // namespace samapi
