// MIDI output names as a person sees them, whatever number the system put on them.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "trigger/midi_names.hpp"

namespace {

// One row of the table: a name as the system lists it and what should be left of it. Rows whose
// `listed` and `plain` are equal guard against removing too much.
struct NameCase {
    // Becomes the last part of the test's name, so it must be unique in the table and use only
    // letters and digits.
    const char* name;
    const char* listed;
    const char* plain;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in its messages;
// otherwise it would dump the struct's raw bytes.
void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.name;
}

class PlainMidiName : public testing::TestWithParam<NameCase> {};

// Each row runs as a test of its own, so one wrong name does not hide the others.
TEST_P(PlainMidiName, DropsTheSystemsNumbersOnly) {
    EXPECT_EQ(plainMidiName(GetParam().listed), GetParam().plain);
}

// The rows come in groups by naming scheme, each with near misses. A trailing " 24:0" goes, but
// "Synth24:0" and "Synth 24:" stay whole, as a blank and both numbers are required. A leading "2-
// " goes, but "2-Synth" stays. In a2j names the client's " [24]" and the port's "[0] " are judged
// separately: with "[24]" and "[x]" in one name, only "[24]" goes. Pairs such as 24:0 and 28:0
// show that renumbering leaves the plain name the same.
INSTANTIATE_TEST_SUITE_P(
    Table, PlainMidiName,
    testing::Values(
        NameCase{"AlsaClientAndPort", "Synth:Synth MIDI 1 24:0", "Synth:Synth MIDI 1"},
        NameCase{"AlsaAfterReenumeration", "Synth:Synth MIDI 1 28:0", "Synth:Synth MIDI 1"},
        NameCase{"AlsaLargeNumbers", "Midi Through:Midi Through Port-0 14:0",
                 "Midi Through:Midi Through Port-0"},
        NameCase{"AlsaSecondPort", "Synth:Synth MIDI 2 24:1", "Synth:Synth MIDI 2"},
        NameCase{"JackHasNoNumbers", "otaflash-fakedev:midi_in", "otaflash-fakedev:midi_in"},
        NameCase{"WindowsSecondIdenticalDevice", "2- Synth", "Synth"},
        NameCase{"WindowsTenth", "10- Synth", "Synth"},
        NameCase{"WindowsFirstHasNoNumber", "Synth", "Synth"},
        NameCase{"NumberWithoutDashIsTheName", "2 Synth", "2 Synth"},
        NameCase{"DashWithoutBlankIsTheName", "2-Synth", "2-Synth"},
        NameCase{"NumbersWithoutBlankAreTheName", "Synth24:0", "Synth24:0"},
        NameCase{"OnlyOneNumberIsTheName", "Synth 24:", "Synth 24:"},
        NameCase{"ColonWithoutClientIsTheName", "Synth :0", "Synth :0"},
        NameCase{"NumbersAloneAreTheName", "24:0", "24:0"}, NameCase{"Empty", "", ""},
        // JACK's bridges of ALSA's sequencer.
        NameCase{"A2jClientNumber", "a2j:Synth [24] (playback): Synth MIDI 1",
                 "a2j:Synth (playback): Synth MIDI 1"},
        NameCase{"A2jAfterReenumeration", "a2j:Synth [28] (playback): Synth MIDI 1",
                 "a2j:Synth (playback): Synth MIDI 1"},
        NameCase{"A2jWithPortNumber", "a2j:Midi Through [14] (playback): [0] Midi Through Port-0",
                 "a2j:Midi Through (playback): Midi Through Port-0"},
        NameCase{"A2jCapture", "a2j:STUDIO 2 [20] (capture): STUDIO 2 MIDI 1",
                 "a2j:STUDIO 2 (capture): STUDIO 2 MIDI 1"},
        NameCase{"A2jUniqueNamesHaveNoNumber", "a2j:Synth (playback): Synth MIDI 1",
                 "a2j:Synth (playback): Synth MIDI 1"},
        NameCase{"A2jBracketsWithoutNumberAreTheName", "a2j:Synth [] (playback): Synth",
                 "a2j:Synth [] (playback): Synth"},
        NameCase{"A2jBracketsWithoutBlankAreTheName", "a2j:Synth[24] (playback): Synth",
                 "a2j:Synth[24] (playback): Synth"},
        NameCase{"A2jPortBracketWithoutNumberIsTheName", "a2j:Synth [24] (playback): [x] Synth",
                 "a2j:Synth (playback): [x] Synth"},
        NameCase{"PipeWireBridgeHasNoClientNumber", "Midi-Bridge:Synth:(playback_0) Synth MIDI 1",
                 "Midi-Bridge:Synth:(playback_0) Synth MIDI 1"},
        NameCase{"PipeWireNewerBridge", "Midi-Bridge:Synth: Synth MIDI 1 (playback)",
                 "Midi-Bridge:Synth: Synth MIDI 1 (playback)"}),
    [](const testing::TestParamInfo<NameCase>& param) { return std::string(param.param.name); });

}  // namespace
