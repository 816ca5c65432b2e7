// The BBS's White Pages directory of its users, spread over files named by callsign
// group: one entry per line, read here as a full block or as the home-BBS line.
#ifndef CALLDESK_WHITEPAGES_WHITE_PAGES_H_
#define CALLDESK_WHITEPAGES_WHITE_PAGES_H_

#include <string>
#include <string_view>

#include "common/run.h"

namespace calldesk {

/// The group digit of `callsign` ('0' to '9') from its next-to-last character after
/// trailing blanks; 0 when the callsign has no group.
char WhitePagesGroup(std::string_view callsign);

/// Looks `callsign` up in the BBS's White Pages files. Mode "NO": the full block;
/// any other mode: the home-BBS line alone. Leaves `result` untouched when the
/// callsign has no group or the lookup fails.
void WhitePagesLookup(Run& run, const std::string& callsign, std::string& result,
                      const std::string& mode);

}  // namespace calldesk

#endif  // CALLDESK_WHITEPAGES_WHITE_PAGES_H_
