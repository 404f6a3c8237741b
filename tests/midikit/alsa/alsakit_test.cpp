// The CoreMIDI-style classes over the kernel's sequencer (run inside the test machine): what a
// user client and a device's kernel client (snd-virmidi) really deliver, and what the kernel
// refuses.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/midikit/core/alsa/alsacore.h"
#include "platform/midikit/core/alsa/alsahandoff.h"
#include "platform/midikit/core/corekit.h"
#include "platform/midikit/kit.h"
#include "support/boxprogram.h"
#include "support/coreclient.h"
#include "support/seqpeer.h"
#include "support/sequencer.h"
#include "support/stopped.h"
#include "support/waitfor.h"

using namespace midikit;
using testsupport::BoxProgram;
using testsupport::KitClient;
using testsupport::SeqPeer;
using testsupport::sysexOf;
using testsupport::VirtualRawDevice;
using testsupport::waitFor;
using Bytes = std::vector<uint8_t>;

namespace {

const std::size_t kSizes[] = {6, 256, 257, 1000, kMaxSysex};

class AlsaKit : public ::testing::Test {
  protected:
    void SetUp() override {
        QUOREL_NEEDS_SEQUENCER();
        reset();
    }
    void TearDown() override { reset(); }
};

// The clients named in a connection list.
std::vector<int> connectedClients(const std::shared_ptr<MidiEndpointKit>& e) {
    std::vector<int> out;
    auto data = e->BinaryProperty(kMIDIPropertyConnectionUniqueID);
    if (!data) return out;
    auto mem = data->Mem();
    for (int32_t at = 0; at + 4 <= data->Len(); at += 4) {
        uint32_t id;
        std::memcpy(&id, mem.data() + at, 4);
        out.push_back(alsa::refClient(id));
    }
    return out;
}

} // namespace

TEST_F(AlsaKit, ListingShowsOtherClientsPortsOnlyAlsoOnceANewClientReplacesTheOld) {
    SeqPeer peer("quorel-peer");
    ASSERT_TRUE(peer.ok());
    auto first = std::make_unique<KitClient>();
    ASSERT_NE(first->client->Handle(), 0u);
    const int firstId = alsa::refClient(first->client->Handle());
    auto source = first->source("port");
    auto destination = first->destination("port");
    ASSERT_TRUE(source && destination);
    first->in->ConnectSource(source);
    first->out->ConnectDestination(destination);
    ASSERT_EQ(first->out->Lasterror(), 0);
    // Our own ports are neither endpoints nor connections.
    for (int32_t i = 0; i < first->client->NumberOfSources(); ++i)
        EXPECT_NE(alsa::refClient(first->client->GetSource(i)->Handle()), firstId);
    EXPECT_TRUE(connectedClients(first->destination("port")).empty());
    EXPECT_TRUE(connectedClients(first->source("port")).empty());

    // A refresh: the endpoints chosen before are kept, the client is replaced.
    first.reset();
    KitClient second;
    const int secondId = alsa::refClient(second.client->Handle());
    for (bool sources : {true, false}) {
        const int32_t n =
            sources ? second.client->NumberOfSources() : second.client->NumberOfDestinations();
        for (int32_t i = 0; i < n; ++i) {
            auto e = sources ? second.client->GetSource(i) : second.client->GetDestination(i);
            const int c = alsa::refClient(e->Handle());
            EXPECT_NE(c, firstId) << KitClient::nameOf(e);
            EXPECT_NE(c, secondId) << KitClient::nameOf(e);
            EXPECT_NE(e->StringProperty(kMIDIPropertyModel)->Str(), "CoreMIDI");
        }
    }
    // The replaced client's subscriptions went with it.
    EXPECT_TRUE(connectedClients(second.destination("port")).empty());
    EXPECT_EQ(second.sysex(destination, sysexOf(6)), 0) << "sends go from the new client";
    EXPECT_EQ(peer.receive(1, 2000), std::vector<Bytes>{sysexOf(6)});
}

