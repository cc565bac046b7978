#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "link/serial.hpp"

// A port that plays a script, on a clock that only moves when a read times out (the
// test's clock hooks move it when the tool sleeps): waits of many seconds take none.
// Each read returns the next scripted count of bytes; when the script is used up, or
// the scripted count is 0, the read waits out the time-out as a quiet port would.
// Every write takes all its bytes unless `writeResults` scripts it (by write number,
// from 1); a read fails, with no byte, when `readErrors` scripts it (by read number).
// A port whose read failed stays failed, as an unplugged one does: every later read and
// write fails the same way.
class ScriptedPort final : public SerialPort {
  public:
    ScriptedPort(std::vector<size_t> script, std::chrono::nanoseconds& now)
        : script_(std::move(script)), now_(now) {}

    void flush() override { events.push_back("flush"); }

    SerialIo write(std::span<const uint8_t> bytes) override {
        ++writes;
        events.push_back("write " + std::to_string(bytes.size()));
        if (failedAt) return {0, failure_};
        const auto scripted = writeResults.find(writes);
        if (scripted == writeResults.end()) return {bytes.size(), 0};
        if (scripted->second.stalled) now_ += serialWriteStallLimit;
        return scripted->second;
    }

    SerialIo read(std::span<uint8_t> buffer) override {
        ++reads;
        if (const auto failed = readErrors.find(reads); failed != readErrors.end() && !failedAt) {
            failedAt = now_;
            failure_ = failed->second;
        }
        if (failedAt) {
            events.push_back("read failed");
            return {0, failure_};
        }
        const size_t count =
            reads <= script_.size() ? std::min(script_[reads - 1], buffer.size()) : 0;
        if (count == 0) now_ += serialReadTimeout;
        events.push_back("read " + std::to_string(count));
        return {count, 0};
    }

    std::map<size_t, SerialIo> writeResults;
    std::map<size_t, SystemErrorCode> readErrors;
    size_t reads = 0;
    size_t writes = 0;
    std::vector<std::string> events;
    std::optional<std::chrono::nanoseconds> failedAt;  // the clock when the port failed

  private:
    SystemErrorCode failure_ = 0;
    std::vector<size_t> script_;
    std::chrono::nanoseconds& now_;
};
