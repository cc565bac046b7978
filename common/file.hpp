#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Reads a whole file. On failure `error` reads like "open ./app.bin: <system text>"
// (or "read ..." when the file opened but reading it failed). A file longer than
// `maxSize` bytes is refused before it is read.
bool readWholeFile(const std::string& path, uint64_t maxSize, std::vector<uint8_t>& data,
                   std::string& error);
