#pragma once

#include <array>
#include <cstdint>
#include <span>

// CRC-16/MODBUS (reflected polynomial 0xA001, initial value 0xFFFF, no final XOR):
// the trailer of every frame and the image CRC announced to the device.

constexpr std::array<uint16_t, 256> makeMbTable() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned reg = i;
        for (int step = 0; step < 8; ++step) reg = (reg & 1) ? (reg >> 1) ^ 0xA001 : reg >> 1;
        table[i] = static_cast<uint16_t>(reg);
    }
    return table;
}

inline constexpr std::array<uint16_t, 256> mbTable = makeMbTable();

uint16_t crc(std::span<const uint8_t> data);
