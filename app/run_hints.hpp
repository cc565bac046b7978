#pragma once

#include <string_view>

// What a person reads beside the report, on standard error, when a run ends without
// having done its work: the likely causes and the next step. The report itself and the
// exit status stay as they are. The page says the same in its own status and advice
// (run_hints_web.cpp leaves it to the page).

// Discovery found no device: what the update-mode message achieved (midiTrigger) first,
// then that nothing was sent, and why that most likely is.
void explainNoDevice();

// -fn named no run mode: which ones exist, and that nothing was done.
void explainUnknownRunMode(std::string_view fn);