TEST_F(AlsaKit, SysexOfEverySizeCrossesWholeBetweenUserClientsBothWays) {
    // A receiver takes the largest message only with a large enough input pool: the peer sizes
    // its own, as the program does.
    SeqPeer peer("quorel-peer", 2000);
    ASSERT_TRUE(peer.ok());
    KitClient c;
    auto dst = c.destination("port");
    c.in->ConnectSource(c.source("port"));
    ASSERT_EQ(c.in->Lasterror(), 0);
    for (std::size_t n : kSizes) {
        EXPECT_EQ(c.sysex(dst, sysexOf(n)), 0) << n;
        EXPECT_EQ(peer.receive(1, 2000), std::vector<Bytes>{sysexOf(n)}) << n;
        EXPECT_GT(peer.send(0, sysexOf(n)), 0) << n;
        ASSERT_TRUE(waitFor([&] { return !c.in->got.empty(); })) << n;
        EXPECT_EQ(c.in->got, std::vector<Bytes>{sysexOf(n)}) << n;
        c.in->got.clear();
    }
    EXPECT_EQ(c.client->DataLost(), 0);
    EXPECT_EQ(c.client->EventsLost(), 0);
}

TEST_F(AlsaKit, SysexOfEverySizeCrossesWholeThroughADevicesKernelClientBothWays) {
    VirtualRawDevice device(1);
    ASSERT_TRUE(device.ok()) << "no snd-virmidi device";
    KitClient c;
    auto port = c.find(false, device.client(), true);
    ASSERT_NE(port, nullptr) << device.client();
    c.in->ConnectSource(port); // the same port gives what the device sends
    ASSERT_EQ(c.in->Lasterror(), 0);
    c.out->ConnectDestination(port);
    ASSERT_EQ(c.out->Lasterror(), 0);

    for (std::size_t n : kSizes) {
        EXPECT_EQ(c.sysex(port, sysexOf(n)), 0) << n;
        EXPECT_EQ(device.read(n, 3000), sysexOf(n)) << n;
        // The device's bytes reach the sequencer in pieces of at most 256 bytes.
        ASSERT_TRUE(device.write(sysexOf(n))) << n;
        ASSERT_TRUE(waitFor([&] { return !c.in->got.empty() && c.in->got.back().back() == 0xF7; }))
            << n;
        EXPECT_EQ(c.in->got, std::vector<Bytes>{sysexOf(n)}) << n;
        c.in->got.clear();
    }

    // A real-time byte inside a message goes first, on its own; a message longer than the kit
    // takes is counted lost, and the next one arrives.
    Bytes timed = sysexOf(300);
    timed.insert(timed.begin() + 100, 0xF8);
    ASSERT_TRUE(device.write(timed));
    ASSERT_TRUE(waitFor([&] { return c.in->got.size() == 2; }));
    EXPECT_EQ(c.in->got, (std::vector<Bytes>{{0xF8}, sysexOf(300)}));
    c.in->got.clear();
    ASSERT_TRUE(device.write(sysexOf(kMaxSysex + 1)));
    ASSERT_TRUE(device.write(sysexOf(6)));
    ASSERT_TRUE(waitFor([&] { return !c.in->got.empty(); }));
    EXPECT_EQ(c.in->got, std::vector<Bytes>{sysexOf(6)});
    EXPECT_EQ(c.client->DataLost(), 1);

    // Once the output port lets the device go, the device hears nothing more.
    c.out->DisconnectDestination(port);
    EXPECT_EQ(c.out->Lasterror(), 0);
    EXPECT_EQ(c.sysex(port, sysexOf(6)), 0);
    EXPECT_TRUE(device.read(1, 300).empty());
}

TEST_F(AlsaKit, AVanishedPeerIsAnErrorNotASilentLoss) {
    SeqPeer peer("quorel-peer");
    ASSERT_TRUE(peer.ok());
    KitClient c;
    auto dst = c.destination("port");
    auto src = c.source("port");
    ASSERT_TRUE(dst && src);
    peer.close();
    EXPECT_NE(c.sysex(dst, sysexOf(6)), 0);
    MidiPacketListKit list;
    list.FillList({std::make_shared<MidiPacketKit>(platform::MemoryBlock{0xF8})});
    c.client->Send(c.out, dst, list);
    EXPECT_NE(c.client->Lasterror(), 0);
    c.in->ConnectSource(src);
    EXPECT_NE(c.in->Lasterror(), 0);
    c.out->ConnectDestination(dst);
    EXPECT_NE(c.out->Lasterror(), 0);
    EXPECT_EQ(c.destination("port"), nullptr);
}

