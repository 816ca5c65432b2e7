// The database generation: every build of `samdb` draws a random stamp and writes it
// into the database (meta "generation") and at the end of every zip index file it
// writes, so a reader can tell whether a ZI.nn file and the database answering its
// record numbers come from the same build. SAMAPI function 27 answers the stamp of
// the database answering (docs/wire-protocol.md).
#ifndef CALLDESK_SAMAPI_GENERATION_H_
#define CALLDESK_SAMAPI_GENERATION_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace samapi {

/// The SAMAPI function that answers the stamp of the database answering.
inline constexpr unsigned char kGenerationFunction = 27;

/// A stamp is this many lower-case hexadecimal digits.
inline constexpr size_t kGenerationDigits = 16;

/// Feature bit (function 22, byte 4): the database has a generation stamp, so
/// function 27 answers. Set only then.
inline constexpr uint8_t kFeatureGeneration = 0x40;

/// True when `stamp` has the form of a generation stamp.
bool IsGenerationStamp(std::string_view stamp);

/// The trailer that ends a zip index file: "ZIGEN ", the stamp, CR LF. It holds no
/// "|" (7Ch), so a search for an entry's 3-byte pattern can never match inside it,
/// and a file of 7-byte entries can never end with it (one byte in seven is a "|").
inline constexpr std::string_view kZipTrailerHead = "ZIGEN ";
inline constexpr size_t kZipTrailerSize = kZipTrailerHead.size() + kGenerationDigits + 2;
std::string ZipTrailer(std::string_view stamp);
/// The stamp of a zip index file whose last bytes are `tail` (any length; only its
/// last kZipTrailerSize bytes count); none when it has no trailer (a file written
/// before the stamps, or not by samdb).
std::optional<std::string> ZipTrailerStamp(std::string_view tail);

/// Function 27's answer: bytes 0-3 zero, bytes 4-19 the stamp, byte 20 zero.
inline constexpr size_t kGenerationAt = 4;
inline constexpr size_t kGenerationAnswerSize = kGenerationAt + kGenerationDigits + 1;
void PutGenerationAnswer(std::string& buffer, std::string_view stamp);
/// The stamp in a function 27 answer; none when the buffer holds none (a database
/// without a stamp, or a service without the function, leaves the buffer as sent).
std::optional<std::string> DecodeGenerationAnswer(std::string_view buffer);

}  // namespace samapi

#endif  // CALLDESK_SAMAPI_GENERATION_H_
