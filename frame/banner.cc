#include "common/run.h"

namespace calldesk {

// The first 16 characters are the title shown on the console.
const char kBannerLine[] = "Calldesk v1.0.0 callbook server for Linux packet BBSes";

}  // namespace calldesk
