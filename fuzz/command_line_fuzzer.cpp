// The start of a run, on any command line and any app.bin: the option parser's core
// (parseOptions only prints what it returns and ends the process on help and errors),
// then the file read as the tool reads ./app.bin and the line that describes it.
//
// The input is the arguments after the program name, each ended by a NUL byte, then an
// empty argument (a second NUL byte), then the bytes of app.bin. Without the empty
// argument it is all arguments, and only they are tried. The file is kept in memory
// (memfd) and read by its /proc path, so nothing is left behind whatever happens.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "app/options.hpp"
#include "common/file.hpp"
#include "firmware/app_image.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

int appBinFd = -1;
std::string appBinPath;

void checkOptions(const std::vector<std::string>& argv) {
    const OptionsResult result = readOptions(argv);
    const std::vector<std::string> usage = usageLines(argv[0]);
    switch (result.exitStatus) {
        case -1:
            FUZZ_CHECK(result.errorLines.empty());
            break;
        case 0:
            FUZZ_CHECK(result.errorLines == usage);
            break;
        case 2:
            FUZZ_CHECK(result.errorLines.size() == usage.size() + 1);
            FUZZ_CHECK(std::equal(usage.begin(), usage.end(), result.errorLines.begin() + 1));
            break;
        default:
            FUZZ_CHECK(false);
    }
    // A number read from the command line reads back the same from its decimal text.
    for (const int64_t number : {result.options.id, result.options.m}) {
        int64_t again = 0;
        FUZZ_CHECK(parseInteger(std::to_string(number), again) == IntegerError::none);
        FUZZ_CHECK(again == number);
    }
}

void checkAppBin(std::string_view bytes) {
    FUZZ_CHECK(::ftruncate(appBinFd, 0) == 0);
    FUZZ_CHECK(::pwrite(appBinFd, bytes.data(), bytes.size(), 0) ==
               static_cast<ssize_t>(bytes.size()));

    std::vector<uint8_t> image;
    std::string error;
    FUZZ_CHECK(readWholeFile(appBinPath, std::numeric_limits<uint32_t>::max(), image, error));
    FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(image.data()), image.size()) ==
               bytes);
    const std::string line = describeAppImage("./app.bin", checkAppImage(image));
    FUZZ_CHECK(line.starts_with("./app.bin: "));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    appBinFd = ::memfd_create("app.bin", MFD_CLOEXEC);
    if (appBinFd < 0) std::abort();
    appBinPath = "/proc/self/fd/" + std::to_string(appBinFd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t end = input.find(std::string_view("\0\0", 2));
    const bool appBinPresent = end != std::string_view::npos;
    const std::string_view appBin = appBinPresent ? input.substr(end + 2) : std::string_view();
    if (appBinPresent) input = input.substr(0, end + 1);

    std::vector<std::string> argv{"otaflash"};
    while (!input.empty()) {
        const std::size_t nul = std::min(input.find('\0'), input.size());
        argv.emplace_back(input.substr(0, nul));
        input.remove_prefix(std::min(nul + 1, input.size()));
    }
    checkOptions(argv);
    if (appBinPresent) checkAppBin(appBin);
    return 0;
}
