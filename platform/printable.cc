/*
 * Replaces control bytes one for one, so the result keeps the input's length.
 */
#include "platform/printable.h"

namespace calldesk {

std::string ControlsAsQuestionMarks(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Where char is signed, 80h would compare as negative.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || (b >= 0x80 && b <= 0x9F)) c = '?';
  }
  return out;
}

}  // namespace calldesk
