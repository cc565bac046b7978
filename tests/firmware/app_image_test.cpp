#include <gtest/gtest.h>

#include <string>

#include "firmware/app_image.hpp"
#include "tests/firmware/app_image_builder.hpp"

namespace {

using testimages::buildImage;
using testimages::Bytes;
using testimages::sampleParts;

TEST(AppImage, GoodImageIsDescribedByItsDescriptor) {
    const AppImageCheck check = checkAppImage(buildImage(sampleParts()));
    ASSERT_TRUE(check.good()) << check.problem;
    EXPECT_EQ(check.project, "blink");
    EXPECT_EQ(check.version, "v1.2.3");
    EXPECT_EQ(check.date, "Sep 12 2024");
    EXPECT_EQ(check.time, "10:20:30");
    EXPECT_EQ(check.idfVersion, "v5.2-dev-2934-g3e4d5a8f3a");
    EXPECT_EQ(check.bytesAfter, 0u);
    EXPECT_EQ(describeAppImage("./app.bin", check),
              "./app.bin: ESP32-S3 application blink v1.2.3, built Sep 12 2024 10:20:30, "
              "ESP-IDF v5.2-dev-2934-g3e4d5a8f3a");
}

TEST(AppImage, HashIsOptional) {
    testimages::ImageParts parts = sampleParts();
    parts.hashAppended = false;
    const Bytes image = buildImage(parts);
    EXPECT_EQ(image.size() % 16, 0u);
    EXPECT_TRUE(checkAppImage(image).good()) << checkAppImage(image).problem;
}

// The checksum closes a 16-byte block. Segment lengths are multiples of 4, so the
// padding before it is 3, 7, 11 or 15 bytes.
TEST(AppImage, EveryPaddingLength) {
    for (std::size_t length = 0; length <= 16; length += 4) {
        testimages::ImageParts parts = sampleParts();
        parts.segments.back().data.resize(length);
        const AppImageCheck check = checkAppImage(buildImage(parts));
        EXPECT_TRUE(check.good()) << "last segment of " << length << " bytes: " << check.problem;
    }
}

// A secure-boot device may get a signature block after the image: reported, not an error.
TEST(AppImage, BytesAfterTheImageAreCounted) {
    Bytes image = buildImage(sampleParts());
    image.resize(image.size() + 4096, 0xE7);
    const AppImageCheck check = checkAppImage(image);
    ASSERT_TRUE(check.good()) << check.problem;
    EXPECT_EQ(check.bytesAfter, 4096u);
    EXPECT_EQ(describeAppImage("support image", check),
              "support image: ESP32-S3 application blink v1.2.3, built Sep 12 2024 10:20:30, "
              "ESP-IDF v5.2-dev-2934-g3e4d5a8f3a; 4096 more bytes follow the image (a "
              "signature?)");

    image.resize(image.size() - 4095);
    EXPECT_TRUE(describeAppImage("x", checkAppImage(image))
                    .ends_with("; 1 more byte follows the image (a signature?)"));
}

// The texts come from the file: what would move the cursor or confuse a terminal is
// written as an escape, a full field has no NUL, an empty one shows as "?".
TEST(AppImage, DescriptorTextsArePrintedSafely) {
    testimages::DescriptorTexts texts;
    texts.project = "evil\x1B[2J\\name\xC3\xA9";
    texts.version = std::string(32, 'v');
    texts.date = "";
    const AppImageCheck check = checkAppImage(buildImage(sampleParts(texts)));
    ASSERT_TRUE(check.good()) << check.problem;
    EXPECT_EQ(check.project, "evil\\x1b[2J\\x5cname\\xc3\\xa9");
    EXPECT_EQ(check.version, std::string(32, 'v'));
    EXPECT_EQ(check.date, "?");
}

// Whatever the lengths in it then say, no cut image passes for a whole one.
TEST(AppImage, NoPrefixOfAnImageIsGood) {
    const Bytes image = buildImage(sampleParts());
    for (std::size_t length = 0; length < image.size(); ++length)
        EXPECT_FALSE(checkAppImage({image.data(), length}).good()) << length << " bytes";
}

// With the hash appended every byte counts, except the low bit of the hash flag:
// cleared, it turns the digest into 32 bytes that follow a good image, and the line
// says so.
TEST(AppImage, EveryFlippedBitIsNoticed) {
    const Bytes image = buildImage(sampleParts());
    for (std::size_t at = 0; at < image.size(); ++at) {
        Bytes flipped = image;
        flipped[at] ^= static_cast<uint8_t>(1u << (at % 8));  // bit 7 of the hash flag
        EXPECT_FALSE(checkAppImage(flipped).good()) << "byte " << at;
    }
    Bytes noFlag = image;
    noFlag[23] = 0;
    const AppImageCheck check = checkAppImage(noFlag);
    EXPECT_TRUE(check.good()) << check.problem;
    EXPECT_EQ(check.bytesAfter, 32u);
}

class GoodImages : public testing::TestWithParam<testimages::GoodImage> {};

TEST_P(GoodImages, PassTheLoaderRules) {
    const AppImageCheck check = checkAppImage(GetParam().make());
    EXPECT_TRUE(check.good()) << check.problem;
    EXPECT_EQ(check.project, "blink");
}

INSTANTIATE_TEST_SUITE_P(Table, GoodImages, testing::ValuesIn(testimages::goodImages()),
                         [](const auto& test) { return test.param.name; });

class BrokenImages : public testing::TestWithParam<testimages::BrokenImage> {};

TEST_P(BrokenImages, FirstProblemIsNamed) {
    const AppImageCheck check = checkAppImage(GetParam().make());
    EXPECT_FALSE(check.good());
    EXPECT_EQ(check.problem, GetParam().problem);
    EXPECT_EQ(describeAppImage("./app.bin", check),
              "./app.bin: not an ESP32-S3 application image: " + GetParam().problem);
}

INSTANTIATE_TEST_SUITE_P(Table, BrokenImages, testing::ValuesIn(testimages::brokenImages()),
                         [](const auto& test) { return test.param.name; });

}  // namespace
