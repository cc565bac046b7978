#include "link/image.hpp"

std::span<const uint8_t> fwd;
int64_t fileID = 0;
uint32_t fLength = 0;
