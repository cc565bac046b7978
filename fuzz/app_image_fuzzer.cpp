// The image checker on any bytes. Besides what the sanitizers watch (it reads only
// inside the image, whatever its length fields say), its line must be printable ASCII
// whatever the file holds: it goes to the user's terminal.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "firmware/app_image.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const AppImageCheck check = checkAppImage({data, size});
    const std::string line = describeAppImage("./app.bin", check);
    FUZZ_CHECK(std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7F; }));
    if (check.good()) {
        FUZZ_CHECK(size >= 24 + 8 + 256 + 1 && check.bytesAfter < size);
    } else {
        FUZZ_CHECK(line == "./app.bin: not an ESP32-S3 application image: " + check.problem);
    }
    return 0;
}
