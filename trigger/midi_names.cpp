/*
 * Strips the numbers that MIDI systems add to an output's name by passing it through three filters
 * in turn: ALSA's ending, Windows' prefix, a2jmidid's brackets. A filter that doesn't find its
 * exact pattern hands the name on unchanged. The first two return views into the caller's text;
 * the last one makes the string that is returned.
 */
#include "trigger/midi_names.hpp"

#include <cctype>

namespace {

bool isDigit(char c) {
    // A UTF-8 byte above 127 can be a negative char, which isdigit must not be given.
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// Where a run of digits that ends at `end` starts; `end` when there is none.
size_t digitsBefore(std::string_view text, size_t end) {
    size_t start = end;
    while (start > 0 && isDigit(text[start - 1])) --start;
    return start;
}

// " 24:0" at the end.
std::string_view withoutAlsaNumbers(std::string_view name) {
    const size_t portStart = digitsBefore(name, name.size());
    // The test for 0 comes before the look at portStart - 1, which would wrap around.
    if (portStart == name.size() || portStart == 0 || name[portStart - 1] != ':') return name;
    const size_t clientStart = digitsBefore(name, portStart - 1);
    if (clientStart == portStart - 1 || clientStart == 0 || name[clientStart - 1] != ' ')
        return name;
    // "Synth 24:0" has portStart 9 and clientStart 6, so the first 5 characters stay.
    return name.substr(0, clientStart - 1);
}

// "2- " in front.
std::string_view withoutWindowsNumber(std::string_view name) {
    size_t digits = 0;
    while (digits < name.size() && isDigit(name[digits])) ++digits;
    if (digits == 0 || name.substr(digits, 2) != "- ") return name;
    return name.substr(digits + 2);
}

// Where " [digits]" ends at `end` (`end` is just past the bracket), or npos.
size_t bracketedNumberBefore(std::string_view text, size_t end) {
    // The shortest match, " [0]", has 4 characters.
    if (end < 4 || text[end - 1] != ']') return std::string_view::npos;
    const size_t digits = digitsBefore(text, end - 1);
    if (digits == end - 1 || digits < 2 || text.substr(digits - 2, 2) != " [")
        return std::string_view::npos;
    return digits - 2;
}

// a2jmidid's " [24]" before " (playback): " or " (capture): ", and the "[0] " after it.
std::string withoutA2jNumbers(std::string_view name) {
    for (const std::string_view direction : {" (playback): ", " (capture): "}) {
        const size_t at = name.find(direction);
        if (at == std::string_view::npos) continue;
        const size_t client = bracketedNumberBefore(name, at);
        if (client == std::string_view::npos) continue;
        std::string plain(name.substr(0, client));
        plain += direction;
        std::string_view port = name.substr(at + direction.size());
        // Without close > 1 an empty "[] " would pass, as digitsBefore() gives 1 there too. "[0]
        // Synth" has close 2 and loses 4 characters.
        if (const size_t close = port.find("] "); close != std::string_view::npos &&
                                                  port.starts_with('[') && close > 1 &&
                                                  digitsBefore(port, close) == 1)
            port.remove_prefix(close + 2);
        return plain + std::string(port);
    }
    return std::string(name);
}

}  // namespace

std::string plainMidiName(std::string_view name) {
    return withoutA2jNumbers(withoutWindowsNumber(withoutAlsaNumbers(name)));
}
