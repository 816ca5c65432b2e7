// Byte-string helpers shared by every subsystem. Texts are 8-bit byte strings; only
// ASCII letters change case, as on the original system.
#ifndef CALLDESK_COMMON_TEXT_H_
#define CALLDESK_COMMON_TEXT_H_

#include <string>
#include <string_view>

#include "platform/printable.h"

namespace calldesk {

inline constexpr std::string_view kCrLf = "\r\n";

std::string Upper(std::string_view s);
std::string Lower(std::string_view s);
std::string TrimLeft(std::string_view s);   ///< Removes leading blanks (code 32) only.
std::string TrimRight(std::string_view s);  ///< Removes trailing blanks (code 32) only.
std::string Trim(std::string_view s);       ///< Both ends, blanks only.

/// The numeric value of the number at the start of `s` after leading blanks: optional
/// sign, digits, optional fraction and exponent. Anything after it is ignored; no
/// number gives 0.
double LeadingNumber(std::string_view s);

/// A number as the system writes it into texts: a leading blank for values that are
/// not negative (" 2"), a minus sign otherwise ("-5"); whole values without fraction.
std::string Number(double k);

/// Left `n` characters (all of `s` when shorter); n below 0 counts as 0.
std::string Left(std::string_view s, long n);
/// Right `n` characters.
std::string Right(std::string_view s, long n);
/// `s` padded with blanks on the right, then cut, to exactly `n` characters.
std::string PadCut(std::string_view s, size_t n);

bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);

/// True when the first three characters after leading blanks are "/EX" in any case.
bool IsEndLine(std::string_view line);

/// Database text as a reply shows it: every control byte (01h to 1Fh) and DEL as a
/// blank, so that no field can end a line or the message it stands in. Zero bytes
/// are left as they are: the renderers have already given them their meaning.
std::string ControlsAsBlanks(std::string_view s);

/// `line` with the "/" of an end line ("/EX" after leading blanks) as a blank, for
/// reply lines that begin with database text: such a line must not end the message.
std::string NotAnEndLine(std::string_view line);

// Text taken from a message as the console and the run log show it:
// ControlsAsQuestionMarks, from platform/printable.h.

}  // namespace calldesk

#endif  // CALLDESK_COMMON_TEXT_H_
