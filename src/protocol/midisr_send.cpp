// Messages to the box: the private system-exclusive messages with their 7-bit packing, and
// the MIDI Machine Control transport and locate commands.

#include <array>
#include <initializer_list>
#include <iterator>
#include <string>

#include "platform/desktop.h"
#include "protocol/kelsr.h"
#include "protocol/midisr.h"
#include "protocol/windowapi.h"

namespace midisr {
namespace {

// Every byte between F0 and F7 must be a 7-bit data byte: one with bit 7 set would end the
// message early on the wire or be taken for a status byte by the box.
bool allSevenBit(std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes)
        if (b >= 0x80) return false;
    return true;
}

void send(const MemoryBlock& block) {
    // The ports window has told the user about a refusal or a send error; senders carry on
    // as if the message had gone out.
    quorel::midiio().outlong(block);
}

// Group count of n data bytes: one flag byte for every started group of seven.
int32_t groupsOf(int32_t n) {
    return n / 7 + (n % 7 != 0 ? 1 : 0);
}

} // namespace

void cmd7e(uint8_t cmd) {
    if (!allSevenBit({cmd})) return;
    MemoryBlock block{0xF0, 0x7E, state().midiidbyte, cmd, 0x00, 0xF7};
    send(block);
}

void rqconfig(uint8_t cmd, uint8_t start) {
    if (!allSevenBit({cmd, start})) return;
    MemoryBlock block{0xF0, 0x7E, state().midiidbyte, cmd, 0x01, start, 0x00, 0xF7};
    send(block);
}

void rqallconfig() {
    rqconfig(0x15, 0);
    rqconfig(0x16, 0);
    rqconfig(0x16, 8);
    rqconfig(0x16, 16);
    rqconfig(0x1C, 0);
    cmd7e(0x11);
}

void setconfig(uint8_t type, uint8_t offset, uint8_t value) {
    if (state().update) return;
    // A selector with no chosen row passes 255; such a write (and its 07) is not sent.
    if (!allSevenBit({type, offset, value})) return;
    MemoryBlock block{0xF0, 0x7E, state().midiidbyte, type, 0x02, offset, value, 0x00, 0xF7};
    send(block);
    cmd7e(0x07);
}

void midi8bit(MemoryBlock& block) {
    midi8bitsent(block);
}

bool midi8bitsent(MemoryBlock& block) {
    if (block.size() < 5) return false;
    const uint8_t cmd = block[3];
    const int32_t n = block[4];
    if (!allSevenBit({cmd, static_cast<uint8_t>(n)})) return false;
    const int32_t g = groupsOf(n);
    const std::size_t length = static_cast<std::size_t>(6 + n + g);
    // A block too short for the data it announces would be written past its end.
    if (block.size() < length) return false;
    block[0] = 0xF0;
    block[1] = 0x7E;
    block[2] = state().midiidbyte;
    for (int32_t i = 0; i < g; ++i) {
        const int32_t count = 7 * (i + 1) <= n ? 7 : n - 7 * i;
        h82m7(block, 5 + 8 * i, count);
    }
    block[length - 1] = 0xF7;
    block.resize(length);
    return quorel::midiio().outlong(block);
}

void h82m7(MemoryBlock& block, int32_t first, int32_t count) {
    if (first < 0 || count < 0 || static_cast<std::size_t>(first) + count >= block.size()) return;
    uint8_t flag = 0;
    for (int32_t j = 0; j < count; ++j) {
        flag = static_cast<uint8_t>(flag << 1);
        uint8_t& b = block[static_cast<std::size_t>(first + j)];
        if (b & 0x80) {
            b &= 0x7F;
            flag |= 1;
        }
    }
    block[static_cast<std::size_t>(first + count)] = flag;
}

void m7h8(MemoryBlock& block, int32_t count, int32_t source, int32_t destination) {
    // The group and its flag byte must lie inside the block, and so must the bytes written;
    // a truncated message keeps the group packed.
    if (count < 0 || count > 7 || source < 0 || destination < 0) return;
    if (static_cast<std::size_t>(source) + count >= block.size() ||
        static_cast<std::size_t>(destination) + count > block.size())
        return;
    uint8_t d =
        static_cast<uint8_t>(block[static_cast<std::size_t>(source + count)] << (7 - count));
    for (int32_t j = 0; j < count; ++j) {
        d = static_cast<uint8_t>(d << 1);
        const uint8_t b = block[static_cast<std::size_t>(source + j)];
        block[static_cast<std::size_t>(destination + j)] =
            (d & 0x80) ? static_cast<uint8_t>(b | 0x80) : b;
    }
}

