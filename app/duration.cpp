#include "app/duration.hpp"

#include <cstdint>

namespace {

// Puts the `precision` lowest decimal digits of `value` in front of `text` as a
// fraction, trailing zeros (and a bare point) dropped; returns the integer part.
uint64_t prependFraction(std::string& text, uint64_t value, int precision) {
    std::string fraction;
    bool significant = false;
    for (int i = 0; i < precision; ++i) {
        const auto digit = static_cast<char>('0' + value % 10);
        significant = significant || digit != '0';
        if (significant) fraction.insert(fraction.begin(), digit);
        value /= 10;
    }
    if (significant) text.insert(0, "." + fraction);
    return value;
}

void prependInteger(std::string& text, uint64_t value) { text.insert(0, std::to_string(value)); }

}  // namespace

std::string formatDuration(std::chrono::nanoseconds duration) {
    const int64_t count = duration.count();
    const bool negative = count < 0;
    uint64_t ns = negative ? uint64_t{0} - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);

    std::string text;
    if (ns == 0) return "0s";
    if (ns < 1'000'000'000) {
        int precision = 0;
        if (ns < 1'000) {
            text = "ns";
        } else if (ns < 1'000'000) {
            text = "\u00B5s";
            precision = 3;
        } else {
            text = "ms";
            precision = 6;
        }
        prependInteger(text, prependFraction(text, ns, precision));
    } else {
        text = "s";
        uint64_t seconds = prependFraction(text, ns, 9);
        prependInteger(text, seconds % 60);
        if (const uint64_t minutes = seconds / 60; minutes > 0) {
            text.insert(0, "m");
            prependInteger(text, minutes % 60);
            if (const uint64_t hours = minutes / 60; hours > 0) {
                text.insert(0, "h");
                prependInteger(text, hours);
            }
        }
    }
    if (negative) text.insert(0, "-");
    return text;
}
