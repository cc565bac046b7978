/*
 * Builds the lines a run is expected to print from the image itself, so tests hold no fixed
 * checksums. Blocks from updateBlock are joined by concat, then expectLines checks them by
 * position, which makes their order matter.
 */
#include "tests/e2e/run_report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>

#include "common/digest.hpp"
#include "link/crc.hpp"
#include "link/frame.hpp"

namespace e2e {

namespace {

// `digits` needs 16 characters and sets the case: 0xA5 picks entries 10 and 5.
std::string hex(std::span<const uint8_t> bytes, const char* digits) {
    std::string text;
    for (const uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

}  // namespace

Bytes sampleImage(size_t length) {
    Bytes image(length);
    uint32_t seed = 12345;
    // Unsigned arithmetic wraps at 32 bits; the top byte is taken because the low bits of such a
    // generator repeat quickly.
    for (auto& byte : image)
        byte = static_cast<uint8_t>((seed = seed * 1664525 + 1013904223) >> 24);
    return image;
}

Lines updateBlock(std::span<const uint8_t> image, uint8_t fileId) {
    char crcLine[16];
    // No zero padding: 0x00A3 prints as "crc A3".
    std::snprintf(crcLine, sizeof crcLine, "crc %X", static_cast<unsigned>(crc(image)));
    return {crcLine,
            "MD5 " + hex(md5(image), "0123456789ABCDEF"),
            "Device res correct",
            "Wipe flash",
            "Wipe time " + durationLine,
            "Update time " + durationLine,
            "App active",
            "App active " + hex(buildActivateFrame(fileId), "0123456789abcdef")};
}

Lines concat(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

void expectLines(const Lines& actual, const Lines& expected) {
    // A fraction may not end in 0: 1.5s matches, 1.50s does not.
    static const std::regex duration(
        R"((\d+h)?(\d+m)?\d+(\.\d*[1-9])?s|\d+(\.\d*[1-9])?(ms|µs)|\d+ns)");
    EXPECT_EQ(actual.size(), expected.size());
    // A count mismatch does not stop the test, so the shorter list bounds the loop.
    for (size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
        const std::string& want = expected[i];
        if (want.ends_with(durationLine)) {
            const std::string prefix = want.substr(0, want.size() - durationLine.size());
            // The prefix test comes first, since substr would throw on a shorter line.
            EXPECT_TRUE(actual[i].starts_with(prefix) &&
                        std::regex_match(actual[i].substr(prefix.size()), duration))
                << "line " << i << ": " << actual[i];
        } else {
            EXPECT_EQ(actual[i], want) << "line " << i;
        }
    }
}

std::vector<FakeFrame> framesOf(const std::vector<FakeFrame>& frames, FakeCommand command) {
    std::vector<FakeFrame> selected;
    // Goes by the command byte alone, so invalid frames are kept too.
    for (const FakeFrame& frame : frames)
        if (frame.command == static_cast<uint8_t>(command)) selected.push_back(frame);
    return selected;
}

}  // namespace e2e
