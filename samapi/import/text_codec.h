// Byte-level text helpers for licence input: the public files come as Latin-1 or
// UTF-8 without saying which, and everything we store is UTF-8.
#ifndef CALLDESK_SAMAPI_IMPORT_TEXT_CODEC_H_
#define CALLDESK_SAMAPI_IMPORT_TEXT_CODEC_H_

#include <string>
#include <string_view>

namespace samapi::import {

/// True when `s` is well-formed UTF-8 (plain ASCII included).
bool IsValidUtf8(std::string_view s);

/// Appends `s` to `out` as UTF-8: unchanged when it is valid UTF-8, else each byte
/// taken as Latin-1. Returns false when the Latin-1 reading was used.
bool AppendAsUtf8(std::string_view s, std::string* out);

/// `s` without blanks and tabs at both ends.
std::string_view Trim(std::string_view s);

/// The longest prefix of the UTF-8 text `s` that has at most `max_bytes` bytes and
/// does not end inside a character.
std::string_view CutUtf8(std::string_view s, size_t max_bytes);

/// ASCII upper case of `s`; other bytes unchanged.
std::string UpperAscii(std::string_view s);

/// True when `s` is not empty and holds only the digits 0-9.
bool AllDigits(std::string_view s);

}  // namespace samapi::import

#endif  // CALLDESK_SAMAPI_IMPORT_TEXT_CODEC_H_