TEST_F(AlsaKit, AFullQueueIsWaitedOnThenReported) {
    SeqPeer peer("quorel-peer", 16); // a receiver with room for a few messages only
    ASSERT_TRUE(peer.ok());
    KitClient c;
    auto dst = c.destination("port");
    int32_t err = 0;
    int sent = 0;
    while (sent < 100 && (err = c.sysex(dst, sysexOf(60))) == 0)
        ++sent;
    EXPECT_EQ(err, -EAGAIN) << "after " << sent;
    ASSERT_LT(sent, 100);

    // A receiver that reads soon: the send waits for the room and goes. A reader held off the
    // processor for the whole wait makes the room only after it; the send must then have waited
    // the whole time before it reported.
    std::atomic<bool> roomMade{false};
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        if (!peer.receive(1, 2000).empty()) roomMade = true;
        peer.receive(1000, 400);
    });
    QElapsedTimer waited;
    waited.start();
    err = c.sysex(dst, sysexOf(60));
    const bool roomInTime = roomMade;
    const qint64 ms = waited.elapsed();
    reader.join();
    if (err != 0 && !roomInTime) {
        EXPECT_EQ(err, -EAGAIN);
        EXPECT_GE(ms, alsa::kSendWaitMs) << "reported before the wait was over";
    } else {
        EXPECT_EQ(err, 0) << "room was made " << ms << " ms into the send";
    }
}

TEST_F(AlsaKit, AnInputOverrunIsCountedAndReadingGoesOn) {
    SeqPeer peer("quorel-peer");
    ASSERT_TRUE(peer.ok());
    KitClient c;
    c.in->ConnectSource(c.source("port"));
    const uint64_t gaps = c.client->InputGaps();
    // More than the input pool holds: the kernel finds it no room and marks our queue overrun
    // (a sender to its subscribers is not told).
    peer.send(0, sysexOf(60000));
    // The next read reports the overrun and drops what waits; later messages come through.
    ASSERT_TRUE(waitFor([&] {
        peer.send(0, {0x90, 0x3C, 0x40});
        testsupport::settle();
        return !c.in->got.empty();
    }));
    EXPECT_EQ(c.in->got.front(), (Bytes{0x90, 0x3C, 0x40}));
    EXPECT_EQ(c.client->EventsLost(), 1);
    EXPECT_EQ(c.client->InputGaps(), gaps + 1) << "the input may have missed something";
}

