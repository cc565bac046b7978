#include "firmware/app_image.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>

#include "common/digest.hpp"

namespace {

using Bytes = std::span<const uint8_t>;

// The image layout (all fields little-endian).
constexpr uint8_t imageMagic = 0xE9;
constexpr std::size_t headerLength = 24;
constexpr std::size_t segmentCountAt = 1;
constexpr std::size_t chipIdAt = 12;
constexpr std::size_t hashFlagAt = 23;
constexpr unsigned maxSegments = 16;
constexpr std::size_t segmentHeaderLength = 8;  // load address, data length
constexpr std::size_t segmentLengthAt = 4;
constexpr uint8_t checksumSeed = 0xEF;
constexpr std::size_t checksumAlignment = 16;
constexpr std::size_t digestLength = 32;
constexpr uint16_t esp32s3ChipId = 9;

// What the second-stage loader does with a segment, by its load address (the ESP32-S3's
// memory map). Flash-mapped segments are read through the cache in 64 KiB pages, so a
// segment's place in its page is the same in the file as in memory (app partitions
// start on a page). Segments below 0x10000000 are not loaded (padding); the others are
// copied into RAM and must fit in one of its regions.
struct AddressRange {
    uint32_t first, end;  // end: one past the last address
};
constexpr AddressRange flashMappedRanges[] = {
    {0x3C000000, 0x3D000000},  // data through the cache
    {0x42000000, 0x44000000},  // code through the cache
};
constexpr uint32_t lowestLoadedAddress = 0x10000000;
constexpr AddressRange ramRanges[] = {
    {0x3FC88000, 0x3FD00000},  // internal data RAM
    {0x40370000, 0x403E0000},  // internal instruction RAM
    {0x600FE000, 0x60100000},  // RTC fast memory
    {0x50000000, 0x50002000},  // RTC slow memory
};
constexpr uint32_t cachePageLength = 0x10000;
constexpr uint32_t segmentLengthAlignment = 4;

// The application descriptor at the start of the first segment's data.
constexpr uint32_t descriptorMagic = 0xABCD5432;
constexpr std::size_t descriptorLength = 256;
struct TextField {
    std::size_t at, length;
};
constexpr TextField versionField{16, 32};
constexpr TextField projectField{48, 32};
constexpr TextField timeField{80, 16};
constexpr TextField dateField{96, 16};
constexpr TextField idfVersionField{112, 32};

constexpr std::string_view partialDownload = " (a partial download?)";

struct SegmentPlace {
    uint32_t address;
    std::size_t dataAt;  // in the file
    uint32_t length;
};

uint16_t le16(Bytes bytes, std::size_t at) {
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

uint32_t le32(Bytes bytes, std::size_t at) {
    return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
           uint32_t{bytes[at + 3]} << 24;
}

std::string hexBytes(Bytes bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (const uint8_t byte : bytes) {
        if (!text.empty()) text += ' ';
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

bool startsWith(Bytes bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                      [](char c, uint8_t byte) { return static_cast<uint8_t>(c) == byte; });
}

bool looksLikeText(Bytes bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t byte) {
        return (byte >= 0x20 && byte < 0x7F) || byte == '\t' || byte == '\n' || byte == '\r';
    });
}

// What people put in place of an image, told by its first bytes.
std::string describeStart(Bytes image) {
    struct Format {
        std::string_view signature;
        const char* guess;
    };
    static constexpr Format formats[] = {
        {"\x7F\x45\x4C\x46", "an ELF file?"},
        {"\x50\x4B\x03\x04", "a ZIP archive?"},
        {"\x1F\x8B", "a gzip file?"},
    };
    const std::string start =
        "it starts with " + hexBytes(image.first(std::min<std::size_t>(image.size(), 4)));
    for (const Format& format : formats)
        if (startsWith(image, format.signature)) return start + " (" + format.guess + ")";
    if (image.size() >= 4 && looksLikeText(image.first(std::min<std::size_t>(image.size(), 64))))
        return start + " (a text file?)";
    return start + ", not E9";
}

// "0x" and upper-case hex digits, at least `digits` of them.
std::string hexNumber(uint64_t value, int digits) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    for (; value != 0 || digits > 0; value >>= 4, --digits)
        text.insert(text.begin(), hex[value & 0xF]);
    return "0x" + text;
}

