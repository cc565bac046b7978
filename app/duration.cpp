#include "app/duration.hpp"

#include <cstdint>

namespace {

// The text is built from its end backwards, unit first, the way it is read right to left.
struct Backwards {
    char buffer[40];
    char* start = buffer + sizeof buffer;  // the first character written so far

    void put(std::string_view text) {
        start -= text.size();
        text.copy(start, text.size());
    }

    void putInteger(uint64_t value) {
        do {
            *--start = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value > 0);
    }

    // Puts the `precision` lowest decimal digits of `value` as a fraction, trailing
    // zeros (and then the point) dropped; returns the integer part.
    uint64_t putFraction(uint64_t value, int precision) {
        bool significant = false;
        for (int i = 0; i < precision; ++i) {
            const auto digit = static_cast<char>('0' + value % 10);
            significant = significant || digit != '0';
            if (significant) *--start = digit;
            value /= 10;
        }
        if (significant) *--start = '.';
        return value;
    }

    std::string text() const { return {start, static_cast<size_t>(end() - start)}; }
    const char* end() const { return buffer + sizeof buffer; }
};

}  // namespace

std::string formatDuration(std::chrono::nanoseconds duration) {
    const int64_t count = duration.count();
    if (count == 0) return "0s";
    const bool negative = count < 0;
    const uint64_t ns =
        negative ? uint64_t{0} - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);

    Backwards out;
    if (ns < 1'000) {
        out.put("ns");
        out.putInteger(ns);
    } else if (ns < 1'000'000) {
        out.put("\u00B5s");
        out.putInteger(out.putFraction(ns, 3));
    } else if (ns < 1'000'000'000) {
        out.put("ms");
        out.putInteger(out.putFraction(ns, 6));
    } else {
        out.put("s");
        const uint64_t seconds = out.putFraction(ns, 9);
        out.putInteger(seconds % 60);
        if (const uint64_t minutes = seconds / 60; minutes > 0) {
            out.put("m");
            out.putInteger(minutes % 60);
            if (const uint64_t hours = minutes / 60; hours > 0) {
                out.put("h");
                out.putInteger(hours);
            }
        }
    }
    if (negative) out.put("-");
    return out.text();
}
