#ifndef CALLDESK_SEARCH_FIND_BY_NAME_H_
#define CALLDESK_SEARCH_FIND_BY_NAME_H_

#include <string>

#include "common/run.h"

namespace calldesk {

/// FIND and MORE: walks the name index and writes the whole reply (without the
/// standard ending). `kind` is "F" or "FM". The words are changed in place.
void FindByName(Run& run, std::string& word2, std::string& word3, std::string& word4,
                const std::string& kind);

}  // namespace calldesk

#endif  // CALLDESK_SEARCH_FIND_BY_NAME_H_
