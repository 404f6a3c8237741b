// The ALSA sequencer back-end as far as it runs without a sequencer device: the failure to
// make a client, and the translation between sequencer events and MIDI bytes. What needs the
// kernel's sequencer is in alsa/, run inside the test machine.
#include <gtest/gtest.h>

#include "platform/midikit/core/alsa/alsacore.h"
#include "platform/midikit/core/corekit.h"
#include "platform/midikit/kit.h"
#include "support/sequencer.h"

using namespace midikit;
using Bytes = std::vector<uint8_t>;

TEST(AlsaCore, WithoutASequencerTheClientHasNoHandle) {
    if (testsupport::hasSequencerDevice()) GTEST_SKIP() << "this machine has a sequencer";
    reset();
    EXPECT_FALSE(coreKitAvailable());
    MidiClientKit client;
    client.Init(NewCFStringKit("CoreMIDI"));
    EXPECT_EQ(client.Handle(), 0u);
    EXPECT_NE(client.Lasterror(), 0);
    auto port = std::make_shared<MidiPortKit>();
    client.CreateInputPort(NewCFStringKit("inport"), port);
    EXPECT_NE(client.Lasterror(), 0);
    EXPECT_EQ(client.NumberOfSources(), 0);
    EXPECT_EQ(client.NumberOfDestinations(), 0);
    EXPECT_EQ(client.FindObjectByUniqueID(0x01000102), nullptr);
    reset();
}

TEST(AlsaCore, EveryShortMessageSurvivesEncodeAndDecode) {
    const Bytes messages[] = {
        {0x80, 0x3C, 0x40},
        {0x91, 0x3C, 0x7F},
        {0x92, 0x3C, 0x00},
        {0xA3, 0x10, 0x20},
        {0xB4, 0x07, 0x64},
        {0xC5, 0x05},
        {0xD6, 0x33},
        {0xE7, 0x00, 0x40},
        {0xE0, 0x7F, 0x7F},
        {0xE0, 0x00, 0x00},
        {0xF1, 0x25},
        {0xF2, 0x10, 0x20},
        {0xF3, 0x03},
        {0xF6},
        {0xF8},
        {0xFA},
        {0xFB},
        {0xFC},
        {0xFE},
        {0xFF},
    };
    for (const auto& m : messages) {
        std::vector<snd_seq_event_t> events;
        ASSERT_TRUE(alsa::encodeMessages(m, events)) << int(m[0]);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(alsa::decodeEvent(events[0]), m) << int(m[0]);
    }
}

TEST(AlsaCore, PacketsAreSplitIntoEventsAndSysexStaysWhole) {
    Bytes packet{0x90, 0x3C, 0x7F, 0x80, 0x3C, 0x00, 0xF0, 0x7E, 0x7F, 0x11, 0x00, 0xF7};
    std::vector<snd_seq_event_t> events;
    ASSERT_TRUE(alsa::encodeMessages(packet, events));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].type, SND_SEQ_EVENT_SYSEX);
    EXPECT_EQ(alsa::decodeEvent(events[2]), (Bytes{0xF0, 0x7E, 0x7F, 0x11, 0x00, 0xF7}));

    const Bytes bad[] = {{}, {0x3C}, {0x90, 0x3C}, {0x90, 0x3C, 0x80}, {0xF7}, {0xF4}};
    for (const auto& b : bad) {
        std::vector<snd_seq_event_t> ev;
        EXPECT_FALSE(alsa::encodeMessages(b, ev)) << b.size();
    }
}

TEST(AlsaCore, EventsWithoutMidiDecodeToNothing) {
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    ev.type = SND_SEQ_EVENT_PORT_SUBSCRIBED;
    EXPECT_TRUE(alsa::decodeEvent(ev).empty());
    // A 14-bit controller arrives as its two 7-bit halves.
    snd_seq_ev_clear(&ev);
    ev.type = SND_SEQ_EVENT_CONTROL14;
    ev.data.control.channel = 2;
    ev.data.control.param = 7;
    ev.data.control.value = (0x12 << 7) | 0x34;
    EXPECT_EQ(alsa::decodeEvent(ev), (Bytes{0xB2, 0x07, 0x12, 0xB2, 0x27, 0x34}));
    // SysEx without variable data is nothing rather than garbage.
    snd_seq_ev_clear(&ev);
    ev.type = SND_SEQ_EVENT_SYSEX;
    EXPECT_TRUE(alsa::decodeEvent(ev).empty());
}

TEST(AlsaCore, AddressesAndUniqueIdsRoundTrip) {
    for (int c : {0, 14, 128, 255})
        for (int p : {0, 1, 254}) {
            uint32_t ref = alsa::addressRef(c, p);
            EXPECT_NE(ref, 0u);
            EXPECT_EQ(alsa::refClient(ref), c);
            EXPECT_EQ(alsa::refPort(ref), p);
        }
}
