// Byte-level text helpers for licence input: the public files come as Latin-1 or
// UTF-8 without saying which, and every text we store is plain ASCII, as packet
// terminals (CP437, Latin-1 or 7-bit) all show it alike.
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

/// Appends `s` to `out` in plain ASCII: read as UTF-8 when it is valid UTF-8, else
/// as Latin-1 (with the letters that Windows-1252 puts at 8Ah-9Fh); each letter of
/// Latin-1 and Latin Extended-A becomes its base letter, in its case (É to E, ß to
/// ss, Æ to AE, Ø to O, Œ to OE, Þ to TH), a no-break space a blank, combining marks
/// go, and every other character above 7Fh becomes "?". ASCII is unchanged. Returns
/// false when the Latin-1 reading was used.
bool AppendAsAscii(std::string_view s, std::string* out);

/// `s` in plain ASCII, as AppendAsAscii writes it.
std::string FoldToAscii(std::string_view s);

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
