#include "common/clock.hpp"
#include "discovery/port_list.hpp"

// The console tool's systems tell nothing of ports coming: the list is read again. The
// page has its own (port_list_web.cpp).
void awaitPortListChange(std::chrono::milliseconds timeout) {
    sleepFor(timeout);
}
