// The simulated box itself, over the device loopback: it must answer as the box does, or the
// tests built on it prove nothing.
#include <gtest/gtest.h>

#include "boxsim/box.h"
#include "support/waitfor.h"

using boxsim::Box;
using boxsim::Bytes;
using testsupport::waitFor;

namespace {
// Every message the box sends is appended to out in the order it was sent.
struct Harness {
    Box box;
    std::vector<Bytes> out;
    Harness() {
        box.send = [this](const Bytes& b) { out.push_back(b); };
    }
};
Bytes payload(const Bytes& m) {
    // Drops the five header bytes and the closing F7, then unpacks the rest, using byte 4 as the
    // count of data bytes.
    return boxsim::unpack7(std::span<const uint8_t>(m).subspan(5, m.size() - 6), m[4]);
}
} // namespace

TEST(BoxSim, PackingMatchesTheBoxFormat) {
    // Three data bytes: the low seven bits of each go in order, then one byte holds their top
    // bits, bit i for byte i, so 0x81 and 0xFF give 1 + 4 = 5.
    EXPECT_EQ(boxsim::sysex7e(0x0A, Bytes{0x81, 0x02, 0xFF}), (Bytes{0xF0, 0x7E, 0x7F, 0x0A, 0x03, 0x01, 0x02, 0x7F, 0x05, 0xF7}));
    // The top bits of bytes 0, 2, 4 and 6 give 0x55.
    EXPECT_EQ(boxsim::pack7(Bytes{0x80, 0, 0x80, 0, 0x80, 0, 0x80}).back(), 0x55);
    for (std::size_t n = 0; n < 30; ++n) {
        Bytes d(n);
        for (std::size_t i = 0; i < n; ++i) d[i] = uint8_t(i * 37 + 0x80);
        EXPECT_EQ(boxsim::unpack7(boxsim::pack7(d), n), d) << n;
        // Five header bytes, F7, n data bytes and one top-bit byte for each started group of
        // seven, so n = 8 gives 6 + 8 + 2 = 16.
        EXPECT_EQ(boxsim::sysex7e(1, d).size(), 6 + n + (n + 6) / 7);
    }
}

TEST(BoxSim, AnswersRequestsAndTakesWrites) {
    Harness h;
    h.box.receive(Bytes{0xF0, 0x7E, 0x7F, 0x0C, 0x02, 0x04, 0x03, 0x00, 0xF7}); // block 12, offset 4 = 3
    h.box.receive(Bytes{0xF0, 0x7E, 0x7F, 0x07, 0x00, 0xF7});
    EXPECT_EQ(h.box.block(12)[4], 3);
    EXPECT_EQ(h.box.commits, 1);
    // The answer to command 0x1C comes as command 0x2C with a 34-byte payload; the 3 written to
    // offset 4 appears at index 5, one past its offset.
    h.box.receive(Bytes{0xF0, 0x7E, 0x7F, 0x1C, 0x01, 0x00, 0x00, 0xF7});
    ASSERT_EQ(h.out.size(), 1u);
    EXPECT_EQ(h.out[0][3], 0x2C);
    Bytes d = payload(h.out[0]);
    ASSERT_EQ(d.size(), 34u);
    EXPECT_EQ(d[0], 0);
    EXPECT_EQ(d[1 + 4], 3);
    h.box.receive(Bytes{0xF0, 0x7E, 0x7F, 0x11, 0x00, 0xF7});
    EXPECT_EQ(h.out[1], boxsim::sysex7e(0x21, h.box.revision));
    h.box.receive(Bytes{0xF0, 0x7E, 0x7F, 0x14, 0x00, 0xF7});
    EXPECT_EQ(payload(h.out[2]), Bytes{h.box.gpin});
    // One data byte 0x45 with top-bit byte 0x01 unpacks to 0x45 | 0x80 = 0xC5.
    h.box.receive(Bytes{0xF0, 0x7E, 0x7F, 0x0A, 0x01, 0x45, 0x01, 0xF7});
    EXPECT_EQ(h.box.gpout, 0xC5);
    // A firmware block is acknowledged; an empty one too.
    h.box.receive(boxsim::sysex7e(0x04, Bytes{1, 2, 0x83}));
    h.box.receive(boxsim::sysex7e(0x04, Bytes{}));
    // Three earlier answers plus two acknowledgements make five.
    ASSERT_EQ(h.out.size(), 5u);
    // The acknowledgement is command 0x7F with no data.
    EXPECT_EQ(h.out[3], (Bytes{0xF0, 0x7E, 0x7F, 0x7F, 0x00, 0xF7}));
    EXPECT_EQ(h.box.firmware, (std::vector<Bytes>{{1, 2, 0x83}, {}}));
    // Split over several pieces, as packets may be.
    h.box.receive(Bytes{0xF0, 0x7E});
    h.box.receive(Bytes{0x7F, 0x11, 0x00});
    h.box.receive(Bytes{0xF7});
    EXPECT_EQ(h.out.size(), 6u);
    // Nine messages were received up to here, and the three pieces count as one, so received holds
    // whole joined messages and not the pieces.
    EXPECT_EQ(h.box.received.size(), 9u);
}

