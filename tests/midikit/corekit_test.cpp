// The CoreMIDI-style classes over the core loopback: listing, connecting, sending, receiving.
#include <gtest/gtest.h>

#include <QThread>

#include "boxsim/box.h"
#include "platform/midikit/core/corekit.h"
#include "platform/midikit/core/loopback/loopbackcore.h"
#include "support/coreclient.h"
#include "support/waitfor.h"

using namespace midikit;
using midikit::loopback::CoreLoopbackGuard;
using testsupport::waitFor;
using Bytes = std::vector<uint8_t>;

using Client = testsupport::KitClient;
using testsupport::sysexOf;

TEST(CoreKit, ListsEndpointsWithNamesModelsAndConnectedDevices) {
    CoreLoopbackGuard lb;
    auto d1 = lb->addDestination("N", "M");
    auto d2 = lb->addDestination("bare", std::nullopt);
    lb->addObject(101, "D1");
    lb->addObject(102, "D2");
    // Of these four IDs, 0 and 555 match no added object, so they resolve to "-"; 101 and 102
    // resolve to D1 and D2.
    d1->setConnectedIds({0, 555, 101, 102});
    lb->addSource("S", "M");
    Client c;
    ASSERT_NE(c.client->Handle(), 0u);
    ASSERT_EQ(c.client->NumberOfDestinations(), 2);
    ASSERT_EQ(c.client->NumberOfSources(), 1);
    auto e0 = c.client->GetDestination(0);
    EXPECT_EQ(e0->StringProperty(kMIDIPropertyName)->Str(), "N");
    EXPECT_EQ(e0->StringProperty(kMIDIPropertyModel)->Str(), "M");
    auto data = e0->BinaryProperty(kMIDIPropertyConnectionUniqueID);
    ASSERT_TRUE(data);
    // Four connected IDs at 4 bytes each give the 16 bytes.
    ASSERT_EQ(data->Len(), 16);
    // A plain 4-byte read of the data gives IDs the client resolves.
    auto mem = data->Mem();
    std::vector<std::string> names;
    // With Len 16 the loop reads at offsets 0, 4, 8 and 12, so it reads exactly the four IDs.
    for (int32_t at = 0; at + 4 <= data->Len(); at += 4) {
        int32_t id;
        std::memcpy(&id, mem.data() + at, 4);
        auto obj = c.client->FindObjectByUniqueID(id);
        names.push_back(obj ? obj->StringProperty(kMIDIPropertyName)->Str() : "-");
    }
    EXPECT_EQ(names, (std::vector<std::string>{"-", "-", "D1", "D2"}));
    auto e1 = c.client->GetDestination(1);
    // An endpoint added without a model has no model property at all, not an empty string; with no
    // connected IDs set, it has no connection data either.
    EXPECT_EQ(e1->StringProperty(kMIDIPropertyModel), nullptr);
    EXPECT_EQ(e1->BinaryProperty(kMIDIPropertyConnectionUniqueID), nullptr);
    // Only two destinations exist, so index 2 is past the end; -1 shows negative indexes are
    // refused too.
    EXPECT_EQ(c.client->GetDestination(2), nullptr);
    EXPECT_EQ(c.client->GetSource(-1), nullptr);
    // The connected endpoint itself is found by its own ID too.
    EXPECT_EQ(
        c.client->FindObjectByUniqueID(d2->uniqueId())->StringProperty(kMIDIPropertyName)->Str(),
        "bare");
}

TEST(CoreKit, ClientAndPortFailuresShowInHandleAndLasterror) {
    CoreLoopbackGuard lb;
    // A nonzero clientError makes Init fail, so Handle stays 0 and Lasterror holds the failure.
    lb->clientError = -10830;
    MidiClientKit client;
    client.Init(NewCFStringKit("CoreMIDI"));
    EXPECT_EQ(client.Handle(), 0u);
    EXPECT_NE(client.Lasterror(), 0);
    auto port = std::make_shared<MidiPortKit>();
    // Creating a port on a client that never got a handle fails as well, and the failed client
    // lists no sources.
    client.CreateOutputPort(NewCFStringKit("outport"), port);
    EXPECT_NE(client.Lasterror(), 0);
    EXPECT_EQ(client.NumberOfSources(), 0);

    lb->clientError = 0;
    lb->portError = -10831;
    // Once the client succeeds, the port failure is reported with the loopback's own code,
    // unchanged.
    client.Init(NewCFStringKit("CoreMIDI"));
    EXPECT_NE(client.Handle(), 0u);
    client.CreateInputPort(NewCFStringKit("inport"), port);
    EXPECT_EQ(client.Lasterror(), -10831);
}