bool contains(const AddressRange& range, uint32_t address) {
    return address >= range.first && address < range.end;
}

// The length is compared with the room left in the range, as the file's lengths are.
bool holds(const AddressRange& range, uint32_t address, uint32_t length) {
    return contains(range, address) && length <= range.end - address;
}

// The loader's rules for one segment, in its order; empty when the segment keeps them.
std::string segmentProblem(unsigned segment, const SegmentPlace& place) {
    const std::string name = "its segment " + std::to_string(segment);
    if (place.length % segmentLengthAlignment != 0)
        return name + " is " + std::to_string(place.length) + " bytes, not a multiple of 4";
    const auto mapsIt = [&](const AddressRange& range) { return contains(range, place.address); };
    if (std::any_of(std::begin(flashMappedRanges), std::end(flashMappedRanges), mapsIt)) {
        if (place.dataAt % cachePageLength != place.address % cachePageLength)
            return name + " at file offset " + hexNumber(place.dataAt, 1) +
                   " cannot be mapped to " + hexNumber(place.address, 8) +
                   " (not the same place in a 64 KiB page)";
        return {};
    }
    if (place.address < lowestLoadedAddress || place.length == 0) return {};
    const auto holdsIt = [&](const AddressRange& range) {
        return holds(range, place.address, place.length);
    };
    if (std::none_of(std::begin(ramRanges), std::end(ramRanges), holdsIt))
        return name + " loads " + std::to_string(place.length) + " bytes at " +
               hexNumber(place.address, 8) + ", outside the ESP32-S3's RAM";
    return {};
}

std::string chipProblem(uint16_t chipId) {
    struct Chip {
        uint16_t id;
        const char* name;
    };
    static constexpr Chip chips[] = {{0, "ESP32"},     {2, "ESP32-S2"},  {5, "ESP32-C3"},
                                     {12, "ESP32-C2"}, {13, "ESP32-C6"}, {16, "ESP32-H2"},
                                     {18, "ESP32-P4"}};
    std::string problem = "built for chip id " + std::to_string(chipId);
    for (const Chip& chip : chips)
        if (chip.id == chipId) problem += std::string(" (") + chip.name + ")";
    return problem;
}

// A NUL-padded text of the descriptor, safe to print: it comes from the file.
std::string descriptorText(Bytes descriptor, TextField field) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const uint8_t byte : descriptor.subspan(field.at, field.length)) {
        if (byte == 0) break;
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            text += static_cast<char>(byte);
        } else {
            text += "\\x";
            text += digits[byte >> 4];
            text += digits[byte & 0x0F];
        }
    }
    return text.empty() ? "?" : text;
}

}  // namespace

