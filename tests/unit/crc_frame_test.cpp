/*
 * Pins the exact bytes of the link protocol: the checksum, then the control frames of fixed size,
 * then the data frames that grow with their chunk. A frame is 5A 5A 01, a kind byte, a four-byte
 * big-endian payload length, the payload and a two-byte checksum. Expected bytes are literals or,
 * where two ids must give the same frame, come from the same builder.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/crc.hpp"
#include "link/frame.hpp"

namespace {

std::vector<uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// A control frame has one size whatever its payload, so a short one ends in zeros after its
// checksum: 11 bytes of a wipe frame, then 13 of fill to reach 24.
std::vector<uint8_t> withZeroFill(std::vector<uint8_t> frame) {
    frame.resize(controlFrameSize, 0);
    return frame;
}

template <size_t N>
std::vector<uint8_t> asVector(const std::array<uint8_t, N>& frame) {
    return {frame.begin(), frame.end()};
}

TEST(Crc, TableStartsWithTheModbusEntries) {
    EXPECT_EQ(mbTable[0], 0x0000);
    EXPECT_EQ(mbTable[1], 0xC0C1);
    EXPECT_EQ(mbTable[2], 0xC181);
    EXPECT_EQ(mbTable[3], 0x0140);
    EXPECT_EQ(mbTable[255], 0x4040);
}

TEST(Crc, KnownValues) {
    EXPECT_EQ(crc(bytes("123456789")), 0x4B37);  // the CRC-16/MODBUS check value
    // With no input the result is the starting value, with no inversion at the end.
    EXPECT_EQ(crc(bytes("")), 0xFFFF);
    EXPECT_EQ(crc(bytes("abc")), 0x5749);
}

struct ControlFrameCase {
    const char* name;
    ControlFrame frame;
    std::vector<uint8_t> expected;
};

class ControlFrames : public testing::TestWithParam<ControlFrameCase> {};

TEST_P(ControlFrames, MatchTheWireBytes) {
    EXPECT_EQ(asVector(GetParam().frame), GetParam().expected);
}

// The id travels in one byte, so only its low eight bits survive: -1 becomes FF, 258 - 256 = 2 and
// 300 - 256 = 44. A set frame has 0x0E = 14 payload bytes, and 8 + 14 + 2 = 24 leaves no fill. In
// it 0x1234 takes four big-endian bytes, 0xABCD two and 1024 four.
INSTANTIATE_TEST_SUITE_P(
    Examples, ControlFrames,
    testing::Values(
        ControlFrameCase{"wipe_id0", buildWipeFrame(0),
                         withZeroFill({0x5A, 0x5A, 0x01, 0x06, 0, 0, 0, 1, 0x00, 0x1C, 0x26})},
        ControlFrameCase{"wipe_id_minus1", buildWipeFrame(-1),
                         withZeroFill({0x5A, 0x5A, 0x01, 0x06, 0, 0, 0, 1, 0xFF, 0x5C, 0x66})},
        ControlFrameCase{"wipe_id258_travels_as_2", buildWipeFrame(258),
                         asVector(buildWipeFrame(2))},
        ControlFrameCase{"activate_id2", buildActivateFrame(2),
                         withZeroFill({0x5A, 0x5A, 0x01, 0x05, 0, 0, 0, 1, 0x02, 0x9D, 0xD4})},
        ControlFrameCase{"activate_id0", buildActivateFrame(0),
                         withZeroFill({0x5A, 0x5A, 0x01, 0x05, 0, 0, 0, 1, 0x00, 0x1C, 0x15})},
        ControlFrameCase{"set_empty_image",
                         buildSetFrame(0, 0, 0xFFFF, 1024),
                         {0x5A, 0x5A, 0x01, 0x03, 0x00, 0x00, 0x00, 0x0E, 0x01, 0x00, 0x01, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x04, 0x00, 0xDA, 0xFA}},
        ControlFrameCase{"set_1234_abcd",
                         buildSetFrame(0, 0x1234, 0xABCD, 1024),
                         {0x5A, 0x5A, 0x01, 0x03, 0x00, 0x00, 0x00, 0x0E, 0x01, 0x00, 0x01, 0x00,
                          0x00, 0x00, 0x12, 0x34, 0xAB, 0xCD, 0x00, 0x00, 0x04, 0x00, 0x1B, 0xFC}},
        ControlFrameCase{"set_id300_travels_as_44", buildSetFrame(300, 0, 0, 1024),
                         asVector(buildSetFrame(44, 0, 0, 1024))}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(DataFrame, CarriesOffsetLengthAndChunk) {
    std::vector<uint8_t> frame;
    buildDataFrame(0, bytes("abc"), frame);
    // The length 0B counts offset, chunk length and chunk: 4 + 4 + 3 = 11.
    EXPECT_EQ(frame, (std::vector<uint8_t>{0x5A, 0x5A, 0x01, 0x02, 0x00, 0x00, 0x00,
                                           0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0x00, 0x03, 0x61, 0x62, 0x63, 0x51, 0xC3}));
    buildDataFrame(1024, bytes("abc"), frame);  // the buffer is reused
    EXPECT_EQ(frame, (std::vector<uint8_t>{0x5A, 0x5A, 0x01, 0x02, 0x00, 0x00, 0x00,
                                           0x0B, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,
                                           0x00, 0x03, 0x61, 0x62, 0x63, 0x63, 0x03}));
}

TEST(DataFrame, FullChunkIs1042BytesWithCrcOverEverythingBefore) {
    std::vector<uint8_t> chunk(1024);
    // 7 is odd, so the pattern runs through all 256 byte values before it repeats, and a chunk
    // copied a few bytes off would not match.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> frame;
    buildDataFrame(0x01020304, chunk, frame);
    // Stops here on a wrong size, because the reads below go up to index 1041.
    ASSERT_EQ(frame.size(), 1042u);
    EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 4, frame.begin() + 16),
              (std::vector<uint8_t>{0x00, 0x00, 0x04, 0x08, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00,
                                    0x04, 0x00}));
    EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), frame.begin() + 16));
    const uint16_t trailer = crc({frame.data(), 1040});
    // The checksum goes low byte first, unlike the big-endian fields before it.
    EXPECT_EQ(frame[1040], trailer & 0xFF);
    EXPECT_EQ(frame[1041], trailer >> 8);
}

}  // namespace
