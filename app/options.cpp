/*
 * Turns the command line into an Options value, or into the error lines and exit status that a bad
 * command line or a request for help ends with. readOptions walks the arguments once from left to
 * right: it cuts a name and perhaps a value out of each, finds the name in a table, and hands the
 * value to parseBoolean or parseInteger or keeps it as text. Its messages show refused values
 * through quoteText, which relies on decodeUtf8 to tell valid characters from stray bytes. Of all
 * these, parseOptions alone prints and ends the process.
 */
#include "app/options.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <limits>

#include "app/printable.hpp"
#include "common/console.hpp"

namespace {

// Setting bit 0x20 turns 'X' into 'x' and leaves digits as they are. Some other characters change
// too, but only letters can land between 'a' and 'z', so the callers' range tests hold.
char lowerAscii(char c) {
    return static_cast<char>(c | ('x' - 'X'));
}

// One code point from valid UTF-8; length 0 for a byte that does not start one
// (bad lead byte, bad continuation, overlong form, surrogate, beyond U+10FFFF).
std::size_t decodeUtf8(std::string_view s, char32_t& r) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // The text must not be empty: its first byte is read before any length check.
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) {
        r = b0;
        return 1;
    }
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        // E0 followed by less than A0 would be an overlong form, and ED followed by more than 9F a
        // surrogate; narrowing the second byte's range rules both out.
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (s.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    // The shifted mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for two, three or
    // four bytes. C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
    r = b0 & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) r = (r << 6) | (byte(i) & 0x3F);
    return length;
}

// Writes exactly `digits` digits, highest first, with leading zeros: 0x85 in 4 digits starts at
// shift 12 and gives 0085.
void appendHex(std::string& out, char32_t value, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
}

enum class Flag { all, exit, fn, id, m };

struct FlagInfo {
    std::string_view name;
    Flag flag;
};

// Names must match exactly, case included. A new option also needs its lines in usageLines and,
// depending on its type, a place in isBoolean or among the assignments at the end of readOptions.
constexpr FlagInfo flags[] = {
    {"all", Flag::all}, {"exit", Flag::exit}, {"fn", Flag::fn}, {"id", Flag::id}, {"m", Flag::m}};

bool isBoolean(Flag flag) {
    return flag == Flag::all || flag == Flag::exit;
}

}  // namespace

// `value` is written only on success; after an error it holds what the caller put there.
IntegerError parseInteger(std::string_view text, int64_t& value) {
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return IntegerError::parse;

    const std::string_view unsignedText = s;  // what the underscore rule looks at
    unsigned base = 10;
    if (s[0] == '0') {
        // A prefix counts only with something after it: "0x" alone is read as octal and fails on
        // the x. "0" alone has no digits left after the cut and yields 0.
        const char second = s.size() >= 3 ? lowerAscii(s[1]) : '\0';
        if (second == 'b' || second == 'o' || second == 'x') {
            base = second == 'b' ? 2 : second == 'o' ? 8 : 16;
            s.remove_prefix(2);
        } else {
            base = 8;
            s.remove_prefix(1);
        }
    }

    // Digits are checked in order: a bad digit or an overflow, whichever comes first,
    // decides the error.
    constexpr uint64_t maxValue = std::numeric_limits<uint64_t>::max();
    // While n is below the cutoff, n * base still fits 64 bits; in base 16 the cutoff is 2^60.
    // Adding the digit can still wrap around, which the test next < n catches.
    const uint64_t cutoff = maxValue / base + 1;
    uint64_t n = 0;
    bool underscores = false;
    for (const char c : s) {
        unsigned digit;
        if (c == '_') {
            underscores = true;
            continue;
        } else if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (lowerAscii(c) >= 'a' && lowerAscii(c) <= 'z') {
            digit = static_cast<unsigned>(lowerAscii(c) - 'a' + 10);
        } else {
            return IntegerError::parse;
        }
        if (digit >= base) return IntegerError::parse;
        if (n >= cutoff) return IntegerError::range;
        n *= base;
        const uint64_t next = n + digit;
        if (next < n) return IntegerError::range;
        n = next;
    }

    if (underscores) {
        // Each underscore sits between two digits, or between the base prefix and a digit.
        std::string_view rest = unsignedText;
        // The prefix counts as a digit, so 0x_1F passes. _1 and 1__0 fail inside the loop, 1_ only
        // after it.
        char previous = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
        bool hex = false;
        if (rest.size() >= 2 && rest[0] == '0' &&
            (lowerAscii(rest[1]) == 'b' || lowerAscii(rest[1]) == 'o' ||
             lowerAscii(rest[1]) == 'x')) {
            hex = lowerAscii(rest[1]) == 'x';
            previous = '0';
            rest.remove_prefix(2);
        }
        for (const char c : rest) {
            if ((c >= '0' && c <= '9') || (hex && lowerAscii(c) >= 'a' && lowerAscii(c) <= 'f')) {
                previous = '0';
            } else if (c == '_') {
                if (previous != '0') return IntegerError::parse;
                previous = '_';
            } else {
                if (previous == '_') return IntegerError::parse;
                previous = '!';
            }
        }
        if (previous == '_') return IntegerError::parse;
    }

    constexpr uint64_t limit = uint64_t{1} << 63;
    // The negative side reaches one further: -9223372036854775808 is accepted, while the same
    // number without its sign is out of range. Computing 0 - n in unsigned arithmetic avoids
    // negating that lowest value as a signed number, which would overflow.
    if (negative ? n > limit : n >= limit) return IntegerError::range;
    value = negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
    return IntegerError::none;
}