TEST_F(AlsaKit, WhatGoesIsToldAndNothingReachesANewcomerAtItsNumber) {
    using N = MidiNotificationKit;
    auto box = std::make_unique<SeqPeer>("quorel-box");
    ASSERT_TRUE(box->ok());
    KitClient c;
    auto src = c.source("port"), dst = c.destination("port");
    ASSERT_TRUE(src && dst);
    c.in->ConnectSource(src);
    c.out->ConnectDestination(dst);
    ASSERT_EQ(c.out->Lasterror(), 0);
    ASSERT_GT(box->send(0, {0x90, 0x3C, 0x40}), 0);

    // Another program removes the output's subscription, as aconnect -d does: sends are
    // refused from then on, before the announcement has come and after.
    SeqPeer patchbay("quorel-patchbay");
    ASSERT_EQ(patchbay.unsubscribe(c.out->Handle(), dst->Handle()), 0);
    EXPECT_EQ(c.sysex(dst, sysexOf(6)), kCoreNoConnection);
    ASSERT_TRUE(waitFor([&] { return c.client->notes.size() == 1; }));
    EXPECT_EQ(c.client->notes[0].kind, N::ConnectionRemoved);
    EXPECT_EQ(c.client->notes[0].endpoint, dst->Handle());
    EXPECT_EQ(c.client->notes[0].port, c.out->Handle());
    EXPECT_EQ(c.client->gotBefore[0], 1u) << "told after the data that came before it";
    EXPECT_EQ(c.sysex(dst, sysexOf(6)), kCoreNoConnection);
    EXPECT_TRUE(box->receive(1, 300).empty());
    c.out->ConnectDestination(dst);
    EXPECT_EQ(c.sysex(dst, sysexOf(6)), 0);
    EXPECT_EQ(box->receive(1, 2000), std::vector<Bytes>{sysexOf(6)});
    // Removed and made again before the announcement comes: the connection that is there now
    // is not told gone (what the box sends next comes after the announcement).
    ASSERT_EQ(patchbay.unsubscribe(c.out->Handle(), dst->Handle()), 0);
    c.out->ConnectDestination(dst);
    ASSERT_GT(box->send(0, {0x80, 0x3C, 0x00}), 0);
    ASSERT_TRUE(waitFor([&] { return c.in->got.size() == 2; }));
    EXPECT_EQ(c.client->notes.size(), 1u);
    EXPECT_EQ(c.sysex(dst, sysexOf(6)), 0);
    EXPECT_EQ(box->receive(1, 2000), std::vector<Bytes>{sysexOf(6)});

    // The box quits and a newcomer takes its number (the kernel gives the lowest free one).
    const int number = box->client();
    box.reset();
    SeqPeer newcomer("quorel-newcomer");
    ASSERT_EQ(newcomer.client(), number);
    EXPECT_EQ(c.sysex(dst, sysexOf(6)), kCoreUnknownEndpoint);
    MidiPacketListKit list;
    list.FillList({std::make_shared<MidiPacketKit>(platform::MemoryBlock{0x90, 0x3C, 0x40})});
    c.client->Send(c.out, dst, list);
    EXPECT_EQ(c.client->Lasterror(), kCoreUnknownEndpoint);
    ASSERT_TRUE(waitFor([&] { return c.client->notes.size() == 2; }));
    EXPECT_EQ(c.client->notes[1].kind, N::EndpointRemoved);
    EXPECT_EQ(c.client->notes[1].endpoint, src->Handle());
    testsupport::settle();
    EXPECT_EQ(c.client->notes.size(), 2u) << "told once, whatever went with it";
    // Its old endpoints are not taken for the newcomer's port.
    c.out->ConnectDestination(dst);
    EXPECT_EQ(c.out->Lasterror(), kCoreUnknownEndpoint);
    c.in->ConnectSource(src);
    EXPECT_EQ(c.in->Lasterror(), kCoreUnknownEndpoint);
    EXPECT_TRUE(newcomer.receive(1, 300).empty());

    // The box back under a new number is found by its names, and the endpoints follow it.
    SeqPeer back("quorel-box");
    ASSERT_NE(back.client(), number);
    c.out->ConnectDestination(dst);
    EXPECT_EQ(c.out->Lasterror(), 0);
    c.in->ConnectSource(src);
    EXPECT_EQ(c.in->Lasterror(), 0);
    EXPECT_EQ(alsa::refClient(dst->Handle()), back.client());
    EXPECT_EQ(c.sysex(dst, sysexOf(6)), 0);
    EXPECT_EQ(back.receive(1, 2000), std::vector<Bytes>{sysexOf(6)});
    ASSERT_GT(back.send(0, {0x80, 0x3C, 0x00}), 0);
    ASSERT_TRUE(waitFor([&] { return c.in->got.size() == 3; }));
    EXPECT_TRUE(newcomer.receive(1, 300).empty());
}

TEST_F(AlsaKit, AnInputsConnectionCutAndMadeAgainByAnotherProgramIsToldAndConnectingHears) {
    SeqPeer box("quorel-box");
    ASSERT_TRUE(box.ok());
    KitClient c;
    auto src = c.source("port");
    ASSERT_TRUE(src);
    c.in->ConnectSource(src);
    ASSERT_EQ(c.in->Lasterror(), 0);
    ASSERT_GT(box.send(0, {0x90, 0x3C, 0x40}), 0);
    ASSERT_TRUE(waitFor([&] { return c.in->got.size() == 1; }));

    // A patchbay cuts the input's subscription and makes it again at once, as its own: what
    // comes through that one is not the input's to hear, so the input is told its went.
    SeqPeer patchbay("quorel-patchbay");
    ASSERT_EQ(patchbay.unsubscribe(src->Handle(), c.in->Handle()), 0);
    ASSERT_EQ(patchbay.subscribe(src->Handle(), c.in->Handle()), 0);
    ASSERT_TRUE(waitFor([&] { return c.client->notes.size() == 1; }));
    EXPECT_EQ(c.client->notes[0].kind, MidiNotificationKit::ConnectionRemoved);
    EXPECT_EQ(c.client->notes[0].endpoint, src->Handle());
    EXPECT_EQ(c.client->notes[0].port, c.in->Handle());
    // Connecting again puts the input's own in its place, and the input hears the box.
    c.in->ConnectSource(src);
    EXPECT_EQ(c.in->Lasterror(), 0);
    ASSERT_GT(box.send(0, {0x80, 0x3C, 0x00}), 0);
    EXPECT_TRUE(waitFor([&] { return c.in->got.size() == 2; }));
    testsupport::settle();
    EXPECT_EQ(c.client->notes.size(), 1u) << "the subscription it replaced is not told";
}

