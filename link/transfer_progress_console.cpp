#include <cstdio>
#include <string>

#include "common/console.hpp"
#include "link/transfer_progress.hpp"

namespace {

// Where standard error is no terminal, a unit of a run side by side says in plain lines
// how far it is: at each quarter.
thread_local unsigned quartersSaid = 0;

}  // namespace

bool transferProgressShown() {
    quartersSaid = 0;
    return statusLineEnabled() || !consoleTag().empty();
}

void showTransferProgress(uint32_t sent, uint32_t total, std::chrono::nanoseconds elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double kibPerSecond = seconds > 0 ? sent / 1024.0 / seconds : 0.0;
    const auto percent = static_cast<unsigned>(uint64_t{sent} * 100 / total);
    char line[96];
    std::snprintf(line, sizeof line, "Sent %u of %u bytes (%u%%), %.1f KiB/s", sent, total, percent,
                  kibPerSecond);
    if (statusLineEnabled()) return showStatus(line);
    if (percent / 25 <= quartersSaid) return;
    quartersSaid = percent / 25;
    printErrorLine(line);
}
