#include "trigger/midi_names.hpp"

#include <cctype>

namespace {

bool isDigit(char c) {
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
    if (portStart == name.size() || portStart == 0 || name[portStart - 1] != ':') return name;
    const size_t clientStart = digitsBefore(name, portStart - 1);
    if (clientStart == portStart - 1 || clientStart == 0 || name[clientStart - 1] != ' ')
        return name;
    return name.substr(0, clientStart - 1);
}

// "2- " in front.
std::string_view withoutWindowsNumber(std::string_view name) {
    size_t digits = 0;
    while (digits < name.size() && isDigit(name[digits])) ++digits;
    if (digits == 0 || name.substr(digits, 2) != "- ") return name;
    return name.substr(digits + 2);
}

}  // namespace

std::string plainMidiName(std::string_view name) {
    return std::string(withoutWindowsNumber(withoutAlsaNumbers(name)));
}