TEST_F(AlsaKit, AFloodWaitsBoundedForTheMainThreadAndWhatFindsNoRoomIsCounted) {
    SeqPeer peer("quorel-flood");
    ASSERT_TRUE(peer.ok());
    KitClient c;
    c.in->ConnectSource(c.source("port"));
    ASSERT_EQ(c.in->Lasterror(), 0);
    const uint64_t gaps = c.client->InputGaps();
    // One message after another while the main thread takes nothing: more than may wait for
    // it, fewer than the kernel's input pool holds (so no overrun clears the queue uncounted).
    const int count = 3 * int(alsa::kPacketsInFlight);
    for (int i = 0; i < count; ++i)
        ASSERT_GT(peer.send(0, {0xB0, 0x07, uint8_t(i & 0x7F)}), 0) << i;
    const int beyond = count - int(alsa::kPacketsInFlight);
    for (QDeadlineTimer t(20000); c.client->EventsLost() < beyond && !t.hasExpired();)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The main thread takes what waited, a round at a time.
    for (std::size_t n = SIZE_MAX; n != c.in->got.size();) {
        n = c.in->got.size();
        testsupport::settle();
    }
    EXPECT_EQ(c.in->got.size(), alsa::kPacketsInFlight);
    EXPECT_EQ(c.client->EventsLost(), beyond);
    EXPECT_EQ(c.client->InputGaps(), gaps + uint64_t(beyond));
    // What waited came in order, the oldest first.
    for (std::size_t i = 0; i < c.in->got.size(); ++i)
        ASSERT_EQ(c.in->got[i][2], uint8_t(i & 0x7F)) << i;
    EXPECT_EQ(c.client->DataLost(), 0);

    // Once taken, there is room again.
    c.in->got.clear();
    ASSERT_GT(peer.send(0, {0x90, 0x3C, 0x40}), 0);
    ASSERT_TRUE(waitFor([&] { return c.in->got.size() == 1; }));
}

TEST_F(AlsaKit, AClientLeftWithoutADescriptorForItsInputSaysSoAndSendsNothing) {
#if defined(__SANITIZE_ADDRESS__)
    // UBSan looks at memory through a pipe of its own: with every descriptor taken it reports
    // each object it checks as invalid.
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
    SeqPeer peer("quorel-peer"); // alsa-lib reads its configuration now, not when short of files
    ASSERT_TRUE(peer.ok());
    // Every descriptor taken but two, which the sequencer's clients get (one for the ports, one
    // for the announcements): the input thread's wake-up descriptor cannot be made, and without
    // it the client hears nothing.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        taken.push_back(fd);
    for (int i = 0; i < 2; ++i) {
        ::close(taken.back());
        taken.pop_back();
    }
    auto c = std::make_unique<KitClient>();
    for (int fd : taken)
        ::close(fd);
    setrlimit(RLIMIT_NOFILE, &old);

    ASSERT_NE(c->client->Handle(), 0u);
    ASSERT_NE(c->out->Handle(), 0u) << "the client makes its ports all the same";
    ASSERT_TRUE(waitFor([&] { return !c->client->notes.empty(); }));
    EXPECT_EQ(c->client->notes[0].kind, MidiNotificationKit::ServiceLost);
    EXPECT_EQ(c->client->notes[0].error, -EMFILE);
    auto dst = std::make_shared<MidiEndpointKit>(
        nullptr, ObjectInfo{peer.ref(), "port", "quorel-peer", std::nullopt});
    MidiPacketListKit list;
    list.FillList({std::make_shared<MidiPacketKit>(platform::MemoryBlock{0x90, 0x3C, 0x40})});
    c->client->Send(c->out, dst, list);
    EXPECT_EQ(c->client->Lasterror(), kCoreNoClient);
    testsupport::settle();
    EXPECT_EQ(c->client->notes.size(), 1u);
    c.reset(); // and closing it returns
    EXPECT_TRUE(peer.receive(1, 300).empty());
}

