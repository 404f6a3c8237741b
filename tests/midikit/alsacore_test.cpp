// The ALSA sequencer back-end as far as it runs without a sequencer device: the failure to
// make a client, the translation between sequencer events and MIDI bytes, the joining of
// received system-exclusive pieces and the input thread's wait. What needs the kernel's
// sequencer is in alsa/, run inside the test machine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>

#include "platform/midikit/core/alsa/alsacodec.h"
#include "platform/midikit/core/alsa/alsacore.h"
#include "platform/midikit/core/alsa/alsahandoff.h"
#include "platform/midikit/core/corekit.h"
#include "platform/midikit/kit.h"
#include "support/coreclient.h"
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

// Each message must come back byte for byte from exactly one event: note-on with velocity zero
// (0x92 0x3C 0x00) stays a note-on instead of turning into a note-off, and pitch bend is tried at
// both ends, 0x7F 0x7F and 0x00 0x00.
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
        // The status byte in the failure message tells which of the messages broke.
        ASSERT_TRUE(alsa::encodeMessages(m, events)) << int(m[0]);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(alsa::decodeEvent(events[0]), m) << int(m[0]);
    }
}

TEST(AlsaCore, PacketsAreSplitIntoEventsAndSysexStaysWhole) {
    // Note-on, note-off and a six-byte SysEx make three events; the SysEx is the third and is one
    // event, not one per byte.
    Bytes packet{0x90, 0x3C, 0x7F, 0x80, 0x3C, 0x00, 0xF0, 0x7E, 0x7F, 0x11, 0x00, 0xF7};
    std::vector<snd_seq_event_t> events;
    ASSERT_TRUE(alsa::encodeMessages(packet, events));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].type, SND_SEQ_EVENT_SYSEX);
    EXPECT_EQ(alsa::decodeEvent(events[2]), (Bytes{0xF0, 0x7E, 0x7F, 0x11, 0x00, 0xF7}));

    // Each of these must be refused: empty input, a lone data byte, a note-on missing its
    // velocity, a status byte (0x80) where the velocity belongs, an end of SysEx with no start,
    // and the undefined status 0xF4.
    const Bytes bad[] = {{}, {0x3C}, {0x90, 0x3C}, {0x90, 0x3C, 0x80}, {0xF7}, {0xF4}};
    for (const auto& b : bad) {
        std::vector<snd_seq_event_t> ev;
        EXPECT_FALSE(alsa::encodeMessages(b, ev)) << b.size();
    }
}

TEST(AlsaCore, EventsWithoutMidiDecodeToNothing) {
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    // An event type that carries no MIDI, such as a subscription notice, gives an empty result.
    ev.type = SND_SEQ_EVENT_PORT_SUBSCRIBED;
    EXPECT_TRUE(alsa::decodeEvent(ev).empty());
    // A 14-bit controller arrives as its two 7-bit halves.
    snd_seq_ev_clear(&ev);
    ev.type = SND_SEQ_EVENT_CONTROL14;
    ev.data.control.channel = 2;
    ev.data.control.param = 7;
    // A value of (0x12 << 7) | 0x34 splits into controller 7 carrying 0x12 and controller 7 + 32 =
    // 0x27 carrying 0x34, both on channel 2.
    ev.data.control.value = (0x12 << 7) | 0x34;
    EXPECT_EQ(alsa::decodeEvent(ev), (Bytes{0xB2, 0x07, 0x12, 0xB2, 0x27, 0x34}));
    // SysEx without variable data is nothing rather than garbage.
    snd_seq_ev_clear(&ev);
    ev.type = SND_SEQ_EVENT_SYSEX;
    // After snd_seq_ev_clear the variable data has a null pointer and a length of zero.
    EXPECT_TRUE(alsa::decodeEvent(ev).empty());
}

TEST(AlsaCore, AddressesAndUniqueIdsRoundTrip) {
    // Every reference must be nonzero, even for client 0 with port 0, and both numbers must come
    // back unchanged across client numbers up to 255 and port numbers up to 254.
    for (int c : {0, 14, 128, 255})
        for (int p : {0, 1, 254}) {
            uint32_t ref = alsa::addressRef(c, p);
            EXPECT_NE(ref, 0u);
            EXPECT_EQ(alsa::refClient(ref), c);
            EXPECT_EQ(alsa::refPort(ref), p);
        }
}

using testsupport::sysexOf;

namespace {
// The end is clamped to the size, so the last slice of a message may be shorter than the others.
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
    return Bytes(b.begin() + long(from), b.begin() + long(std::min(to, b.size())));
}
} // namespace

