/*
 * Hands each progress report straight to webProgress, with the elapsed time turned into fractional
 * milliseconds.
 */
#include "link/transfer_progress.hpp"
#include "web/glue.hpp"

bool transferProgressShown() {
    return true;
}

void showTransferProgress(uint32_t sent, uint32_t total, std::chrono::nanoseconds elapsed) {
    webProgress(sent, total, std::chrono::duration<double, std::milli>(elapsed).count());
}