TEST_F(AlsaKit, AForeignProgramIsHeardNeitherAtTheInputNorAtTheAnnouncePort) {
    SeqPeer box("quorel-box");
    SeqPeer foreign("quorel-foreign");
    ASSERT_TRUE(box.ok() && foreign.ok());
    // The kernel marks what comes through a connection with the client's queue; its few dozen
    // queues may all be taken by other programs, and then the source's address must do.
    for (const bool queues : {true, false}) {
        SCOPED_TRACE(queues ? "with a queue" : "without one");
        std::unique_ptr<SeqPeer> hog;
        if (!queues) {
            hog = std::make_unique<SeqPeer>("quorel-queues");
            ASSERT_TRUE(hog->takeAllQueues());
        }
        KitClient c;
        auto src = c.find(true, "quorel-box", true);
        ASSERT_NE(src, nullptr);
        c.in->ConnectSource(src);
        ASSERT_EQ(c.in->Lasterror(), 0);
        ASSERT_GT(box.send(0, {0x90, 0x3C, 0x40}), 0);
        ASSERT_TRUE(waitFor([&] { return c.in->got.size() == 1; }));
        const uint64_t gaps = c.client->InputGaps();

        // Any program may send straight to a port that takes events, without a connection: to
        // the input port, what looks like the box's messages; to the program's hidden ports,
        // anything, as much as they take, and what only the System client may announce.
        const Bytes reply{0xF0, 0x7E, 0x7F, 0x21, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xF7};
        const Bytes piece{0x01, 0x02, 0x03, 0xF7};
        EXPECT_GT(foreign.send(c.in->Handle(), {0x90, 0x3E, 0x40}), 0);
        EXPECT_GT(foreign.send(c.in->Handle(), reply), 0);
        EXPECT_GT(foreign.sendSysex(c.in->Handle(), piece), 0);
        int hidden = 0;
        for (uint32_t port : foreign.portsOf(getpid())) {
            if (port == c.in->Handle() || port == c.out->Handle()) continue;
            ++hidden;
            foreign.send(port, reply);
            foreign.sendSysex(port, piece);
            foreign.announce(port, SND_SEQ_EVENT_PORT_EXIT, src->Handle());
            foreign.sendSysex(port, sysexOf(60000)); // more than a client's input pool holds
            foreign.burst(port, sysexOf(2048), 200);
        }
        EXPECT_GT(hidden, 0) << "the program listens for the System client's announcements";

        // The box is heard as before, and what it sends next comes after whatever was sent
        // before.
        ASSERT_GT(box.send(0, {0x80, 0x3C, 0x00}), 0);
        ASSERT_TRUE(waitFor([&] { return c.in->got.size() >= 2; }));
        testsupport::settle();
        EXPECT_EQ(c.in->got, (std::vector<Bytes>{{0x90, 0x3C, 0x40}, {0x80, 0x3C, 0x00}}));
        EXPECT_EQ(c.client->DataLost(), 0);
        EXPECT_EQ(c.client->EventsLost(), 0);
        EXPECT_EQ(c.client->InputGaps(), gaps);
        EXPECT_TRUE(c.client->notes.empty());
    }
}

TEST_F(AlsaKit, OtherProgramsPortsComingAndGoingAreNotCountedAsLost) {
    SeqPeer box("quorel-box");
    ASSERT_TRUE(box.ok());
    KitClient c;
    auto src = c.find(true, "quorel-box", true);
    auto dst = c.find(false, "quorel-box", true);
    ASSERT_TRUE(src && dst);
    c.in->ConnectSource(src);
    c.out->ConnectDestination(dst);
    ASSERT_EQ(c.out->Lasterror(), 0);
    const uint64_t identity = c.out->DestinationIdentity(dst);
    ASSERT_NE(identity, 0u);
    // While the program reads nothing, another program makes and removes ports, more often than
    // the program's queue in the kernel holds announcements of it.
    ASSERT_TRUE(testsupport::whileStopped([] {
        snd_seq_t* seq = nullptr;
        if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, 0) < 0) _exit(1);
        if (!testsupport::churnPorts(seq)) _exit(1);
        snd_seq_close(seq);
    }));
    ASSERT_GT(box.send(0, {0x90, 0x3C, 0x40}), 0);
    ASSERT_TRUE(waitFor([&] { return c.in->got.size() == 1; }));
    EXPECT_EQ(c.client->EventsLost(), 0);
    EXPECT_EQ(c.client->DataLost(), 0);
    // Both connections are still there: nothing is told gone, and the box hears the program.
    testsupport::settle();
    EXPECT_TRUE(c.client->notes.empty());
    EXPECT_EQ(c.sysex(dst, sysexOf(6)), 0);
    EXPECT_EQ(box.receive(1, 2000), std::vector<Bytes>{sysexOf(6)});
    // The announcements it missed may have said that any port went, but not the box's: the
    // output's connection, which would have gone with it, still stands. Its port is the one the
    // connection reached.
    EXPECT_FALSE(c.client->IdentityWentAway(identity));
    EXPECT_EQ(c.out->DestinationIdentity(dst), identity);
}

