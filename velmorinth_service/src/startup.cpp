#include "startup.hpp"

#include <cstdio>

namespace velmorinth_service {

int run() {
  std::fputs("velmorinth: the HTTP service is not yet available in this build\n", stderr);
  return 0;
}

}  // namespace velmorinth_service
