// The simulated box's reading of a raw MIDI byte stream: a device hands over bytes cut anywhere,
// and the box must still see each message whole, or tests over the raw device judge garbage.
#include <gtest/gtest.h>

#include "boxsim/rawmidibox.h"
#include "support/fakes.h"

using boxsim::Bytes;
using testsupport::hex;

namespace {
std::vector<Bytes> parse(const Bytes& stream, std::size_t piece) {
    boxsim::RawMidiParser parser;
    std::vector<Bytes> out;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        std::size_t n = std::min(piece, stream.size() - at);
        parser.feed(std::span<const uint8_t>(stream).subspan(at, n),
                    [&](const Bytes& m) { out.push_back(m); });
    }
    return out;
}
} // namespace

TEST(RawMidiParser, SplitsTheStreamIntoMessagesWhereverTheReadsCutIt) {
    struct Case {
        const char* stream;
        std::vector<const char*> messages;
    };
    const Case cases[] = {
        {"90 3C 7F 3C 00 40 7F", {"90 3C 7F", "90 3C 00", "90 40 7F"}}, // running status
        {"C0 05 06 D1 10", {"C0 05", "C0 06", "D1 10"}},
        {"F0 7E 7F F8 11 00 F7", {"F8", "F0 7E 7F 11 00 F7"}}, // real-time inside SysEx
        {"90 3C FE 7F", {"FE", "90 3C 7F"}},                   // and inside a short message
        {"F0 01 02 90 3C 7F", {"90 3C 7F"}},                   // SysEx cut short is dropped
        {"90 3C 7F F3 01 3C 00", {"90 3C 7F", "F3 01"}},       // system common ends running status
        {"3C 7F F7 F4 F1 25 F2 10 20 F6", {"F1 25", "F2 10 20", "F6"}}, // strays ignored
        {"F0 7F 7F 06 02 F7 F0 7F 7F 06 01 F7", {"F0 7F 7F 06 02 F7", "F0 7F 7F 06 01 F7"}},
    };
    for (const auto& c : cases) {
        std::vector<Bytes> want;
        for (const char* m : c.messages)
            want.push_back(hex(m));
        Bytes stream = hex(c.stream);
        for (std::size_t piece = 1; piece <= stream.size(); ++piece)
            EXPECT_EQ(parse(stream, piece), want) << c.stream << " in pieces of " << piece;
    }
}

TEST(RawMidiParser, ALongSysexArrivesWholeAcrossManyReads) {
    Bytes sysex{0xF0, 0x7E, 0x7F, 0x04};
    for (int i = 0; i < 16384; ++i)
        sysex.push_back(uint8_t(i % 128));
    sysex.push_back(0xF7);
    Bytes stream = sysex;
    stream.insert(stream.begin() + 5000, 0xF8);
    EXPECT_EQ(parse(stream, 256), (std::vector<Bytes>{{0xF8}, sysex}));
}
