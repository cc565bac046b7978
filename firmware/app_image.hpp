#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// What an image holds, for the line that tells the user what is about to be installed.
// The tool sends every image whatever this says: the device decides what it takes.
struct AppImageCheck {
    // Empty for a whole ESP32-S3 application image; otherwise the first problem found,
    // in plain words ("built for chip id 0 (ESP32)", "the checksum does not match").
    std::string problem;

    // From the application descriptor of a good image, as printable ASCII: the NUL
    // padding dropped, other bytes written as \xNN, "?" for an empty field.
    std::string project;
    std::string version;
    std::string date;
    std::string time;
    std::string idfVersion;
    std::size_t bytesAfter = 0;  // after the image and its hash (a signature block, say)

    bool good() const { return problem.empty(); }
};

// Checks an ESP-IDF application image for the ESP32-S3: the header, every segment, the
// checksum after the last segment, the SHA-256 of all before it when the header says
// one is appended, the application descriptor at the start of the first segment, and
// the rules by which the device's second-stage loader refuses a segment (a length that
// is not a multiple of 4, a flash-mapped segment out of place in its 64 KiB page, a
// loaded one outside RAM). Reads only inside `image`, whatever its length fields say.
AppImageCheck checkAppImage(std::span<const uint8_t> image);

// The one line for people:
//   "<subject>: ESP32-S3 application <project> <version>, built <date> <time>, ESP-IDF <idf>"
//   "<subject>: not an ESP32-S3 application image: <problem>"
std::string describeAppImage(std::string_view subject, const AppImageCheck& check);
