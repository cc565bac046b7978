#include "link/crc.hpp"

uint16_t crc(std::span<const uint8_t> data) {
    uint16_t reg = 0xFFFF;
    for (const uint8_t byte : data) reg = static_cast<uint16_t>((reg >> 8) ^ mbTable[(byte ^ reg) & 0xFF]);
    return reg;
}
