#include "app/update.hpp"

#include <cstdio>
#include <string>

#include "app/duration.hpp"
#include "app/md5.hpp"
#include "common/clock.hpp"
#include "common/console.hpp"
#include "link/crc.hpp"
#include "link/image.hpp"
#include "link/ota.hpp"
#include "link/port.hpp"

namespace {

std::string upperHex(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (const uint8_t byte : bytes) {
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 0x0F]);
    }
    return hex;
}

void reportSilentDevice(std::string_view during, std::chrono::milliseconds silence) {
    printLine("Update stopped: the device sent nothing for " + formatDuration(silence) + " " +
              std::string(during) + "; the image was not activated");
}

}  // namespace

bool updateImage(std::span<const uint8_t> image, int64_t fileId) {
    fwd = image;
    fileID = fileId;
    fLength = static_cast<uint32_t>(image.size());

    char crcLine[16];
    std::snprintf(crcLine, sizeof crcLine, "crc %X", static_cast<unsigned>(crc(fwd)));
    printLine(crcLine);
    printLine("MD5 " + upperHex(md5(fwd)));

    SerialPort& port = *s0;
    otaSet(port);  // the device's answer does not change what follows

    auto start = monotonicNow();
    if (!otaWipe(port)) {
        reportSilentDevice("during the wipe", replyWaitLimits.wipeSilence);
        return false;
    }
    printLine("Wipe time " + formatDuration(monotonicNow() - start));

    start = monotonicNow();
    if (!otaWrite(port)) {
        reportSilentDevice("during the transfer", replyWaitLimits.frameSilence);
        return false;
    }
    printLine("Update time " + formatDuration(monotonicNow() - start));

    otaActive(port);
    return true;
}