// Only the listed spellings count: "tRUE" returns false and leaves `value` as it was.
bool parseBoolean(std::string_view text, bool& value) {
    constexpr std::string_view trueWords[] = {"1", "t", "T", "TRUE", "true", "True"};
    constexpr std::string_view falseWords[] = {"0", "f", "F", "FALSE", "false", "False"};
    if (std::find(std::begin(trueWords), std::end(trueWords), text) != std::end(trueWords)) {
        value = true;
        return true;
    }
    if (std::find(std::begin(falseWords), std::end(falseWords), text) != std::end(falseWords)) {
        value = false;
        return true;
    }
    return false;
}

std::string quoteText(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        char32_t r;
        std::size_t width = decodeUtf8(text, r);
        // Only one byte is dropped, so decoding resumes at the very next one: the byte FF before
        // an a comes out as \xffa.
        if (width == 0) {
            out += "\\x";
            appendHex(out, static_cast<unsigned char>(text[0]), 2);
            text.remove_prefix(1);
            continue;
        }
        const std::string_view encoded = text.substr(0, width);
        text.remove_prefix(width);
        if (r == '"' || r == '\\') {
            out += '\\';
            out += encoded;
        } else if (isPrintable(r)) {
            out += encoded;
        } else if (r == '\a') {
            out += "\\a";
        } else if (r == '\b') {
            out += "\\b";
        } else if (r == '\f') {
            out += "\\f";
        } else if (r == '\n') {
            out += "\\n";
        } else if (r == '\r') {
            out += "\\r";
        } else if (r == '\t') {
            out += "\\t";
        } else if (r == '\v') {
            out += "\\v";
        } else if (r < ' ' || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
        } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
        } else {
            out += "\\U";
            appendHex(out, r, 8);
        }
    }
    out += '"';
    return out;
}

std::vector<std::string> usageLines(std::string_view program) {
    return {"Usage of " + std::string(program) + ":",
            "  -all",
            "    \tupdate every unit that answers, side by side",
            "  -exit",
            "    \tend when done, with an exit status",
            "  -fn string",
            "    \tfunction (default \"u\")",
            "  -id int",
            "    \tFile ID",
            "  -m int",
            "    \tMode"};
}

OptionsResult readOptions(const std::vector<std::string>& argv) {
    OptionsResult result;
    const std::string program = argv.empty() ? std::string() : argv[0];
    // The message goes in before the usage listing, and otaflash_id_error relies on that when it
    // takes the front line. Help passes an empty message, which leaves the listing alone.
    const auto finish = [&](int status, std::string message) {
        result.exitStatus = status;
        if (!message.empty()) result.errorLines.push_back(std::move(message));
        for (auto& line : usageLines(program)) result.errorLines.push_back(std::move(line));
        return result;
    };

    std::size_t next = 1;
    while (next < argv.size()) {
        const std::string& arg = argv[next];
        if (arg.size() < 2 || arg[0] != '-') break;  // first non-option, or a lone dash
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) break;  // "--" ends the options
        }
        std::string name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return finish(2, "bad flag syntax: " + arg);
        // Moves past the option before its value is looked for, so that `next` points at the
        // argument that may serve as the value.
        ++next;

        bool hasValue = false;
        std::string value;
        // Only the first equals sign splits: -fn=a=b gives the value a=b. With -id= the value is
        // present but empty, and parseInteger refuses it.
        if (const std::size_t eq = name.find('=', 1); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            hasValue = true;
        }

        const auto info = std::find_if(std::begin(flags), std::end(flags),
                                       [&](const FlagInfo& f) { return f.name == name; });
        if (info == std::end(flags)) {
            // Help is recognised only once the table has no such name, so a table entry called h
            // or help would take its place.
            if (name == "help" || name == "h") return finish(0, {});
            return finish(2, "flag provided but not defined: -" + name);
        }
        if (isBoolean(info->flag)) {
            // A boolean takes its value only after "=": alone it means true.
            bool on = true;
            if (hasValue && !parseBoolean(value, on))
                return finish(2, "invalid boolean value " + quoteText(value) + " for -" + name +
                                     ": parse error");
            (info->flag == Flag::all ? result.options.all : result.options.exit) = on;
            continue;
        }
        // Every other option takes a value; the next argument serves even when it starts
        // with a dash.
        if (!hasValue && next < argv.size()) {
            value = argv[next++];
            hasValue = true;
        }
        if (!hasValue) return finish(2, "flag needs an argument: -" + name);

        if (info->flag == Flag::fn) {
            // Any text is accepted here; runMode later decides whether it names a run mode.
            result.options.fn = value;
            continue;
        }
        int64_t number = 0;
        const IntegerError error = parseInteger(value, number);
        if (error != IntegerError::none)
            return finish(
                2, "invalid value " + quoteText(value) + " for flag -" + name + ": " +
                       (error == IntegerError::range ? "value out of range" : "parse error"));
        (info->flag == Flag::id ? result.options.id : result.options.m) = number;
    }
    // Arguments from the first non-option on are dropped without an error.
    return result;
}

// The lines must go out before std::exit, which does not return. Help ends here as well, with
// status 0, since only a negative status means carry on.
Options parseOptions(int argc, char** argv) {
    const OptionsResult result = readOptions(std::vector<std::string>(argv, argv + argc));
    for (const std::string& line : result.errorLines) printErrorLine(line);
    if (result.exitStatus >= 0) std::exit(result.exitStatus);
    return result.options;
}
