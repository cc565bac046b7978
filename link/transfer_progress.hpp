#pragma once

#include <chrono>
#include <cstdint>

// Where the transfer's progress goes, a few times a second while data frames go out:
// the console's status line (transfer_progress_console.cpp) or the page's progress bar
// (transfer_progress_web.cpp).

// Whether anyone sees the progress (a console shows it only on a terminal). Asked once
// per transfer.
bool transferProgressShown();

// `sent` of `total` bytes have been answered, `elapsed` after the first data frame.
void showTransferProgress(uint32_t sent, uint32_t total, std::chrono::nanoseconds elapsed);