TEST_F(AlsaKit, APortThatWentWhileItsAnnouncementsWereLostIsToldGone) {
    BoxProgram box("quorel-box");
    ASSERT_GE(box.client(), 0);
    KitClient c;
    auto src = c.find(true, "quorel-box", true);
    auto dst = c.find(false, "quorel-box", true);
    ASSERT_TRUE(src && dst);
    c.in->ConnectSource(src);
    c.out->ConnectDestination(dst);
    ASSERT_EQ(c.out->Lasterror(), 0);
    const uint64_t identity = c.out->DestinationIdentity(dst);
    ASSERT_NE(identity, 0u);
    // While the program reads nothing, the box's program quits, and the announcement of it is
    // lost among those of another program's ports coming and going.
    ASSERT_TRUE(testsupport::whileStopped([&box] {
        snd_seq_t* seq = nullptr;
        if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, 0) < 0) _exit(1);
        box.quit(seq);
        if (!testsupport::churnPorts(seq)) _exit(1);
        snd_seq_close(seq);
    }));
    ASSERT_TRUE(waitFor([&] { return !c.client->notes.empty(); }));
    EXPECT_EQ(c.client->notes[0].kind, MidiNotificationKit::EndpointRemoved);
    EXPECT_EQ(c.client->notes[0].endpoint, dst->Handle());
    EXPECT_TRUE(c.client->IdentityWentAway(identity));
    EXPECT_EQ(c.out->DestinationIdentity(dst), 0u);
    EXPECT_EQ(c.sysex(dst, sysexOf(6)), kCoreUnknownEndpoint);
}

TEST_F(AlsaKit, TheOtherWritersOfADestinationAreOtherProgramsPortsThatSendToIt) {
    SeqPeer box("quorel-box");
    ASSERT_TRUE(box.ok());
    KitClient c;
    auto src = c.find(true, "quorel-box", true);
    auto dst = c.find(false, "quorel-box", true);
    ASSERT_TRUE(src && dst);
    c.in->ConnectSource(src);
    c.out->ConnectDestination(dst);
    ASSERT_EQ(c.out->Lasterror(), 0);
    const auto writers = [&] {
        std::vector<std::string> out;
        for (const auto& w : c.out->OtherWriters(dst))
            out.push_back(w->StringProperty(kMIDIPropertyModel)->Str() + ":" +
                          KitClient::nameOf(w));
        return out;
    };
    // The program's own ports are none, nor is a program that only reads what the box sends.
    EXPECT_EQ(writers(), std::vector<std::string>{});
    SeqPeer reader("quorel-reader");
    ASSERT_EQ(reader.subscribe(box.ref(), reader.ref()), 0);
    EXPECT_EQ(writers(), std::vector<std::string>{});

    // A second copy of the program, and another program, that write to the box.
    KitClient second;
    auto secondsBox = second.find(false, "quorel-box", true);
    ASSERT_TRUE(secondsBox);
    second.out->ConnectDestination(secondsBox);
    ASSERT_EQ(second.out->Lasterror(), 0);
    EXPECT_EQ(writers(), std::vector<std::string>{"CoreMIDI:outport"});
    SeqPeer writer("quorel-writer");
    ASSERT_EQ(writer.subscribe(writer.ref(), box.ref()), 0);
    EXPECT_EQ(writers(), (std::vector<std::string>{"CoreMIDI:outport", "quorel-writer:port"}));
    second.out->DisconnectDestination(secondsBox);
    ASSERT_EQ(writer.unsubscribe(writer.ref(), box.ref()), 0);
    EXPECT_EQ(writers(), std::vector<std::string>{});
}

