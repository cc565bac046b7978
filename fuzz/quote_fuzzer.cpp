// The quoting of values in the option messages, on any bytes: the result shows only
// printable characters (escapes are ASCII), and reading its escapes back gives the
// bytes it was made from, so no two values look alike.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/options.hpp"
#include "app/printable.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

// One code point of UTF-8 that is known to be valid (the quoting's output must be).
std::optional<char32_t> nextCodePoint(std::string_view& text) {
    // Reads without a bounds check, so `text` must not be empty; the loop in unquote calls this
    // only while bytes are left.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    // Length 0 marks a byte that cannot start a sequence: 0x80 to 0xBF only continue one, 0xC0 and
    // 0xC1 could only start overlong forms, and from 0xF5 on the value would pass 0x10FFFF.
    const std::size_t length = lead < 0x80   ? 1
                               : lead < 0xC2 ? 0
                               : lead < 0xE0 ? 2
                               : lead < 0xF0 ? 3
                               : lead < 0xF5 ? 4
                                             : 0;
    if (length == 0 || text.size() < length) return std::nullopt;
    // The shift leaves the lead byte's payload bits: 0x0F for length 3. E2 82 AC gives 2, then
    // 0x82, then 0x20AC.
    char32_t value = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
        value = value << 6 | (byte(i) & 0x3F);
    }
    // Indexed by length, the smallest value that needs that many bytes: E0 80 80 decodes to 0,
    // below 0x800, and is refused as overlong.
    static constexpr char32_t lowest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < lowest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return std::nullopt;
    text.remove_prefix(length);
    return value;
}

// Does not check `r`: both calls in unquote pass a value already known to be no surrogate and at
// most 0x10FFFF.
void appendUtf8(std::string& out, char32_t r) {
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | r >> 6);
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | r >> 12);
        out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | r >> 18);
        out += static_cast<char>(0x80 | (r >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

// Takes exactly `count` digits off the front, and nothing on failure; digits after them stay as
// plain text. Eight digits just fill the 32 bits.
std::optional<uint32_t> hexDigits(std::string_view& text, std::size_t count) {
    if (text.size() < count) return std::nullopt;
    uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return std::nullopt;  // the quoting writes lower-case hex
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    text.remove_prefix(count);
    return value;
}

// The bytes a quoted text stands for; nothing when it is not one the quoting could
// have written (an unknown escape, a character shown that is not printable).
std::optional<std::string> unquote(std::string_view quoted) {
    // The size test keeps a lone quote from counting as both ends, and the subtraction below from
    // wrapping.
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
    std::string_view text = quoted.substr(1, quoted.size() - 2);
    std::string bytes;
    while (!text.empty()) {
        const std::optional<char32_t> r = nextCodePoint(text);
        // The closing quote is already cut off, so a bare one here was left unescaped.
        if (!r || !isPrintable(*r) || *r == '"') return std::nullopt;
        if (*r != '\\') {
            appendUtf8(bytes, *r);
            continue;
        }
        if (text.empty()) return std::nullopt;
        const char kind = text.front();
        text.remove_prefix(1);
        std::optional<uint32_t> value;
        // Each `continue` goes on with the while loop, so no case falls out of the switch.
        switch (kind) {
            case '"':
            case '\\':
                bytes += kind;
                continue;
            case 'a':
                bytes += '\a';
                continue;
            case 'b':
                bytes += '\b';
                continue;
            case 'f':
                bytes += '\f';
                continue;
            case 'n':
                bytes += '\n';
                continue;
            case 'r':
                bytes += '\r';
                continue;
            case 't':
                bytes += '\t';
                continue;
            case 'v':
                bytes += '\v';
                continue;
            case 'x':
                if (!(value = hexDigits(text, 2))) return std::nullopt;
                bytes += static_cast<char>(*value);
                continue;
            case 'u':
            case 'U':
                // hexDigits has to come first: the range tests read `value`, which is empty when
                // it fails.
                if (!(value = hexDigits(text, kind == 'u' ? 4 : 8)) || *value > 0x10FFFF ||
                    (*value >= 0xD800 && *value <= 0xDFFF))
                    return std::nullopt;
                appendUtf8(bytes, *value);
                continue;
            default:
                return std::nullopt;
        }
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    const std::string quoted = quoteText(value);
    const std::optional<std::string> back = unquote(quoted);
    FUZZ_CHECK(back.has_value());
    // unquote gives one result per text, so two values quoted alike could not both pass here.
    FUZZ_CHECK(*back == value);
    return 0;
}
