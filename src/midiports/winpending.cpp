// Where the Windows-style back-end and its event pump plug in. Until they land, nothing
// makes a Windows MIDI object or a device object, so each routine finds none: listings add
// nothing, opens give false, sends go nowhere, and there is no thread to make or kill.
// The back-end's own file replaces this one.
#include "midiports/midiio.h"

void midiio::winRefreshmidi() {}
void midiio::winoutshort(const MidiMessageBlock&) {}
void midiio::winoutlong(const MidiMessageBlock&) {}
void midiio::winmidierror(int32_t) {}
bool midiio::winopenmidiin(const std::string&) {
    return false;
}
bool midiio::winopenmidiout(const std::string&) {
    return false;
}
void midiio::minopened() {}
void midiio::minclosed() {}
void midiio::moutclosed() {}
void midiio::moutopened() {}
void midiio::winminopen() {}
void midiio::winmoutopen() {}
void midiio::makeMidithread() {}
void midiio::killMidithread() {}
