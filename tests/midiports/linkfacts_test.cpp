// What the ports window tells the firmware download of the road to the box: which port the
// output reaches (a name is not an identity), when the input may have missed something, what
// the service lost, and whether a send that succeeded was delivered.

#include "portswindow_fixture.h"

namespace portstest {
namespace {

TEST_F(PortsWindow, TheRoadToTheBoxAsTheDownloadSeesIt) {
    auto source = lb->addSource("Port", "Box");
    auto destination = lb->addDestination("Port", "Box");
    midiio& w = window();
    EXPECT_EQ(w.link().output, 0u) << "closed";
    choose(w.midiin, "Box:Port");
    choose(w.MidiOut, "Box:Port");
    press(w.minopen);
    press(w.moutopen);
    deliver();
    quorel::LinkFacts f = w.link();
    const uint64_t port = f.output;
    EXPECT_NE(port, 0u);
    EXPECT_TRUE(f.inputOpen);
    EXPECT_EQ(f.road, quorel::Road::Sequencer);
    EXPECT_FALSE(w.portWentAway(port));

    // The same port across close, reopen and Refresh.
    press(w.moutopen);
    EXPECT_EQ(w.link().output, 0u);
    press(w.moutopen);
    EXPECT_EQ(w.link().output, port);
    w.krefresk->click();
    deliver();
    EXPECT_EQ(w.link().output, port);

    // Each time the input may have missed something its gap count changes: closed with its
    // key, or cut by another program.
    const auto gapsAfter = [&](const std::function<void()>& act) {
        const uint64_t before = w.link().inputGaps;
        act();
        deliver();
        return w.link().inputGaps != before;
    };
    EXPECT_TRUE(gapsAfter([&] { press(w.minopen); })) << "closed with its key";
    EXPECT_FALSE(w.link().inputOpen);
    EXPECT_FALSE(gapsAfter([&] { press(w.minopen); })) << "opened again";
    EXPECT_TRUE(gapsAfter([&] { source->disconnect(); })) << "its connection removed";
    EXPECT_FALSE(w.link().inputOpen);

    // Info's counters, as they are.
    ++lb->losses()->data;
    lb->losses()->events += 2;
    EXPECT_EQ(w.link().dataLost, f.dataLost + 1);
    EXPECT_EQ(w.link().eventsLost, f.eventsLost + 2);

    // The port goes; a newcomer under the same names is another port.
    destination->remove();
    deliver();
    EXPECT_TRUE(w.portWentAway(port));
    EXPECT_EQ(w.link().output, 0u);
    lb->addDestination("Port", "Box");
    w.krefresk->click();
    choose(w.MidiOut, "Box:Port");
    press(w.moutopen);
    deliver();
    ASSERT_TRUE(w.moutopen->lit);
    EXPECT_NE(w.link().output, 0u);
    EXPECT_NE(w.link().output, port);
    EXPECT_FALSE(w.portWentAway(w.link().output));
    EXPECT_TRUE(w.portWentAway(port));
}

TEST_F(DeviceWindow, TheRoadToTheBoxAsTheDownloadSeesIt) {
    lb->addInput("box:out");
    lb->addOutput("box:in");
    midiio& w = window();
    openBoth("box:out", "box:in");
    const quorel::LinkFacts f = w.link();
    EXPECT_TRUE(f.inputOpen);
    EXPECT_EQ(f.road, quorel::Road::Jackd) << "a send only queues the message";
    press(w.minopen);
    deliver();
    EXPECT_FALSE(w.link().inputOpen);
    EXPECT_NE(w.link().inputGaps, f.inputGaps) << "the input closed";
}

TEST_F(DeviceWindow, LongMessagesAreNumberedAndFoundByNumberOnceHandedOver) {
    lb->addInput("box:out");
    lb->addOutput("box:in");
    midiio& w = window();
    openBoth("box:out", "box:in");
    const platform::MemoryBlock request(testsupport::hex("F0 7E 7F 11 00 F7"));
    lb->cycle = 10;
    ASSERT_TRUE(w.outlong(request));
    EXPECT_EQ(w.longsSent(), 1u);
    EXPECT_EQ(w.handedOver(1), std::nullopt) << "not told yet";
    // Told by the pump's next pass.
    EXPECT_TRUE(testsupport::waitFor([&] { return w.handedOver(1) == 10u; }));
    // The output opened anew numbers on; a refused message gets no number.
    press(w.moutopen);
    deliver();
    EXPECT_FALSE(w.outlong(request));
    press(w.moutopen);
    deliver();
    ASSERT_TRUE(w.moutopen->lit);
    lb->cycle = 12;
    ASSERT_TRUE(w.outlong(request));
    EXPECT_EQ(w.longsSent(), 2u);
    EXPECT_TRUE(testsupport::waitFor([&] { return w.handedOver(2) == 12u; }));
    EXPECT_EQ(w.handedOver(1), 10u);
    EXPECT_EQ(w.handedOver(3), std::nullopt);
}

} // namespace
} // namespace portstest
