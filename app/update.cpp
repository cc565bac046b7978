#include "app/update.hpp"

#include <cstdio>
#include <string>

#include "app/duration.hpp"
#include "common/clock.hpp"
#include "common/console.hpp"
#include "common/digest.hpp"
#include "common/ending.hpp"
#include "common/system_error.hpp"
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

// One line for a wipe, transfer or activation that stopped short; nothing after it is
// sent, so the device keeps the image it runs.
void reportStop(const OtaResult& result, std::chrono::milliseconds silenceLimit,
                std::string_view during) {
    std::string why;
    switch (result.stop) {
        case OtaStop::none:
            return;
        case OtaStop::deviceSilent:
            why = "the device sent nothing for " + formatDuration(silenceLimit);
            break;
        case OtaStop::writeStalled:
            why = "the device took no data for " + formatDuration(serialWriteStallLimit);
            break;
        case OtaStop::portFailed:
            why = "the port failed (" + systemErrorText(result.error) + ")";
            break;
    }
    printLine("Update stopped: " + why + " during the " + std::string(during) +
              "; the image was not activated");
}

}  // namespace

bool updateImage(std::span<const uint8_t> image, int64_t fileId) {
    holdHangUpUntilEnd();  // the image goes out whole, or the device says where it stopped
    // From now to "End" the device waits in its update mode for a whole image: a tool
    // ended meanwhile says so, after the progress line it cuts short.
    setEndingNote(
        "Stopped: the device waits in its update mode. Run otaflash again to finish the "
        "update.");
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
    if (const OtaResult wiped = otaWipe(port); !wiped) {
        reportStop(wiped, wipeSilenceLimit(fLength), "wipe");
        return false;
    }
    printLine("Wipe time " + formatDuration(monotonicNow() - start));

    start = monotonicNow();
    if (const OtaResult written = otaWrite(port); !written) {
        reportStop(written, frameSilenceLimit, "transfer");
        return false;
    }
    printLine("Update time " + formatDuration(monotonicNow() - start));

    if (const OtaResult activated = otaActive(port); !activated) {
        reportStop(activated, {}, "activation");
        return false;
    }
    return true;
}
