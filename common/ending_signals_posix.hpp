#pragma once

#include <signal.h>

#include <chrono>
#include <functional>

// The signals that end the tool from outside when it does not handle them: Ctrl-C
// (SIGINT), Ctrl-\ (SIGQUIT), a kill or a logout (SIGTERM), a closed terminal (SIGHUP),
// and those that end a process by default without being faults of its own: a kill -USR1
// meant for another program, a timer or a resource limit that ran out. Faults (SIGSEGV
// and the like) and SIGKILL are left as they are. The entry point handles every one, and
// every place that holds them holds every one.
inline constexpr int endingSignals[] = {SIGINT,  SIGTERM, SIGQUIT, SIGHUP,    SIGUSR1,
                                        SIGUSR2, SIGALRM, SIGPOLL, SIGVTALRM, SIGPROF,
                                        SIGXCPU, SIGXFSZ, SIGPWR,  SIGSTKFLT};

sigset_t endingSignalSet();

// Runs `call` on a thread of its own, which no ending signal reaches, and waits at most
// `bound` for it; true when it returned in time. For calls that must not be cut half-way
// but may never return (a JACK client's open or close: they update JACK's metadata
// database, which every JACK program of the user shares, and a stalled server answers
// neither). An ending signal that comes meanwhile ends the tool once the call returned
// or the bound passed, and never more than endingSignalWait later; a second one ends it
// at once. A call given up on goes on alone:
// `call` keeps what it uses in what it captures.
inline constexpr std::chrono::milliseconds endingSignalWait{2000};
bool runWithBound(std::function<void()> call, std::chrono::milliseconds bound);

// For the entry point's signal handler: true when the signal `number` is to wait, for the
// end of a bounded call (one is under way and no signal waits yet), or, a hang-up while
// an image goes out, for "End". Async-signal-safe.
bool deferEndingSignal(int number);