TEST(AlsaCore, SysexPiecesOfASourceAreJoinedIntoOnePacket) {
    const Bytes whole = sysexOf(1000);
    const Bytes longest = sysexOf(kMaxSysex), tooLong = sysexOf(kMaxSysex + 1);
    struct Case {
        const char* what;
        std::vector<Bytes> events; // as the sequencer delivers them
        std::vector<Bytes> packets;
        int lost;
    };
    // A message of n bytes gives ceil(n / 256) pieces, and the last one holds the remainder.
    auto pieces = [](const Bytes& b) {
        std::vector<Bytes> out;
        for (std::size_t at = 0; at < b.size(); at += 256)
            out.push_back(slice(b, at, at + 256));
        return out;
    };
    // The message one byte over kMaxSysex is dropped and counted as one loss; the note after it
    // must still arrive on its own.
    auto tooLongThenANote = pieces(tooLong);
    tooLongThenANote.push_back({0x90, 0x3C, 0x40});
    std::vector<Case> cases = {
        {"whole in one event",
         {{0xF0, 0x7E, 0x7F, 0x07, 0x00, 0xF7}},
         {{0xF0, 0x7E, 0x7F, 0x07, 0x00, 0xF7}},
         0},
        {"split after a long first piece",
         {{0xF0, 0x7E, 0x7F, 0x21, 0x0A, 0x01, 0x02}, {0x03, 0x04, 0xF7}},
         {{0xF0, 0x7E, 0x7F, 0x21, 0x0A, 0x01, 0x02, 0x03, 0x04, 0xF7}},
         0},
        {"256-byte pieces", pieces(whole), {whole}, 0},
        {"the longest the kit takes", pieces(longest), {longest}, 0},
        {"one byte too long, then the next message", tooLongThenANote, {{0x90, 0x3C, 0x40}}, 1},
        {"real-time bytes inside go first, on their own",
         {{0xF0, 0x01}, {0xF8}, {0x02, 0xFE, 0x03, 0xF7}},
         {{0xF8}, {0xFE}, {0xF0, 0x01, 0x02, 0x03, 0xF7}},
         0},
        {"cut short by a status byte",
         {{0xF0, 0x01, 0x02}, {0xB0, 0x07, 0x40}},
         {{0xB0, 0x07, 0x40}},
         1},
        {"a new start cuts the old one short",
         {{0xF0, 0x01}, {0xF0, 0x02, 0xF7}},
         {{0xF0, 0x02, 0xF7}},
         1},
        {"a piece whose start never came", {{0x05, 0x06, 0xF7}, {0xC0, 0x05}}, {{0xC0, 0x05}}, 1},
        {"two messages decoded from one event",
         {{0xB2, 0x07, 0x12, 0xB2, 0x27, 0x34}},
         {{0xB2, 0x07, 0x12}, {0xB2, 0x27, 0x34}},
         0},
        {"two whole messages in one event",
         {{0xF0, 0x01, 0xF7, 0xF0, 0x02, 0xF7}},
         {{0xF0, 0x01, 0xF7}, {0xF0, 0x02, 0xF7}},
         0},
    };
    // Each case starts with a new joiner and a loss count of zero, so no case sees what is left
    // over from another.
    for (const auto& c : cases) {
        alsa::SysexJoiner joiner;
        std::atomic<int32_t> lost{0};
        Packets out;
        for (const auto& e : c.events)
            joiner.take(e, out, lost);
        EXPECT_EQ(out.size(), c.packets.size()) << c.what;
        EXPECT_TRUE(out == c.packets) << c.what;
        EXPECT_EQ(lost.load(), c.lost) << c.what;
    }
}

TEST(AlsaCore, AnOverrunDropsTheMessageBeingJoinedAndWhatRemainsOfIt) {
    alsa::SysexJoiner joiner;
    std::atomic<int32_t> lost{0};
    Packets out;
    // The overrun comes while a message is half joined; its tail arrives afterwards with no start,
    // and the interrupted message and its tail together count as only one loss.
    joiner.take(Bytes{0xF0, 0x01, 0x02}, out, lost);
    joiner.overrun(lost);
    joiner.take(Bytes{0x03, 0x04, 0xF7}, out,
                lost); // the rest, after the kernel's queue was cleared
    // The next whole message is joined as usual.
    joiner.take(Bytes{0xF0, 0x05, 0xF7}, out, lost);
    EXPECT_EQ(out, (Packets{{0xF0, 0x05, 0xF7}}));
    EXPECT_EQ(lost.load(), 1);
}

