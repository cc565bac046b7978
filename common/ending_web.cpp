#include "common/ending.hpp"

// The page has no hang-up: a closed tab ends the run with it.
void holdHangUpUntilEnd() {}
void endOnHangUpFromNow() {}

// The page shows how a cancelled run left the device in its own words.
void writeEndingNote() {}
