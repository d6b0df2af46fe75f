// The ordered start-up sequence of the service, as far as it is built.
#pragma once

namespace velmorinth_service {

// Runs start-up and returns the process exit status.
int run();

}  // namespace velmorinth_service
