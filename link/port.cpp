#include "link/port.hpp"

#include "common/console.hpp"
#include "link/access_hint.hpp"

thread_local std::unique_ptr<SerialPort> s0;
thread_local std::string sDevice0;
thread_local SystemErrorCode sErr0 = 0;
thread_local SerialSettings c0;
int64_t baudrate = 0;

bool setSerial(const std::string& dev0) {
    sDevice0 = dev0;
    c0 = SerialSettings{dev0, baudrate, serialReadTimeout};
    s0.reset();  // a port that is no longer current is free for other programs again
    SystemErrorCode error = 0;
    s0 = openSerialPort(c0, error);
    sErr0 = s0 ? 0 : error;
    if (!s0) {
        printLine("Serial open error " + systemErrorText(sErr0));
        // The report keeps its line; how to get access is for the person reading it.
        if (const std::string hint = serialAccessHint(dev0, sErr0); !hint.empty())
            printErrorLine(hint);
        return false;
    }
    return true;
}
