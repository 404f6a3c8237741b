// Everything that arrives from the box: dispatch by status byte, the input log, reassembly of
// split system-exclusive messages, MIDI Time Code, and the box's private replies.

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "protocol/kelsr.h"
#include "protocol/midisr.h"
#include "protocol/windowapi.h"

namespace midisr {
namespace {

// prefix + the hex text of the first n bytes, at the top of the input log while it shows.
void logline(std::string_view prefix, const MemoryBlock& block, std::size_t n) {
    quorel::PortsWindowApi& w = quorel::midiio();
    if (!w.inputLogVisible()) return;
    std::string line(prefix);
    line += kelsr::mb2hex(block, static_cast<int32_t>(std::min(n, block.size())));
    w.insertInputRow(line);
}

// Two decimal digits of a time field as the position display takes them; values above 99
// (never sent by a sane box) give the characters that follow '9', as they always have.
void appendD(std::string& s, int32_t v) {
    s += static_cast<char>(48 + v / 10);
    s += static_cast<char>(48 + v % 10);
}

std::string tctext(int32_t h, int32_t m, int32_t s, int32_t f) {
    std::string t;
    t.reserve(11);
    appendD(t, h);
    t += ':';
    appendD(t, m);
    t += ':';
    appendD(t, s);
    t += ':';
    appendD(t, f);
    return t;
}

// Length of the message proper: up to its F7, or the whole count when it has none.
std::size_t bodylength(const MemoryBlock& block, std::size_t len) {
    for (std::size_t i = 1; i < len; ++i)
        if (block[i] == 0xF7) return i;
    return len;
}

// Data bytes of a private reply that the message really carries: those of the groups whose
// flag byte lies inside the body. Never more than the count byte announces.
int32_t carried(const MemoryBlock& block, std::size_t body) {
    if (body < 5) return 0;
    int32_t n = block[4];
    int32_t have = 0;
    for (int32_t i = 0; n > 0; ++i) {
        const int32_t r = std::min(n, 7);
        if (static_cast<std::size_t>(5 + 8 * i + r) >= body) break;
        have += r;
        n -= r;
    }
    return have;
}

void configreply(quorel::ConfigMirror& (quorel::MainWindowApi::*mirror)(), const MemoryBlock& block,
                 int32_t have) {
    if (have >= 1) {
        quorel::ConfigMirror& m = (quorel::mainwin().*mirror)();
        const int32_t d0 = block[5];
        // Entries past the mirror's end have nowhere to go; those that fit are kept.
        for (int32_t i = 0; i + 1 < have && d0 + i < static_cast<int32_t>(m.size()); ++i)
            m[static_cast<std::size_t>(d0 + i)] = block[static_cast<std::size_t>(6 + i)];
    }
    quorel::mainwin().updconf();
}

void revision(const MemoryBlock& block, int32_t have) {
    // Each text shows what this reply carries whole (the core revision d0 to d5, the main
    // revision d6 to d9), or nothing: an earlier reply's numbers beside this one's would
    // pass for one box's revisions.
    auto x = [&](int k) { return kelsr::byte2hex(block[static_cast<std::size_t>(5 + k)]); };
    quorel::mainwin().setCorerev(have >= 6 ? "Core " + x(2) + "." + x(3) + " Build " + x(4) + "." +
                                                 x(5) + " HW " + x(0) + "." + x(1)
                                           : std::string());
    quorel::mainwin().setMainrev(
        have >= 10 ? "Main " + x(6) + "." + x(7) + " Build " + x(8) + "." + x(9) : std::string());
}

MemoryBlock& buffer() {
    Module& m = state();
    if (!m.sysxmb) init();
    return *m.sysxmb;
}

// One byte into the reassembly buffer; false when it does not fit, and then the message being
// collected is dropped up to the next opening packet.
bool collect(uint8_t b) {
    Module& m = state();
    MemoryBlock& buf = buffer();
    if (m.sysxdrop) return false;
    if (m.sysxlen < 0 || static_cast<std::size_t>(m.sysxlen) >= buf.size()) {
        m.sysxdrop = true;
        return false;
    }
    buf[static_cast<std::size_t>(m.sysxlen)] = b;
    ++m.sysxlen;
    return true;
}

} // namespace

void init() {
    state().sysxmb.emplace(128);
}

void parsemidimb3(const MemoryBlock& block) {
    if (block.empty()) return;
    if (block[0] >= 0x80)
        parsemidi(block);
    else
        sysxdata(block);
}

void parsemidi(const MemoryBlock& block) {
    if (block.empty()) return;
    const uint8_t s = block[0];
    if (s >= 0xF8) {
        logline("realtime: ", block, block.size());
        return;
    }
    switch (s & 0xF0) {
    case 0x80:
        logline("note off: ", block, block.size());
        break;
    case 0x90:
        break;
    case 0xA0:
        logline("poly key pressure: ", block, block.size());
        break;
    case 0xB0:
        logline("control change: ", block, block.size());
        break;
    case 0xC0:
        logline("program change: ", block, block.size());
        break;
    case 0xD0:
        logline("Channel Pressure: ", block, block.size());
        break;
    case 0xE0:
        logline("Pitch Wheel: ", block, block.size());
        break;
    case 0xF0:
        parsesyscommon(block);
        break;
    default:
        break; // a data byte where a status belongs
    }
}

void parsemidistr(const std::string& data) {
    if (data.empty()) return;
    MemoryBlock& copy = state().rxcopy;
    copy.resize(data.size());
    std::memcpy(copy.data(), data.data(), data.size());
    parsesysx(copy, static_cast<int32_t>(data.size()));
}

void parsesyscommon(const MemoryBlock& block) {
    if (block.empty()) return;
    switch (block[0]) {
    case 0xF0:
        if (block.size() > 3) {
            // Complete in one packet: parsed from a copy, the reassembly left as it is.
            MemoryBlock& copy = state().rxcopy;
            copy.resize(block.size());
            std::memcpy(copy.data(), block.data(), block.size());
            parsesysx(copy, static_cast<int32_t>(block.size()));
        } else {
            sysxstart(block);
        }
        break;
    case 0xF1:
        if (block.size() > 1) parseMTC(block[1]);
        break;
    case 0xF7:
        if (collect(0xF7)) parsesysx(buffer(), state().sysxlen);
        break;
    default:
        break;
    }
}

void sysxstart(const MemoryBlock& block) {
    Module& m = state();
    MemoryBlock& buf = buffer();
    buf.resize(64);
    const std::size_t n = std::min(block.size(), buf.size());
    std::memcpy(buf.data(), block.data(), n);
    m.sysxlen = static_cast<int32_t>(n);
    m.sysxdrop = false;
}

void sysxdata(const MemoryBlock& block) {
    Module& m = state();
    for (std::size_t i = 0; i < block.size(); ++i) {
        const uint8_t b = block[i];
        if (!collect(b)) return; // dropped whole: nothing more of it is looked at
        if (b == 0xF7) parsesysx(buffer(), m.sysxlen);
    }
}

void parsesysx(MemoryBlock& block, int32_t count) {
    const std::size_t len = std::min(static_cast<std::size_t>(std::max(count, 0)), block.size());
    if (len >= 2 && block[1] == 0x00) return;
    logline("parsesysx: ", block, len);
    if (len < 4) return;
    const uint8_t id = block[1];
    const uint8_t cmd = block[3];
    const std::size_t body = bodylength(block, len);
    if (id == 0x7F) {
        if (cmd == 0x01 && body >= 9)
            quorel::mainwin().updpoz(tctext(block[5] & 0x1F, block[6], block[7], block[8]));
        return;
    }
    if (id != 0x7E || cmd == 0x7E) return;
    if (cmd == 0x7F) {
        if (state().downfw) binacknowledged();
        return;
    }
    m72h8(block);
    const int32_t have = carried(block, body);
    switch (cmd) {
    case 0x21:
        revision(block, have);
        break;
    case 0x24:
        if (have >= 1) quorel::mainwin().gpinDisplay(block[5]);
        break;
    case 0x25:
        configreply(&quorel::MainWindowApi::Uconfig, block, have);
        break;
    case 0x26:
        configreply(&quorel::MainWindowApi::iconfig, block, have);
        break;
    case 0x2C:
        configreply(&quorel::MainWindowApi::mconfig, block, have);
        break;
    default:
        break;
    }
}

void parseMTC(uint8_t b) {
    Module& m = state();
    // The "mtc" box shows plain hex: no leading zero.
    const std::string hex = kelsr::byte2hex(b);
    quorel::midiio().setMtcText(b < 0x10 ? hex.substr(1) : hex);
    const int32_t v = b & 15;
    switch (b >> 4) {
    case 0:
        m.qff = (m.qff & 0xF0) | v;
        break;
    case 1:
        m.qff = (m.qff & 0x0F) | (v * 16);
        break;
    case 2:
        m.qfs = (m.qfs & 0xF0) | v;
        break;
    case 3:
        m.qfs = (m.qfs & 0x0F) | (v * 16);
        break;
    case 4:
        m.qfm = (m.qfm & 0xF0) | v;
        break;
    case 5:
        m.qfm = (m.qfm & 0x0F) | (v * 16);
        break;
    case 6:
        m.qfh = (m.qfh & 0xF0) | v;
        break;
    case 7:
        m.qfh = ((m.qfh & 0x0F) | (v * 16)) & 0x1F;
        quorel::mainwin().updpoz(tctext(m.qfh, m.qfm, m.qfs, m.qff));
        break;
    default:
        break;
    }
}

} // namespace midisr