TEST(CoreKit, PacketListsArriveInOrderOnTheMainThreadFromEveryConnectedSource) {
    CoreLoopbackGuard lb;
    auto a = lb->addSource("A"), b = lb->addSource("B");
    Client c;
    c.in->ConnectSource(c.source("A"));
    EXPECT_EQ(c.in->Lasterror(), 0);
    c.in->ConnectSource(c.source("B")); // connections pile up
    // Each packet of the list arrives as its own entry, so got[0..2] are these three and got[1] is
    // F0 7E.
    a->sendPackets({{0x90, 0x3C, 0x7F}, {0xF0, 0x7E}, {0x01, 0xF7}});
    b->send({0x80, 0x3C, 0x00});
    // An empty packet list adds no entry, which is why the total is 3 + 1 + 200 = 204.
    a->sendPackets({});
    for (int i = 0; i < 200; ++i)
        a->send({0xB0, 0x07, uint8_t(i & 0x7F)});
    ASSERT_TRUE(waitFor([&] { return c.in->got.size() == 204; }));
    EXPECT_TRUE(c.in->onMainThread);
    EXPECT_EQ(c.in->got[0], (Bytes{0x90, 0x3C, 0x7F}));
    EXPECT_EQ(c.in->got[2], (Bytes{0x01, 0xF7}));
    EXPECT_EQ(c.in->got[3], (Bytes{0x80, 0x3C, 0x00}));
    // sources records which source each entry came from, and entry 3 is the one B sent.
    EXPECT_EQ(c.in->sources[3], b->ref());
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(c.in->got[4 + i][2], uint8_t(i & 0x7F));
}

TEST(CoreKit, ShortMessagesAndSysexOfEverySizeGoOutIntact) {
    CoreLoopbackGuard lb;
    auto dst = lb->addDestination("D");
    Client c;
    auto d = c.destination("D");
    auto packet = std::make_shared<MidiPacketKit>(platform::MemoryBlock{0x90, 0x40, 0x10});
    MidiPacketListKit list;
    ASSERT_TRUE(list.FillList({packet}));
    c.client->Send(c.out, d, list);
    EXPECT_EQ(c.client->Lasterror(), 0);
    const std::size_t sizes[] = {1, 2, 3, 64, 1000, 4096, kMaxSysex};
    for (std::size_t n : sizes)
        EXPECT_EQ(c.sysex(d, n == 1 ? Bytes{0xF0} : sysexOf(n)), 0) << n;
    // The wait is for 1 short message plus 7 sysex sends, 8 entries in all.
    ASSERT_TRUE(waitFor([&] { return dst->received.size() == 1 + std::size(sizes); }));
    EXPECT_EQ(dst->received[0], (Bytes{0x90, 0x40, 0x10}));
    // The loop starts at 1, skipping the lone start byte at received[1]; sizes[i] is checked at
    // received[1 + i].
    for (std::size_t i = 1; i < std::size(sizes); ++i)
        EXPECT_EQ(dst->received[1 + i], sysexOf(sizes[i]));

    // Longer than the kit takes: refused, nothing arrives.
    EXPECT_EQ(c.sysex(d, sysexOf(kMaxSysex + 1)), kCoreTooLong);
    testsupport::settle();
    EXPECT_EQ(dst->received.size(), 1 + std::size(sizes));

    // Malformed requests and lists are refused, not sent.
    MIDISysexSendRequestKit r;
    // A request with no data or destination set fails.
    r.Send();
    EXPECT_NE(r.Lasterror(), 0);
    r.Data = platform::MemoryBlock{0xF0, 0xF7};
    r.Destination = d;
    // Length claims 3 bytes when Data holds 2, and the send is refused.
    r.Length = 3;
    r.Send();
    EXPECT_NE(r.Lasterror(), 0);
    // An empty packet makes FillList return false, and the list keeps its earlier single packet.
    EXPECT_FALSE(list.FillList({std::make_shared<MidiPacketKit>()}));
    EXPECT_EQ(list.Count(), 1);
}

TEST(CoreKit, AVanishedPeerGivesErrorsAndNoData) {
    CoreLoopbackGuard lb;
    auto src = lb->addSource("S");
    auto dst = lb->addDestination("D");
    Client c;
    auto d = c.destination("D");
    auto s = c.source("S");
    c.in->ConnectSource(s);
    // Both peers go before any traffic, so every step below runs against endpoints the loopback no
    // longer has.
    dst->remove();
    src->remove();
    EXPECT_NE(c.sysex(d, sysexOf(10)), 0);
    MidiPacketListKit list;
    list.FillList({std::make_shared<MidiPacketKit>(platform::MemoryBlock{0xF8})});
    c.client->Send(c.out, d, list);
    EXPECT_NE(c.client->Lasterror(), 0);
    // The removed source's send must not reach the input, even though it was connected.
    src->send({0xF8});
    testsupport::settle();
    EXPECT_TRUE(c.in->got.empty());
    EXPECT_EQ(c.client->NumberOfSources(), 0);
    // Connecting to a gone source reports it.
    c.in->ConnectSource(s);
    EXPECT_NE(c.in->Lasterror(), 0);
}

TEST(CoreKit, ReplacedClientStillSendsToTheOldDestination) {
    CoreLoopbackGuard lb;
    auto dst = lb->addDestination("D");
    Client first;
    auto d = first.destination("D");
    // The second Client is built while the first is still alive; d comes from the first client and
    // is used with the second client's output port.
    Client second; // a refresh: new client and ports, the old destination kept
    MidiPacketListKit list;
    list.FillList({std::make_shared<MidiPacketKit>(platform::MemoryBlock{0xFA})});
    second.client->Send(second.out, d, list);
    EXPECT_EQ(second.client->Lasterror(), 0);
    ASSERT_TRUE(waitFor([&] { return dst->received.size() == 1; }));
}

