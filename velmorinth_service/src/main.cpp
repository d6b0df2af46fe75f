// Process entry of the Velmorinth service: no command-line arguments.
#include "process/startup.hpp"

int main() { return velmorinth_service::run(); }
