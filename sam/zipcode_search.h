#ifndef CALLDESK_SAM_ZIPCODE_SEARCH_H_
#define CALLDESK_SAM_ZIPCODE_SEARCH_H_

#include <string>

#include "frame/run.h"

namespace calldesk {

/// Answers a zipcode request from the zip index file ZI.nn (reply without ending).
void ZipcodeSearch(Run& run, const std::string& zipcode, std::string& other);

}  // namespace calldesk

#endif  // CALLDESK_SAM_ZIPCODE_SEARCH_H_