AppImageCheck checkAppImage(Bytes image) {
    AppImageCheck check;
    const auto fail = [&check](std::string problem) {
        check.problem = std::move(problem);
        return check;
    };

    // From what kind of file it is, to whether it is whole, to whether its bytes are
    // intact, to what it says it is, to whether the device's loader takes it: the first
    // problem found is then the one that explains the others (a cut download is not
    // reported as a bad checksum, a damaged image not as a missing descriptor or a
    // misplaced segment).
    if (image.empty()) return fail("it is empty");
    if (image[0] != imageMagic) return fail(describeStart(image));
    if (image.size() < headerLength)
        return fail("it ends inside the header" + std::string(partialDownload));
    if (const uint16_t chipId = le16(image, chipIdAt); chipId != esp32s3ChipId)
        return fail(chipProblem(chipId));
    const unsigned segmentCount = image[segmentCountAt];
    if (segmentCount < 1 || segmentCount > maxSegments)
        return fail("it has " + std::to_string(segmentCount) + " segments, not 1 to 16");
    const uint8_t hashFlag = image[hashFlagAt];
    if (hashFlag > 1) return fail("its hash flag is " + std::to_string(hashFlag) + ", not 0 or 1");

    // Whole: every segment, the checksum and the hash are there. The lengths come from
    // the file, so each is compared with what is left rather than added to a position.
    std::size_t at = headerLength;
    std::array<SegmentPlace, maxSegments> places{};
    Bytes firstSegment;
    uint8_t checksum = checksumSeed;
    for (unsigned segment = 1; segment <= segmentCount; ++segment) {
        const auto cut = [&] {
            return fail("it ends inside segment " + std::to_string(segment) +
                        std::string(partialDownload));
        };
        const std::size_t left = image.size() - at;
        if (left < segmentHeaderLength) return cut();
        const uint32_t length = le32(image, at + segmentLengthAt);
        if (length > left - segmentHeaderLength) return cut();
        const Bytes data = image.subspan(at + segmentHeaderLength, length);
        if (segment == 1) firstSegment = data;
        places[segment - 1] = {le32(image, at), at + segmentHeaderLength, length};
        for (const uint8_t byte : data) checksum ^= byte;
        at += segmentHeaderLength + data.size();
    }
    // Zero padding up to the last byte of a 16-byte block, which holds the checksum.
    const std::size_t checksumAt = at | (checksumAlignment - 1);
    if (checksumAt >= image.size())
        return fail("it ends before the checksum" + std::string(partialDownload));
    std::size_t end = checksumAt + 1;
    if (hashFlag == 1 && image.size() - end < digestLength)
        return fail("its SHA-256 is missing or cut short" + std::string(partialDownload));

    // Intact.
    if (image[checksumAt] != checksum) return fail("the checksum does not match");
    const Bytes padding = image.subspan(at, checksumAt - at);
    if (std::any_of(padding.begin(), padding.end(), [](uint8_t byte) { return byte != 0; }))
        return fail("the padding before the checksum is not zero");
    if (hashFlag == 1) {
        const auto digest = sha256(image.first(end));
        if (!std::equal(digest.begin(), digest.end(), image.begin() + end))
            return fail("the SHA-256 does not match");
        end += digestLength;
    }

    // An application, by its descriptor.
    if (firstSegment.size() < 4 || le32(firstSegment, 0) != descriptorMagic)
        return fail(
            "its first segment does not begin with an application descriptor (a bootloader?)");
    if (firstSegment.size() < descriptorLength)
        return fail("its first segment (" + std::to_string(firstSegment.size()) +
                    " bytes) is too short for an application descriptor");

    // Loadable by the device's second-stage loader.
    for (unsigned segment = 1; segment <= segmentCount; ++segment)
        if (std::string problem = segmentProblem(segment, places[segment - 1]); !problem.empty())
            return fail(std::move(problem));

    check.project = descriptorText(firstSegment, projectField);
    check.version = descriptorText(firstSegment, versionField);
    check.date = descriptorText(firstSegment, dateField);
    check.time = descriptorText(firstSegment, timeField);
    check.idfVersion = descriptorText(firstSegment, idfVersionField);
    check.bytesAfter = image.size() - end;
    return check;
}

std::string describeAppImage(std::string_view subject, const AppImageCheck& check) {
    std::string line = std::string(subject) + ": ";
    if (!check.good()) return line + "not an ESP32-S3 application image: " + check.problem;
    line += "ESP32-S3 application " + check.project + " " + check.version + ", built " +
            check.date + " " + check.time + ", ESP-IDF " + check.idfVersion;
    if (check.bytesAfter > 0)
        line += "; " + std::to_string(check.bytesAfter) +
                (check.bytesAfter == 1 ? " more byte follows" : " more bytes follow") +
                " the image (a signature?)";
    return line;
}
