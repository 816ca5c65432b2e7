// The version every program reports with --version, and the versions of the two
// contracts between them: the database file (samapi/schema.h) and the wire protocol.
#ifndef CALLDESK_PLATFORM_VERSION_H_
#define CALLDESK_PLATFORM_VERSION_H_

#include <string>

namespace calldesk {

/// The release, as the build names it (the project version).
inline constexpr char kVersion[] = CALLDESK_VERSION;

/// The wire protocol between the programs and samapid (docs/wire-protocol.md).
inline constexpr int kWireProtocolVersion = 1;

/// "<program> <version>", then the contracts the program speaks in parentheses; no
/// line end.
inline std::string VersionLine(const std::string& program, const std::string& contracts) {
  std::string line = program + " " + kVersion;
  if (!contracts.empty()) line += " (" + contracts + ")";
  return line;
}

}  // namespace calldesk

#endif  // CALLDESK_PLATFORM_VERSION_H_
