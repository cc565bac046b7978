#include <windows.h>
// after windows.h, which it needs
#include <mmsystem.h>

#include "common/utf16_win.hpp"
#include "trigger/midi_outputs.hpp"

// Windows Multimedia's list of MIDI output devices, by the names Windows gives them
// ("2- Synth" for a second identical device), read directly: RtMidi's listing object
// would write its warning again for a computer without MIDI outputs, and it appends each
// device's index to its name, which changes when a device re-enumerates.

bool openMidiOutputWatch() {
    return true;  // Windows Multimedia is always there
}

bool listMidiOutputNames(std::vector<std::string>& names) {
    names.clear();
    const UINT count = midiOutGetNumDevs();
    for (UINT number = 0; number < count; ++number) {
        MIDIOUTCAPSW caps{};
        if (midiOutGetDevCapsW(number, &caps, sizeof caps) != MMSYSERR_NOERROR) continue;
        names.push_back(toUtf8(caps.szPname));
    }
    return true;
}

void closeMidiOutputWatch() {}