TEST(BoxSim, ASlowBoxAnswersBlocksLaterAndInOrderAndOneAnswerCanBeWithheld) {
    Harness h;
    h.box.withholdAck = 1;
    h.box.ackDelayMs = 1;
    for (uint8_t k = 0; k < 3; ++k)
        h.box.receive(boxsim::sysex7e(0x04, Bytes{k}));
    // With ackDelayMs set, no acknowledgement is sent during receive.
    EXPECT_TRUE(h.out.empty()) << "not at once";
    // One acknowledgement is withheld, so three blocks bring two, yet firmware keeps all three
    // blocks.
    ASSERT_TRUE(waitFor([&] { return h.out.size() == 2; }));
    EXPECT_EQ(h.box.firmware, (std::vector<Bytes>{{0}, {1}, {2}}));
    h.box.receive(boxsim::sysex7e(0x04, Bytes{}));
    // A fourth block brings one more acknowledgement, so only a single answer is ever withheld.
    ASSERT_TRUE(waitFor([&] { return h.out.size() == 3; }));
}

TEST(BoxSim, MessagesTooShortToCarryACommandAreRecordedAndIgnored) {
    Harness h;
    const Bytes shortOnes[] = {{0xF0, 0xF7}, {0xF0, 0x7E, 0x7F, 0xF7}, {0xF0, 0x7E, 0x7F, 0x11, 0xF7},
                               {0xF0, 0x7F, 0x7F, 0x06, 0xF7}};
    for (const Bytes& m : shortOnes) h.box.receive(m);
    // Each short message is still recorded in received, but none gets an answer.
    EXPECT_EQ(h.box.received.size(), std::size(shortOnes));
    EXPECT_TRUE(h.out.empty());
}

TEST(BoxSim, PlaysTimecodeUntilStoppedAndAnswersLocate) {
    Harness h;
    h.box.receive(Bytes{0xF0, 0x7F, 0x7F, 0x06, 0x44, 0x06, 0x01, 0x21, 0x02, 0x03, 0x04, 0x00, 0xF7});
    ASSERT_EQ(h.out.size(), 1u);
    // The answer to the locate is a full timecode message carrying the requested hours byte 0x21,
    // minutes 02, seconds 03 and frames 04.
    EXPECT_EQ(h.out[0], (Bytes{0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x21, 0x02, 0x03, 0x04, 0xF7}));
    h.box.receive(Bytes{0xF0, 0x7F, 0x7F, 0x06, 0x02, 0xF7});
    // The first output is the locate answer; the eight that follow are the quarter frames of the
    // playing timecode.
    ASSERT_TRUE(waitFor([&] { return h.out.size() >= 9; }));
    // Eight quarter frames: frames 04, seconds 03, minutes 02, hours 01 with the 25 fps bits.
    Bytes pieces;
    for (int i = 1; i <= 8; ++i) {
        ASSERT_EQ(h.out[i][0], 0xF1);
        pieces.push_back(h.out[i][1]);
    }
    // The high nibble is the piece index 0 to 7 and the low nibble is half of a field, low half
    // first; 0x21 splits into 0x61 and 0x72.
    EXPECT_EQ(pieces, (Bytes{0x04, 0x10, 0x23, 0x30, 0x42, 0x50, 0x61, 0x72}));
    h.box.receive(Bytes{0xF0, 0x7F, 0x7F, 0x06, 0x01, 0xF7});
    EXPECT_FALSE(h.box.playing());
}
