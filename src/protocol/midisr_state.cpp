/*
 * Keeps the protocol module's single shared state and puts it back to its starting values.
 */
#include "protocol/midisr.h"

namespace midisr {

// Function-local static: every caller works on the same Module, made on first use.
Module& state() {
    static Module m;
    return m;
}

void reset() {
    Module& m = state();
    // Swapping with an empty vector also frees the image's storage.
    std::vector<uint8_t>().swap(m.image);
    m.imagepos = 0;
    m.update = true;
    m.downfw = false;
    m.sentlen = 0;
    m.midiidbyte = 0x7F;
    m.midistd = 0x20;
    // buffer() makes a new 128-byte one through init() on its next use.
    m.sysxmb.reset();
    m.sysxlen = 0;
    m.qff = m.qfs = m.qfm = m.qfh = 0;
    m.sysxdrop = false;
    m.rxcopy = MemoryBlock();
    m.fwrefused = false;
    m.fwsending = false;
    m.fwunacked = 0;
    m.fwsent.clear();
    m.fwexposed = 0;
    m.fwgaps = 0;
    m.fwprogress = {};
    m.fwstalled = false;
    m.fwrun = 0;
    m.fwpath.clear();
    m.fwport = 0;
    m.fwbase = {};
    m.fwunfinished = false;
    m.fwclock = nullptr;
    m.fwsettling = false;
}

} // namespace midisr
