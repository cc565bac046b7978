// The MIDI output names the systems give, made plain for comparison, on any bytes: the
// plain name is the given one with only numbers and their frames (blanks, dashes,
// colons, brackets) taken away, and a name without a digit stays as it is.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "trigger/midi_names.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    const std::string plain = plainMidiName(name);
    FUZZ_CHECK(plain.size() <= name.size());
    // Only the systems' numbers and what frames them go: the letters of the name, and
    // everything else, stay in order.
    const auto letters = [](std::string_view text) {
        std::string kept;
        for (const char c : text)
            if (std::string_view("0123456789 -:[]").find(c) == std::string_view::npos)
                kept.push_back(c);
        return kept;
    };
    FUZZ_CHECK(letters(plain) == letters(name));
    // A name without any number stays as it is.
    if (name.find_first_of("0123456789") == std::string_view::npos) FUZZ_CHECK(plain == name);
    // The same name always gives the same plain name.
    FUZZ_CHECK(plainMidiName(name) == plain);
    return 0;
}
