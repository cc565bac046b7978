/*
 * Builds ESP32-S3 application images in memory and derives from one sample the tables of whole and
 * broken images. sampleParts gives the segments, buildImage turns parts into bytes, and both
 * tables hold functions that make their image when called. A fault put into the parts before
 * building gets a matching checksum and digest, while a fault put into the finished bytes leaves
 * them stale; which way an entry takes decides which problem is found first. The offsets and
 * expected texts depend on the sample's exact segment lengths, so a change there must be carried
 * through the tables.
 */
#include "tests/firmware/app_image_builder.hpp"

#include <algorithm>
#include <string_view>

#include "common/digest.hpp"

namespace testimages {

namespace {

// The 24-byte image header and one segment header of 8 bytes, address and length: data starts at
// 32, the 0x20 that an expected text below names.
constexpr std::size_t firstSegmentDataAt = 24 + 8;

// Least significant byte first, so 0xABCD5432 becomes 32 54 CD AB. The bytes must already exist,
// as the index is not checked; a width of 2 drops the upper half of the value.
void putLe(Bytes& bytes, std::size_t at, uint32_t value, int width) {
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

void appendLe(Bytes& bytes, uint32_t value, int width) {
    // Grows the vector first, because putLe writes only into existing bytes.
    bytes.resize(bytes.size() + width);
    putLe(bytes, bytes.size() - width, value, width);
}

// Cuts a text that is longer than its field and adds no NUL: a 32-letter version fills its field
// completely. Shorter texts end in the zeros the buffer was created with.
void putText(Bytes& bytes, std::size_t at, std::size_t length, std::string_view text) {
    std::copy_n(text.begin(), std::min(length, text.size()), bytes.begin() + at);
}

// A linear congruential generator whose unsigned arithmetic wraps at 32 bits; the top byte of each
// state is used. The same seed gives the same bytes on every run, so the images and their digests
// are repeatable.
Bytes randomBytes(std::size_t length, uint32_t seed) {
    Bytes bytes(length);
    for (auto& byte : bytes)
        byte = static_cast<uint8_t>((seed = seed * 1664525 + 1013904223) >> 24);
    return bytes;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes sample() {
    return buildImage(sampleParts());
}

// Changes a byte of a finished image without touching checksum or digest. An offset past the end
// throws instead of writing outside the copy.
Bytes with(Bytes bytes, std::size_t at, uint8_t value) {
    bytes.at(at) = value;
    return bytes;
}

// The count must not exceed the size: the subtraction is unsigned and would wrap to a huge length.
Bytes withoutLast(Bytes bytes, std::size_t count) {
    bytes.resize(bytes.size() - count);
    return bytes;
}

// Zeros follow the given start up to 4096 bytes, so the image is rejected for how it begins and
// not for being short. A literal passed here ends at its first NUL.
Bytes startingWith(std::string_view start) {
    Bytes bytes(start.begin(), start.end());
    bytes.resize(4096);
    return bytes;
}

}  // namespace

// The fields sit at fixed offsets in an order different from DescriptorTexts: version before
// project, time before date. Bytes not written here stay zero.
Bytes descriptor(const DescriptorTexts& texts) {
    Bytes bytes(256);
    putLe(bytes, 0, 0xABCD5432, 4);
    putLe(bytes, 4, 1, 4);  // secure version
    putText(bytes, 16, 32, texts.version);
    putText(bytes, 48, 32, texts.project);
    putText(bytes, 80, 16, texts.time);
    putText(bytes, 96, 16, texts.date);
    putText(bytes, 112, 32, texts.idfVersion);
    std::fill_n(bytes.begin() + 144, 32, 0x5A);  // the ELF's SHA-256
    return bytes;
}

// The first segment is 256 + 300 = 556 bytes, and its address ends in 0x0020 because its data lies
// at file offset 0x20: mapped data must have the same place in a 64 KiB page in both. With 1000
// and 2048 bytes following, the segments end at offset 3652.
ImageParts sampleParts(const DescriptorTexts& texts) {
    ImageParts parts;
    parts.segments = {{0x3C000020, concat(descriptor(texts), randomBytes(300, 1))},
                      {0x3FC92B00, randomBytes(1000, 2)},
                      {0x40374000, randomBytes(2048, 3)}};
    return parts;
}

std::vector<GoodImage> goodImages() {
    // Wraps a change to the parts into a function without arguments. Each call starts from fresh
    // sample parts, so entries cannot influence one another.
    const auto changed = [](auto change) {
        return [change] {
            ImageParts parts = sampleParts();
            change(parts);
            return buildImage(parts);
        };
    };
    // As the build tools lay out an image with flash-mapped code: a padding segment
    // (address 0, not loaded) puts the code on its place in a 64 KiB page.
    const auto withCodeAt = [](ImageParts& parts, uint32_t address) {
        // Adds up where the code's data would begin if the padding segment were empty. For the
        // sample that is 3652 + 16 = 3668, or 0xE54.
        std::size_t dataAt = 24;
        for (const Segment& segment : parts.segments) dataAt += 8 + segment.data.size();
        dataAt += 8 + 8;  // the padding segment's header, the code segment's header
        // The distance to the next offset with the address's low 16 bits. For 0x42000020 it is
        // 0xF1CC, and 0xE54 + 0xF1CC = 0x10020, which ends in 0x0020 as the address does.
        const std::size_t padding = (address - dataAt) % 0x10000;
        parts.segments.push_back({0, Bytes(padding, 0)});
        parts.segments.push_back({address, randomBytes(4096, 4)});
    };
    // The names become GoogleTest parameter names, so they must be unique and made of letters and
    // digits.
    return {
        {"Sample", changed([](ImageParts&) {})},
        {"WithoutHash", changed([](ImageParts& p) { p.hashAppended = false; })},
        {"FlashMappedCode", changed([withCodeAt](ImageParts& p) { withCodeAt(p, 0x42000020); })},
        {"FlashMappedCodeAtTheEndOfItsWindow",
         changed([withCodeAt](ImageParts& p) { withCodeAt(p, 0x43FFF000); })},
        {"RtcMemory", changed([](ImageParts& p) {
             // Both segments are exactly 8192 bytes, the first ending at 0x60100000; the broken
             // table has the same address with 4 bytes more.
             p.segments.push_back({0x600FE000, randomBytes(8192, 5)});
             p.segments.push_back({0x50000000, randomBytes(8192, 6)});
         })},
        {"LastBytesOfDataRam",
         changed([](ImageParts& p) { p.segments[1].address = 0x3FD00000 - 1000; })},
        {"FirstBytesOfInstructionRam",
         changed([](ImageParts& p) { p.segments[2].address = 0x40370000; })},
        {"EmptySegmentAnywhere", changed([](ImageParts& p) {
             // The broken table rejects 4 bytes at this same address; with no bytes there is
             // nothing to load, so the address does not matter.
             p.segments.push_back({0x60000000, {}});
         })},
        {"NotLoadedBelowRam", changed([](ImageParts& p) {
             p.segments.push_back({0x00000004, randomBytes(36, 7)});
         })},
    };
}

// Does not validate the parts: wrong addresses, odd lengths or too many segments are written as
// given, which is what the broken images rely on. The segment count is stored in one byte.
Bytes buildImage(const ImageParts& parts) {
    Bytes image(24);
    image[0] = 0xE9;
    image[1] = static_cast<uint8_t>(parts.segments.size());
    image[2] = 0x02;                 // flash mode DIO
    image[3] = 0x2F;                 // 4 MB, 80 MHz
    putLe(image, 4, 0x40375A88, 4);  // entry address
    image[8] = 0xEE;                 // no write-protect pin
    putLe(image, 12, parts.chipId, 2);
    putLe(image, 17, 99, 2);  // maximum full chip revision
    image[23] = parts.hashAppended ? 1 : 0;

    // The XOR starts from 0xEF and covers the segments' data, not the image header or the segment
    // headers. A changed header byte is thus left for the SHA-256 to notice.
    uint8_t checksum = 0xEF;
    for (const Segment& segment : parts.segments) {
        appendLe(image, segment.address, 4);
        appendLe(image, static_cast<uint32_t>(segment.data.size()), 4);
        image.insert(image.end(), segment.data.begin(), segment.data.end());
        for (const uint8_t byte : segment.data) checksum ^= byte;
    }
    while (image.size() % 16 != 15) image.push_back(parts.paddingByte);
    // The padding stopped at 15 modulo 16, so this byte completes a block of 16. The sample's 3652
    // bytes get 11 bytes of padding and the checksum at offset 3663, 3664 bytes in all.
    image.push_back(checksum);
    if (parts.hashAppended) {
        // Computed before it is appended, over everything so far including padding and checksum.
        // It brings the sample to 3696 bytes.
        const auto digest = sha256(image);
        image.insert(image.end(), digest.begin(), digest.end());
    }
    return image;
}

std::vector<BrokenImage> brokenImages() {
    const Bytes good = sample();
    // The offset of the second segment's header: 32 + 556 = 588. The third header follows at 588 +
    // 8 + 1000 = 1596. Both numbers repeat the lengths in sampleParts and must change with them.
    const std::size_t segment2At = firstSegmentDataAt + 556;
    const std::size_t segment3At = segment2At + 8 + 1000;
    // One checksum byte and 32 digest bytes from the end: 3696 - 33 = 3663.
    const std::size_t checksumAt = good.size() - 33;
    const std::string partial = " (a partial download?)";

    const auto changed = [](auto change) {
        return [change] {
            ImageParts parts = sampleParts();
            change(parts);
            return buildImage(parts);
        };
    };
    // For images already made. The inner function holds its own copy, so it outlives the local
    // variables it was derived from.
    const auto bytes = [](Bytes value) { return [value] { return value; }; };

    // Each text must be the first problem found, so an entry also fixes the order of the checks: a
    // flipped data bit spoils checksum and digest alike, yet the checksum is the one to be named.
    return {
        {"Empty", bytes({}), "it is empty"},
        {"TwoBytes", bytes({0x12, 0x34}), "it starts with 12 34, not E9"},
        {"BadMagic", bytes(with(good, 0, 0xEA)), "it starts with EA 03 02 2F, not E9"},
        {"ElfFile", bytes(startingWith("\x7F\x45\x4C\x46\x01\x01\x01")),
         "it starts with 7F 45 4C 46 (an ELF file?)"},
        {"ZipArchive", bytes(startingWith("PK\x03\x04\x14")),
         "it starts with 50 4B 03 04 (a ZIP archive?)"},
        {"WebPage", bytes(Bytes{'<', '!', 'D', 'O', 'C', 'T', 'Y', 'P', 'E', ' ', 'h', '>', '\n'}),
         "it starts with 3C 21 44 4F (a text file?)"},
        {"CutInsideTheHeader", bytes(Bytes(good.begin(), good.begin() + 23)),
         "it ends inside the header" + partial},
        {"TwoBytesOfAHeader", bytes({0xE9, 0x03}), "it ends inside the header" + partial},
        {"AnotherChip", changed([](ImageParts& p) { p.chipId = 0; }),
         "built for chip id 0 (ESP32)"},
        {"AnotherChipS2", changed([](ImageParts& p) { p.chipId = 2; }),
         "built for chip id 2 (ESP32-S2)"},
        {"UnknownChip", changed([](ImageParts& p) { p.chipId = 0x1234; }),
         "built for chip id 4660"},
        {"NoSegments", changed([](ImageParts& p) { p.segments.clear(); }),
         "it has 0 segments, not 1 to 16"},
        {"TooManySegments", changed([](ImageParts& p) {
             while (p.segments.size() < 17) p.segments.push_back({0x3FC90000, Bytes(16, 7)});
         }),
         "it has 17 segments, not 1 to 16"},
        {"HashFlagTwo", bytes(with(good, 23, 2)), "its hash flag is 2, not 0 or 1"},
        {"CutInsideASegmentHeader", bytes(Bytes(good.begin(), good.begin() + segment2At + 5)),
         "it ends inside segment 2" + partial},
        {"CutInsideASegment", bytes(Bytes(good.begin(), good.begin() + segment3At + 8 + 2047)),
         "it ends inside segment 3" + partial},
        {"SegmentLengthBeyondTheEnd", bytes([&] {
             // Overwrites the length field, 4 bytes into the second segment's header, with the
             // largest 32-bit value. A check that adds it to an offset in 32 bits would wrap and
             // miss the overrun. The lambda runs at once, so capturing by reference is fine.
             Bytes image = good;
             putLe(image, segment2At + 4, 0xFFFFFFFF, 4);
             return image;
         }()),
         "it ends inside segment 2" + partial},
        {"CutBeforeTheChecksum", bytes(Bytes(good.begin(), good.begin() + checksumAt)),
         "it ends before the checksum" + partial},
        {"CutInsideTheHash", bytes(withoutLast(good, 1)),
         "its SHA-256 is missing or cut short" + partial},
        {"NoHash", bytes(withoutLast(good, 32)), "its SHA-256 is missing or cut short" + partial},
        {"FlippedDataBit",
         bytes(with(good, segment3At + 8 + 100, good[segment3At + 8 + 100] ^ 0x10)),
         "the checksum does not match"},
        {"FlippedChecksum", bytes(with(good, checksumAt, good[checksumAt] ^ 0x01)),
         "the checksum does not match"},
        {"PaddingNotZero", changed([](ImageParts& p) { p.paddingByte = 0xFF; }),
         "the padding before the checksum is not zero"},
        {"FlippedDigestByte", bytes(with(good, good.size() - 1, good.back() ^ 0x80)),
         "the SHA-256 does not match"},
        {"FlippedHeaderByte", bytes(with(good, 4, good[4] ^ 0x01)), "the SHA-256 does not match"},
        {"NoDescriptorMagic", changed([](ImageParts& p) { p.segments[0].data[3] = 0x00; }),
         "its first segment does not begin with an application descriptor (a bootloader?)"},
        {"FirstSegmentTooShort", changed([](ImageParts& p) { p.segments[0].data.resize(200); }),
         "its first segment (200 bytes) is too short for an application descriptor"},
        {"SegmentLengthNotAMultipleOf4",
         changed([](ImageParts& p) { p.segments[2].data.resize(2050); }),
         "its segment 3 is 2050 bytes, not a multiple of 4"},
        {"FirstSegmentLengthNotAMultipleOf4",
         changed([](ImageParts& p) { p.segments[0].data.resize(557); }),
         "its segment 1 is 557 bytes, not a multiple of 4"},
        {"DataOutOfItsPage", changed([](ImageParts& p) { p.segments[0].address = 0x3C000040; }),
         "its segment 1 at file offset 0x20 cannot be mapped to 0x3C000040 (not the same place "
         "in a 64 KiB page)"},
        {"CodeOutOfItsPage", changed([](ImageParts& p) {
             // Added without a padding segment, so its data lands at 3652 + 8 = 3660, the 0xE4C in
             // the text, whose low 16 bits differ from the address's 0x0020.
             p.segments.push_back({0x42000020, randomBytes(16, 4)});
         }),
         "its segment 4 at file offset 0xE4C cannot be mapped to 0x42000020 (not the same "
         "place in a 64 KiB page)"},
        {"BelowDataRam", changed([](ImageParts& p) { p.segments[1].address = 0x3FC80000; }),
         "its segment 2 loads 1000 bytes at 0x3FC80000, outside the ESP32-S3's RAM"},
        {"PastTheEndOfDataRam", changed([](ImageParts& p) { p.segments[1].address = 0x3FCFFF00; }),
         "its segment 2 loads 1000 bytes at 0x3FCFFF00, outside the ESP32-S3's RAM"},
        {"PastTheEndOfInstructionRam",
         changed([](ImageParts& p) { p.segments[2].address = 0x403DFC00; }),
         "its segment 3 loads 2048 bytes at 0x403DFC00, outside the ESP32-S3's RAM"},
        {"BeyondTheFlashDataWindow",
         changed([](ImageParts& p) { p.segments[1].address = 0x3D000000; }),
         "its segment 2 loads 1000 bytes at 0x3D000000, outside the ESP32-S3's RAM"},
        {"PastTheEndOfRtcMemory", changed([](ImageParts& p) {
             // 8196 bytes end 4 past 0x60100000, the smallest excess that keeps the length a
             // multiple of 4.
             p.segments.push_back({0x600FE000, randomBytes(8196, 5)});
         }),
         "its segment 4 loads 8196 bytes at 0x600FE000, outside the ESP32-S3's RAM"},
        {"InPeripherals", changed([](ImageParts& p) {
             p.segments.push_back({0x60000000, randomBytes(4, 5)});
         }),
         "its segment 4 loads 4 bytes at 0x60000000, outside the ESP32-S3's RAM"},
        {"FirstOfTwoBadSegments", changed([](ImageParts& p) {
             // Two faults of different kinds: the one in the earlier segment has to be reported,
             // so segments are judged in file order and not one rule at a time across all of them.
             p.segments[1].address = 0x60000000;
             p.segments[2].data.resize(2050);
         }),
         "its segment 2 loads 1000 bytes at 0x60000000, outside the ESP32-S3's RAM"},
    };
}

}  // namespace testimages
