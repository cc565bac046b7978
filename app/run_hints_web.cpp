#include "app/run_hints.hpp"

// The page names the cause in its own status and advice, and offers only the run modes.

void explainNoDevice() {}

void explainUnknownRunMode(std::string_view) {}
