// Placeholder; replaced by the real implementation.
#include "fbb/wp_from_fbb.h"

#include <cstdio>

namespace calldesk::fbb {
int RunWpFromFbb(int, char**) {
  std::fprintf(stderr, "samdb: wp-from-fbb is not available yet\n");
  return 2;
}
}  // namespace calldesk::fbb