void m72h8(MemoryBlock& block) {
    if (block.size() < 5) return;
    int32_t n = block[4];
    int32_t source = 5, destination = 5;
    while (n > 7) {
        m7h8(block, 7, source, destination);
        source += 8;
        destination += 7;
        n -= 7;
    }
    if (n != 0) m7h8(block, n, source, destination);
}

void midicmd1(int32_t code) {
    uint8_t command = 0x00;
    switch (code) {
    case 1:
        command = 0x01;
        break; // stop
    case 2:
        command = 0x09;
        break; // pause
    case 3:
        command = 0x02;
        break; // play
    case 5:
        command = 0x04;
        break; // fast forward
    case 6:
        command = 0x05;
        break; // rewind
    default:
        break;
    }
    MemoryBlock block{0xF0, 0x7F, state().midiidbyte, 0x06, command, 0xF7};
    send(block);
}

namespace {

struct LocateField {
    const char* name;
    int32_t value;  // as the field reads
    int32_t offset; // added as it goes into the message
};

std::array<LocateField, 4> locateFields(const std::string& text) {
    const auto [h, m, s, f] = kelsr::timecodeFields(text);
    return {
        {{"hours", h, state().midistd}, {"minutes", m, 0}, {"seconds", s, 0}, {"frames", f, 0}}};
}

// A field that does not fit a data byte is not sent at all: masked to seven bits it would
// locate the machine somewhere else, and with bit 7 set the box would take it for a status.
const LocateField* unfitLocateField(const std::array<LocateField, 4>& fields) {
    for (const LocateField& field : fields)
        if (field.value > 0x7F - field.offset) return &field;
    return nullptr;
}

} // namespace

bool locatefits(const std::string& text) {
    return unfitLocateField(locateFields(text)) == nullptr;
}

void midilocate(const std::string& text) {
    const auto fields = locateFields(text);
    if (const LocateField* field = unfitLocateField(fields)) {
        platform::desktop().messageBox("Locate to " + text + " not sent: " + field->name + " " +
                                       std::to_string(field->value) +
                                       " do not fit the MIDI locate message (at most " +
                                       std::to_string(0x7F - field->offset) + ").");
        return;
    }
    // Time bytes at indexes 7 to 10, filled below.
    MemoryBlock block{0xF0, 0x7F, state().midiidbyte, 0x06, 0x44, 0x06, 0x01, 0, 0, 0, 0,
                      0x00, 0xF7};
    for (std::size_t i = 0; i < std::size(fields); ++i)
        block[7 + i] = static_cast<uint8_t>(fields[i].value + fields[i].offset);
    send(block);
}

void p2midi(const MemoryBlock& source, MemoryBlock& destination) {
    if (source.size() < 11 || destination.size() < 16) return;
    auto src = [&](std::size_t i) { return static_cast<unsigned>(source[i]); };
    auto bit = [&](std::size_t i, unsigned b) { return (src(i) >> b) & 1u; };
    const unsigned d6 = bit(2, 4) | bit(2, 2) << 2 | bit(2, 0) << 3 | bit(2, 1) << 4 |
                        bit(3, 0) << 5 | bit(3, 1) << 6;
    const unsigned out[10] = {
        d6,
        ((src(3) >> 2) & 0x3F) | bit(4, 0) << 6,
        (src(4) >> 1) & 0x7F,
        src(5) & 0x7F,
        ((src(6) << 1) & 0x7E) | bit(5, 7),
        ((src(6) >> 6) & 0x03) | ((src(7) << 2) & 0x7C),
        ((src(7) >> 5) & 0x07) | ((src(8) << 3) & 0x78),
        ((src(8) >> 4) & 0x0F) | ((src(9) << 4) & 0x70),
        ((src(9) >> 3) & 0x1F) | ((src(10) << 5) & 0x60),
        // Track 64 (bit 7 of the last source byte) has no place in the bitmap.
        (src(10) >> 2) & 0x1F,
    };
    for (std::size_t i = 0; i < 10; ++i)
        destination[6 + i] = static_cast<uint8_t>(out[i]);
}

} // namespace midisr
