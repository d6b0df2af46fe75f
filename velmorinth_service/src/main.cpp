// Process entry of the Velmorinth service: no command-line arguments.
#include "startup.hpp"

int main() { return velmorinth_service::run(); }
