#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/console.hpp"
#include "common/ending.hpp"
#include "common/ending_signals_posix.hpp"

namespace {

std::atomic<int> boundedCalls{0};
std::atomic<int> deferredSignal{0};
// A hang-up while an image goes out waits for "End". A flag rather than a signal mask:
// the units of a run side by side update on threads of their own, and the signal may
// reach any thread of the process.
std::atomic<bool> hangUpHeld{false};
std::atomic<bool> hangUpPending{false};

static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");
static_assert(std::atomic<bool>::is_always_lock_free, "read in a signal handler");

// Called by the handler. Whoever takes the pending hang-up back ends the tool: the
// handler when the hold ended meanwhile, else endOnHangUpFromNow.
bool deferHangUp(int number) {
    if (number != SIGHUP || !hangUpHeld.load()) return false;
    hangUpPending.store(true);
    if (hangUpHeld.load()) return true;
    return !hangUpPending.exchange(false);
}

}  // namespace

sigset_t endingSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int number : endingSignals) sigaddset(&set, number);
    return set;
}

bool deferEndingSignal(int number) {
    if (deferHangUp(number)) return true;
    if (boundedCalls.load() == 0) return false;
    int none = 0;
    return deferredSignal.compare_exchange_strong(none, number);
}

bool runWithBound(std::function<void()> call, std::chrono::milliseconds bound) {
    struct Completion {
        std::mutex mutex;
        std::condition_variable returned;
        bool done = false;
    };
    const auto completion = std::make_shared<Completion>();
    ++boundedCalls;
    // The thread inherits the mask: no ending signal ever runs its handler there.
    const sigset_t ending = endingSignalSet();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &ending, &before);
    std::thread worker([completion, call = std::move(call)] {
        call();
        std::lock_guard lock(completion->mutex);
        completion->done = true;
        completion->returned.notify_all();
    });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // The handler cannot wake this thread: a signal that waits is looked for every 50 ms.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::optional<std::chrono::steady_clock::time_point> signalDeadline;
    bool done = false;
    {
        std::unique_lock lock(completion->mutex);
        for (;;) {
            if (completion->returned.wait_for(lock, std::chrono::milliseconds(50),
                                              [&] { return completion->done; })) {
                done = true;
                break;
            }
            const auto now = std::chrono::steady_clock::now();
            if (!signalDeadline && deferredSignal.load() != 0)
                signalDeadline = now + endingSignalWait;
            if (now >= deadline || (signalDeadline && now >= *signalDeadline)) break;
        }
    }
    if (done)
        worker.join();
    else
        worker.detach();
    --boundedCalls;
    // The signal that waited ends the tool now, through the entry point's handler.
    if (const int number = deferredSignal.exchange(0); number != 0) ::raise(number);
    return done;
}

void holdHangUpUntilEnd() {
    hangUpHeld.store(true);
}

void endOnHangUpFromNow() {
    hangUpHeld.store(false);
    if (hangUpPending.exchange(false)) ::raise(SIGHUP);
}

// Straight to the descriptor: this runs in a signal handler.
void writeEndingNote() {
    const char* line = endingNote();
    if (line == nullptr) return;
    const auto put = [](const char* text, size_t length) {
        while (length > 0) {
            const ssize_t written = ::write(STDERR_FILENO, text, length);
            if (written <= 0) return;
            text += written;
            length -= static_cast<size_t>(written);
        }
    };
    if (statusLineShowing()) put("\n", 1);
    put(line, std::strlen(line));
    put("\n", 1);
}
