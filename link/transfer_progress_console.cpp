#include <cstdio>

#include "common/console.hpp"
#include "link/transfer_progress.hpp"

bool transferProgressShown() {
    return statusLineEnabled();
}

void showTransferProgress(uint32_t sent, uint32_t total, std::chrono::nanoseconds elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double kibPerSecond = seconds > 0 ? sent / 1024.0 / seconds : 0.0;
    char line[96];
    std::snprintf(line, sizeof line, "Sent %u of %u bytes (%u%%), %.1f KiB/s", sent, total,
                  static_cast<unsigned>(uint64_t{sent} * 100 / total), kibPerSecond);
    showStatus(line);
}
