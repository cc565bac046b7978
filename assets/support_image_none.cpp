// A tool built without the device maker's support image.
#include "assets/support_image.hpp"

extern "C" {
const uint8_t slibFileData[1] = {};
const uint64_t slibFileSize = 0;
}
