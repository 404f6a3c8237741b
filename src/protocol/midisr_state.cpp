#include "protocol/midisr.h"

namespace midisr {

Module& state() {
    static Module m;
    return m;
}

void reset() {
    Module& m = state();
    if (m.stream.is_open())
        m.stream.close();
    m.stream.clear();
    m.update = true;
    m.downfw = false;
    m.sentlen = 0;
    m.midiidbyte = 0x7F;
    m.midistd = 0x20;
    m.sysxmb.reset();
    m.sysxlen = 0;
    m.qff = m.qfs = m.qfm = m.qfh = 0;
    m.sysxdrop = false;
    m.rxcopy = MemoryBlock();
    m.fwpending = false;
    m.fwpendlen = 0;
    m.fwpendbytes = {};
    m.fwsending = false;
}

} // namespace midisr
