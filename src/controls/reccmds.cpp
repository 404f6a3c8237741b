// The arm bitmap in the 9-pin record command and record tally, and in MIDI Machine Control.
#include <algorithm>

#include "controls/recpanel.h"
#include "protocol/kelsr.h"
#include "protocol/midisr.h"

namespace {

// Data bytes a received 9-pin message gives for the bitmap: its count, but no more than the
// message holds after its two command bytes and no more than the bitmap takes.
std::size_t datacount(std::span<const uint8_t> msg) {
    if (msg.size() < 2) return 0;
    const std::size_t n = msg[0] & 0x0F;
    return std::min({n, msg.size() - 2, recpanel::bitmapBytes});
}

} // namespace

void recpanel::setreccmd(std::span<const uint8_t> bits, int32_t n) {
    // Byte 9 is never written from here.
    const std::size_t count =
        n <= 0 ? 0 : std::min<std::size_t>({static_cast<std::size_t>(n), 9, bits.size()});
    std::copy_n(bits.begin(), count, reccmd.begin());
    updrectally();
}

std::string recpanel::buildcmd() {
    std::string s;
    s += static_cast<char>(0x44);
    s += static_cast<char>(0x30);
    for (std::size_t b = 0; b < 4; ++b)
        s += static_cast<char>(reccmd[b]);
    newcmd = false;
    return kelsr::appendsum(s);
}

void recpanel::parsereccmd(std::span<const uint8_t> msg) {
    const std::size_t n = datacount(msg);
    for (std::size_t i = 0; i < n; ++i)
        reccmd[i] = msg[i + 2];
    updrectally();
}

void recpanel::parserectally(std::span<const uint8_t> msg) {
    // A local change not yet sent wins over what the other side reports.
    if (newcmd) return;
    const std::size_t n = datacount(msg);
    bool changed = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (reccmd[i] != msg[i + 2]) {
            reccmd[i] = msg[i + 2];
            changed = true;
        }
    }
    if (changed) updrectally();
}

std::string recpanel::buildrectally(uint8_t q) {
    const std::size_t s = q >> 4;
    const std::size_t asked = q & 0x0F;
    // A stretch reaching past the bitmap carries what is there, and its count says so.
    const std::size_t n = s < bitmapBytes ? std::min(asked, bitmapBytes - s) : 0;
    std::string t;
    t += static_cast<char>(0x70 + n);
    t += static_cast<char>(0x30);
    for (std::size_t i = 0; i < n; ++i)
        t += static_cast<char>(reccmd[s + i]);
    return t;
}

platform::MemoryBlock recpanel::armsource() const {
    // Bytes 0..8 as the data of a 9-pin record tally of nine bytes.
    platform::MemoryBlock source(11);
    source[0] = 0x79;
    source[1] = 0x30;
    for (std::size_t b = 0; b < 9; ++b)
        source[2 + b] = reccmd[b];
    return source;
}

platform::MemoryBlock recpanel::buildmidicmd() {
    // The WRITE puts the bitmap two bytes later than p2midi does: made aside, then copied.
    platform::MemoryBlock bitmap(16);
    midisr::p2midi(armsource(), bitmap);
    platform::MemoryBlock mb(19);
    mb[0] = 0xF0;
    mb[1] = 0x7F;
    mb[2] = midisr::state().midiidbyte;
    mb[3] = 0x06; // command
    mb[4] = 0x40; // WRITE
    mb[5] = 0x0C; // bytes up to the F7
    mb[6] = 0x4F; // TRACK RECORD READY
    mb[7] = 0x0A; // bitmap length
    for (std::size_t i = 0; i < 10; ++i)
        mb[8 + i] = bitmap[6 + i];
    mb[18] = 0xF7;
    newcmd = false;
    midimb = mb;
    return mb;
}

platform::MemoryBlock recpanel::buildmiditally() {
    platform::MemoryBlock mb(17);
    mb[0] = 0xF0;
    mb[1] = 0x7F;
    mb[2] = midisr::state().midiidbyte;
    mb[3] = 0x07;                    // response
    mb[4] = 0x4F;                    // TRACK RECORD READY
    mb[5] = 0x0A;                    // bitmap length
    midisr::p2midi(armsource(), mb); // indexes 6..15
    mb[16] = 0xF7;
    midimb = mb;
    return mb;
}
