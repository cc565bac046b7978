// The MIDI output names the system gives, made plain for comparison, on any bytes: the
// plain name is the given one with at most a number in front and numbers at the end
// taken away, and a name with neither stays as it is.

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
    // What is left is the name without, in front, digits and "- ", and at the end,
    // " digits:digits", each or both or neither.
    const auto frontForm = [](std::string_view front) {
        return front.empty() || (front.size() >= 3 && front.ends_with("- ") &&
                                 front.find_first_not_of("0123456789") == front.size() - 2);
    };
    const auto backForm = [](std::string_view back) {
        return back.empty() ||
               (back.size() >= 4 && back[0] == ' ' && back[1] != ':' && !back.ends_with(":") &&
                back.find_first_not_of("0123456789:", 1) == std::string_view::npos &&
                back.find(':') == back.rfind(':') && back.find(':') != std::string_view::npos);
    };
    bool explained = false;
    for (size_t at = name.find(plain); at != std::string_view::npos && !explained;
         at = name.find(plain, at + 1))
        explained = frontForm(name.substr(0, at)) && backForm(name.substr(at + plain.size()));
    FUZZ_CHECK(explained);
    // The same name always gives the same plain name.
    FUZZ_CHECK(plainMidiName(name) == plain);
    return 0;
}