TEST(CoreKit, TheSimulatedBoxAnswersOverTheLoopback) {
    CoreLoopbackGuard lb;
    boxsim::Box box;
    boxsim::CoreLoopbackBox link(box, *lb);
    Client c;
    c.in->ConnectSource(c.source("Box Port"));
    auto d = c.destination("Box Port");
    EXPECT_EQ(c.sysex(d, {0xF0, 0x7E, 0x7F, 0x16, 0x01, 0x08, 0x00, 0xF7}), 0);
    ASSERT_TRUE(waitFor([&] { return c.in->got.size() == 1; }));
    const Bytes& reply = c.in->got[0];
    ASSERT_GE(reply.size(), 6u);
    EXPECT_EQ(reply[3], 0x26);
    ASSERT_EQ(reply[4], 26); // offset 8 and the 25 entries from it
    Bytes data =
        boxsim::unpack7(std::span<const uint8_t>(reply).subspan(5, reply.size() - 6), reply[4]);
    // The first unpacked entry is the offset, 8; the remaining 25 must equal block 6 of the box
    // from index 8 on.
    EXPECT_EQ(data[0], 8);
    EXPECT_TRUE(std::equal(data.begin() + 1, data.end(), box.block(6).begin() + 8));
    EXPECT_EQ(box.received.size(), 1u);
}

TEST(CoreKit, WhatGoesIsToldInOrderWithTheDataAndSendsNoLongerHeardAreRefused) {
    CoreLoopbackGuard lb;
    auto src = lb->addSource("S", "Box");
    auto dst = lb->addDestination("D", "Box");
    // The destination is marked as a device, the case where a send without a connection would be
    // dropped without a word.
    dst->device = true;
    Client c;
    auto s = c.source("S"), d = c.destination("D");
    c.in->ConnectSource(s);
    c.out->ConnectDestination(d);
    ASSERT_EQ(c.out->Lasterror(), 0);

    src->send({0x90, 0x3C, 0x40});
    dst->disconnect(); // another program removes the output's connection
    // Refused at once, before the notice has come: a device would drop it without a word.
    EXPECT_EQ(c.sysex(d, sysexOf(6)), kCoreNoConnection);
    src->send({0x80, 0x3C, 0x00});
    src->remove();
    // The disconnect and the source removal bring exactly two notices, in the order they happened.
    ASSERT_TRUE(waitFor([&] { return c.client->notes.size() == 2; }));
    using N = MidiNotificationKit;
    EXPECT_EQ(c.client->notes[0].kind, N::ConnectionRemoved);
    EXPECT_EQ(c.client->notes[0].endpoint, d->Handle());
    EXPECT_EQ(c.client->notes[0].port, c.out->Handle());
    EXPECT_EQ(c.client->notes[1].kind, N::EndpointRemoved);
    EXPECT_EQ(c.client->notes[1].endpoint, s->Handle());
    // gotBefore pairs each notice with the input's message count at that point: the note-on came
    // before the first notice and the note-off before the second.
    EXPECT_EQ(c.client->gotBefore, (std::vector<std::size_t>{1, 2}));
    EXPECT_TRUE(c.client->onMainThread());
    testsupport::settle();
    EXPECT_TRUE(dst->received.empty());

    // Connected again, the destination hears the output, also when the connection was removed
    // and made again before its notice came; a source of the same name that came back is found
    // by name, and the endpoint follows it.
    c.out->ConnectDestination(d);
    dst->disconnect();
    c.out->ConnectDestination(d);
    testsupport::settle();
    EXPECT_EQ(c.client->notes.size(), 2u);
    EXPECT_EQ(c.sysex(d, sysexOf(6)), 0);
    c.in->ConnectSource(s);
    EXPECT_EQ(c.in->Lasterror(), kCoreUnknownEndpoint);
    auto back = lb->addSource("S", "Box");
    c.in->ConnectSource(s);
    EXPECT_EQ(c.in->Lasterror(), 0);
    // Reconnecting by name moved s onto the new source's reference.
    EXPECT_EQ(s->Handle(), back->ref());
    back->send({0xB0, 0x07, 0x40});
    // Three messages in all: the two sent before the removal and this one from the restored
    // source.
    ASSERT_TRUE(waitFor([&] { return c.in->got.size() == 3; }));

    // A lost service is told once; nothing is sent after it.
    lb->loseService(-19);
    ASSERT_TRUE(waitFor([&] { return c.client->notes.size() == 3; }));
    EXPECT_EQ(c.client->notes[2].kind, N::ServiceLost);
    EXPECT_EQ(c.client->notes[2].error, -19);
    // After the lost service, sends are refused with kCoreNoClient instead of being passed on.
    EXPECT_EQ(c.sysex(d, sysexOf(6)), kCoreNoClient);
    ASSERT_TRUE(waitFor([&] { return dst->received.size() == 1; }));
}
