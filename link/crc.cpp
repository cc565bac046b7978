#include "link/crc.hpp"

namespace {

// Slicing by eight: table k gives the effect of a byte followed by k zero bytes, so
// eight bytes take eight lookups and one step instead of eight dependent steps. Frames
// are built while the device answers the previous one, and images of many MiB are
// checked twice per update: both want the CRC cheap.
using SliceTables = std::array<std::array<uint16_t, 256>, 8>;

constexpr SliceTables makeSliceTables() {
    SliceTables tables{};
    tables[0] = mbTable;
    for (size_t k = 1; k < 8; ++k)
        for (size_t i = 0; i < 256; ++i) {
            const uint16_t prev = tables[k - 1][i];
            tables[k][i] = static_cast<uint16_t>((prev >> 8) ^ mbTable[prev & 0xFF]);
        }
    return tables;
}

constexpr SliceTables slices = makeSliceTables();

}  // namespace

uint16_t crc(std::span<const uint8_t> data) {
    uint16_t reg = 0xFFFF;
    const uint8_t* p = data.data();
    size_t left = data.size();
    for (; left >= 8; left -= 8, p += 8) {
        reg = static_cast<uint16_t>(slices[7][p[0] ^ (reg & 0xFF)] ^ slices[6][p[1] ^ (reg >> 8)] ^
                                    slices[5][p[2]] ^ slices[4][p[3]] ^ slices[3][p[4]] ^
                                    slices[2][p[5]] ^ slices[1][p[6]] ^ slices[0][p[7]]);
    }
    for (; left > 0; --left, ++p)
        reg = static_cast<uint16_t>((reg >> 8) ^ mbTable[(*p ^ reg) & 0xFF]);
    return reg;
}
