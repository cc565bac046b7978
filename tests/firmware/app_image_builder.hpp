#pragma once

// ESP32-S3 application images for tests, laid out from their parts the way the build
// tools write them (header, segments, zero padding, checksum, SHA-256), so that a test
// can break exactly one thing; and the table of broken images that the checker and the
// build's script are both tried on.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testimages {

using Bytes = std::vector<uint8_t>;

struct DescriptorTexts {
    std::string project = "blink";
    std::string version = "v1.2.3";
    std::string date = "Sep 12 2024";
    std::string time = "10:20:30";
    std::string idfVersion = "v5.2-dev-2934-g3e4d5a8f3a";
};

// The 256-byte application descriptor.
Bytes descriptor(const DescriptorTexts& texts = {});

struct Segment {
    uint32_t address;
    Bytes data;
};

struct ImageParts {
    uint16_t chipId = 9;
    bool hashAppended = true;
    uint8_t paddingByte = 0;  // what fills the space before the checksum
    std::vector<Segment> segments;
};

// Three segments, the first starting with the descriptor, of lengths that need padding:
// flash-mapped data, data RAM, instruction RAM.
ImageParts sampleParts(const DescriptorTexts& texts = {});

// The image: header, segments, padding, checksum and, when asked for, the SHA-256.
Bytes buildImage(const ImageParts& parts);

struct BrokenImage {
    std::string name;
    std::function<Bytes()> make;
    std::string problem;  // the first problem the checker must report
};

// One broken image per check, each otherwise whole.
std::vector<BrokenImage> brokenImages();

struct GoodImage {
    std::string name;
    std::function<Bytes()> make;
};

// Whole images that test the edges of the loader's rules: the layouts the build tools
// write, segments at the first and last addresses a region allows.
std::vector<GoodImage> goodImages();

}  // namespace testimages