TEST(AlsaCore, TheInputWaitEndsOnAFailedDescriptorInsteadOfSpinning) {
    int hungUp[2], stop[2];
    ASSERT_EQ(pipe(hungUp), 0);
    ASSERT_EQ(pipe(stop), 0);
    // With the write end closed, poll reports POLLHUP on the read end every time, however often it
    // is called.
    close(hungUp[1]); // the read end now reports POLLHUP for ever
    // Duplicating a descriptor and then closing the copy gives a number that no longer refers to
    // an open file, so poll reports POLLNVAL for it.
    const int closedFd = dup(stop[0]);
    close(closedFd); // POLLNVAL
    // Each bad descriptor is polled together with the stop pipe, which is the only way to end a
    // wait that does not return by itself.
    for (int fd : {hungUp[0], closedFd}) {
        int drains = 0;
        auto done = std::async(std::launch::async, [&] {
            const auto drain = [&] {
                ++drains;
                return 0;
            };
            // pollInput must return a negative value and never call drain, since nothing readable
            // ever came.
            EXPECT_LT(alsa::pollInput({{fd, POLLIN, 0}, {stop[0], POLLIN, 0}}, drain), 0);
        });
        // A wait that spins never returns: stop it from outside so the test ends either way.
        if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // One byte on the stop pipe makes the second descriptor readable, so a spinning wait
            // can still finish and the thread can be joined.
            [[maybe_unused]] auto n = write(stop[1], "x", 1);
            done.wait();
            ADD_FAILURE() << "the wait did not end on descriptor " << fd;
        }
        EXPECT_EQ(drains, 0);
    }
    close(hungUp[0]);
    close(stop[0]);
    close(stop[1]);
}

TEST(AlsaCore, WhatWaitsForTheMainThreadIsBoundedAndWhatFindsNoRoomIsCountedByItsKind) {
    using Item = alsa::Handoff::Item;
    const Bytes clock{0xF8}, largest = sysexOf(kMaxSysex);
    struct Case {
        const char* what;
        Bytes packet;
        std::size_t put, kept;
        int32_t data, events;
    };
    // This is how many SysEx messages of kMaxSysex bytes fit into kBytesInFlight.
    const std::size_t bytesRoom = alsa::kBytesInFlight / kMaxSysex;
    // Clock bytes fill the packet limit first and the ten over it are counted as events; the
    // largest SysEx fill the byte limit first and the three over it are counted as data.
    const Case cases[] = {
        {"short messages, bound by their number", clock, alsa::kPacketsInFlight + 10,
         alsa::kPacketsInFlight, 0, 10},
        {"the largest messages, bound by their bytes", largest, bytesRoom + 3, bytesRoom, 3, 0},
    };
    for (const auto& c : cases) {
        alsa::Handoff handoff;
        CoreLosses losses;
        // A flood the main thread takes nothing of, in batches of three packets.
        bool woken = false;
        // Packets go in three per batch, and the last batch holds what remains, so a put of 13
        // gives batches of 3, 3, 3, 3 and 1.
        for (std::size_t n = 0; n < c.put; n += 3) {
            Item item{Item::Data, 1, 7, {}};
            for (std::size_t i = n; i < std::min(n + 3, c.put); ++i)
                item.packets.push_back(c.packet);
            std::vector<Item> batch;
            batch.push_back(std::move(item));
            const bool wake = handoff.put(std::move(batch), losses);
            // Between two rounds put may ask for a wake at most once, however many batches arrive.
            EXPECT_TRUE(!woken || !wake) << c.what << ": one wake while one is pending";
            woken = woken || wake;
        }
        EXPECT_TRUE(woken) << c.what;
        // A notice finds room whatever waits.
        std::vector<Item> notice(1);
        notice[0].kind = Item::Notice;
        notice[0].notice = {CoreNotice::ConnectionGone, 5, 6, 0};
        handoff.put(std::move(notice), losses);
        EXPECT_EQ(handoff.packets(), c.kept) << c.what;
        EXPECT_EQ(losses.data.load(), c.data) << c.what;
        EXPECT_EQ(losses.events.load(), c.events) << c.what;

        // The main thread takes them in order; what it has taken makes room again.
        const std::size_t waiting = handoff.startRound();
        std::size_t packets = 0;
        Item item;
        for (std::size_t i = 0; i + 1 < waiting; ++i) {
            ASSERT_TRUE(handoff.take(item)) << c.what;
            EXPECT_EQ(item.kind, Item::Data) << c.what;
            packets += item.packets.size();
        }
        EXPECT_EQ(packets, c.kept) << c.what;
        ASSERT_TRUE(handoff.take(item)) << c.what;
        EXPECT_EQ(item.kind, Item::Notice) << c.what;
        EXPECT_EQ(item.notice.endpoint, 5u) << c.what;
        // Once every waiting item has been taken, take reports that nothing is left.
        EXPECT_FALSE(handoff.take(item)) << c.what;
        // What came during the round wakes the main thread for the next one.
        std::vector<Item> late(1);
        late[0].packets = {c.packet};
        // A put during a round asks for a wake, so endRound must not post a second one; packets()
        // equal to one shows that the taken packets gave their room back.
        EXPECT_TRUE(handoff.put(std::move(late), losses)) << c.what;
        EXPECT_FALSE(handoff.endRound()) << c.what << ": its wake is already posted";
        EXPECT_EQ(handoff.packets(), 1u) << c.what;
    }
}
