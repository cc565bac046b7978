// The test bed's port list: one port path per line of the file named by
// OTAFLASH_TEST_PORTS, in file order. Only the test bed reads it; the shipped tool
// reads no environment variable.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/system_error.hpp"
#include "discovery/port_list.hpp"

bool listSerialPorts(std::vector<std::string>& ports, std::string& error) {
    const char* path = std::getenv("OTAFLASH_TEST_PORTS");
    if (path == nullptr) {
        error = "OTAFLASH_TEST_PORTS is not set";
        return false;
    }
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path, "rb"), &std::fclose);
    if (!file) {
        error = std::string("open ") + path + ": " + systemErrorText(errno);
        return false;
    }
    ports.clear();
    std::string line;
    for (int c; (c = std::fgetc(file.get())) != EOF;) {
        if (c != '\n') {
            line.push_back(static_cast<char>(c));
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        ports.push_back(line);  // an empty line is an empty port name, as the registry can hold
        line.clear();
    }
    if (std::ferror(file.get())) {
        error = std::string("read ") + path + ": " + systemErrorText(errno);
        return false;
    }
    if (!line.empty()) ports.push_back(line);
    return true;
}
