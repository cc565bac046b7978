/*
 * Holds each thread's current image, which starts empty with length 0.
 */
#include "link/image.hpp"

thread_local std::span<const uint8_t> fwd;
thread_local int64_t fileID = 0;
thread_local uint32_t fLength = 0;
