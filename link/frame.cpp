/*
 * Lays out frames in wire order by handing a write pointer along: each put helper writes at `out`
 * and returns the place just after it. The header goes first, then the payload, and last the CRC
 * over all bytes before it. Control frames are returned by value, while data frames fill the
 * caller's vector. No helper checks bounds, so the buffer must already have room.
 */
#include "link/frame.hpp"

#include <algorithm>

#include "link/crc.hpp"

namespace {

uint8_t* putBigEndian32(uint8_t* out, uint32_t value) {
    *out++ = static_cast<uint8_t>(value >> 24);
    *out++ = static_cast<uint8_t>(value >> 16);
    *out++ = static_cast<uint8_t>(value >> 8);
    *out++ = static_cast<uint8_t>(value);
    return out;
}

uint8_t* putHeader(uint8_t* out, FrameCommand command, uint32_t payloadLength) {
    *out++ = 0x5A;
    *out++ = 0x5A;
    *out++ = 0x01;
    *out++ = static_cast<uint8_t>(command);
    return putBigEndian32(out, payloadLength);
}

// Appends the CRC of everything from `frameStart` up to `out`, low byte first.
uint8_t* putTrailer(const uint8_t* frameStart, uint8_t* out) {
    const uint16_t value = crc({frameStart, static_cast<size_t>(out - frameStart)});
    *out++ = static_cast<uint8_t>(value);
    *out++ = static_cast<uint8_t>(value >> 8);
    return out;
}

uint8_t fileIdByte(int64_t fileId) {
    return static_cast<uint8_t>(fileId & 0xFF);
}

ControlFrame buildOneByteFrame(FrameCommand command, int64_t fileId) {
    ControlFrame frame{};  // the fill after the CRC stays zero
    uint8_t* out = putHeader(frame.data(), command, 1);
    *out++ = fileIdByte(fileId);
    putTrailer(frame.data(), out);
    return frame;
}

}  // namespace

ControlFrame buildSetFrame(int64_t fileId, uint32_t imageLength, uint16_t imageCrc,
                           uint32_t chunkSize) {
    ControlFrame frame{};
    // 4 single bytes, 4 of length, 2 of CRC and 4 of chunk size make 14; with 8 of header and 2 of
    // trailer they fill all 24. The image CRC goes high byte first, unlike the trailer.
    uint8_t* out = putHeader(frame.data(), FrameCommand::set, 14);
    *out++ = 0x01;
    *out++ = fileIdByte(fileId);
    *out++ = 0x01;
    *out++ = 0x00;
    out = putBigEndian32(out, imageLength);
    *out++ = static_cast<uint8_t>(imageCrc >> 8);
    *out++ = static_cast<uint8_t>(imageCrc);
    out = putBigEndian32(out, chunkSize);
    putTrailer(frame.data(), out);
    return frame;
}

ControlFrame buildWipeFrame(int64_t fileId) {
    return buildOneByteFrame(FrameCommand::wipe, fileId);
}

ControlFrame buildActivateFrame(int64_t fileId) {
    return buildOneByteFrame(FrameCommand::activate, fileId);
}

void buildDataFrame(uint32_t offset, std::span<const uint8_t> chunk, std::vector<uint8_t>& frame) {
    const auto chunkLength = static_cast<uint32_t>(chunk.size());
    // Comes before any pointer is taken, since resizing may move the buffer.
    frame.resize(chunk.size() + dataFrameOverhead);
    // The 8 extra bytes are the offset and the chunk length.
    uint8_t* out = putHeader(frame.data(), FrameCommand::data, chunkLength + 8);
    out = putBigEndian32(out, offset);
    out = putBigEndian32(out, chunkLength);
    if (!chunk.empty()) std::copy(chunk.begin(), chunk.end(), out);
    out += chunk.size();
    putTrailer(frame.data(), out);
}
