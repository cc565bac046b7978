/*
 * Holds the ending note as an atomic pointer; its text is not copied.
 */
#include "common/ending.hpp"

#include <atomic>

namespace {

std::atomic<const char*> note{nullptr};

}  // namespace

void setEndingNote(const char* line) {
    note.store(line);
}

const char* endingNote() {
    return note.load();
}