namespace {

struct SecondStamp {
    const char* name;
    bool queueLeft; // the kernel had a queue left for the program
};

void PrintTo(const SecondStamp& s, std::ostream* os) {
    *os << s.name;
}

class AlsaKitSecondStamp : public AlsaKit, public ::testing::WithParamInterface<SecondStamp> {};

} // namespace

TEST_P(AlsaKitSecondStamp, ASubscriptionStampedLikeTheInputsOwnDeliversNothingTwice) {
    const bool queueLeft = GetParam().queueLeft;
    SeqPeer hog("quorel-queues");
    ASSERT_TRUE(hog.ok());
    if (!queueLeft) {
        ASSERT_TRUE(hog.takeAllQueues());
    }
    SeqPeer box("quorel-box");
    ASSERT_TRUE(box.ok());
    KitClient c;
    auto src = c.find(true, "quorel-box", true);
    ASSERT_TRUE(src);
    c.in->ConnectSource(src);
    ASSERT_EQ(c.in->Lasterror(), 0);
    SeqPeer patchbay("quorel-patchbay");
    const int queue = patchbay.stampingQueue(src->Handle(), c.in->Handle());
    ASSERT_EQ(queue >= 0, queueLeft);
    // Each message the box sends from here on, and the input's messages up to and with it.
    std::vector<Bytes> sent;
    const auto heard = [&](uint8_t note) {
        const Bytes m{0x90, note, 0x40};
        sent.push_back(m);
        return box.send(0, m) > 0 &&
               waitFor([&] { return !c.in->got.empty() && c.in->got.back() == m; });
    };

    // Another program subscribes the box to the input a second time, stamped as close to the
    // input's own as the kernel lets it: with the program's queue in real time, or, where the
    // program has none, with any queue.
    ASSERT_EQ(
        patchbay.subscribeStamped(src->Handle(), c.in->Handle(), queueLeft ? queue : 0, queueLeft),
        0);
    if (queueLeft) {
        // The input keeps to its own, and the box is heard once. (A second copy of a message
        // would come before the next message.)
        ASSERT_TRUE(heard(1));
        ASSERT_TRUE(heard(2));
        EXPECT_EQ(c.in->got, sent);
        EXPECT_TRUE(c.client->notes.empty());
        // The input's own removed, the other's is not taken for it.
        ASSERT_EQ(patchbay.unsubscribe(src->Handle(), c.in->Handle()), 0);
    }
    // Where nothing tells the copies apart, the input stops taking the box's messages and is
    // told its connection went; so, where something does, once its own is gone.
    ASSERT_TRUE(waitFor([&] { return !c.client->notes.empty(); }));
    EXPECT_EQ(c.client->notes[0].kind, MidiNotificationKit::ConnectionRemoved);
    EXPECT_EQ(c.client->notes[0].endpoint, src->Handle());
    EXPECT_EQ(c.client->notes[0].port, c.in->Handle());
    // What the box sends meanwhile is not heard: once a message of another source the input
    // takes, sent after it, has come, it would have too.
    ASSERT_GT(box.send(0, {0x90, 0x7F, 0x40}), 0);
    SeqPeer other("quorel-other");
    auto otherSource = c.find(true, "quorel-other", true);
    ASSERT_TRUE(otherSource);
    c.in->ConnectSource(otherSource);
    const Bytes marker{0xB0, 0x07, 0x40};
    sent.push_back(marker);
    ASSERT_GT(other.send(0, marker), 0);
    ASSERT_TRUE(waitFor([&] { return !c.in->got.empty() && c.in->got.back() == marker; }));
    // Connecting again makes it hear the box once, whatever stays of the other program's.
    c.in->ConnectSource(src);
    EXPECT_EQ(c.in->Lasterror(), 0);
    ASSERT_TRUE(heard(3));
    EXPECT_EQ(c.in->got, sent) << "the box was heard twice, or while the input was told removed";
    testsupport::settle();
    EXPECT_EQ(c.client->notes.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(, AlsaKitSecondStamp,
                         ::testing::Values(SecondStamp{"WithTheProgramsQueue", true},
                                           SecondStamp{"WithoutAQueueForTheProgram", false}),
                         [](const auto& info) { return std::string(info.param.name); });
