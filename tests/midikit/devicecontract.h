#pragma once
// What the Windows-style device classes promise over any back-end, written once and run over
// each (INSTANTIATE_TYPED_TEST_SUITE_P with a Link in the back-end's test program).
//
// A Link puts a peer on the back-end under test:
//   void open();                       installs what it needs and the peer (gtest assertions)
//   void close();                      the peer and the back-end go
//   std::string inputName(), outputName();  the peer's ports as the program lists them
//   void send(const KitBytes&);        the peer sends one event (a message or a piece of one)
//   const std::vector<KitBytes>& received();  what reached the peer, a message an entry
//   void vanish();                     the peer's ports go away
//   void restore();                    after vanish: ports of those names come again
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "platform/midikit/core/corekit.h"
#include "platform/midikit/device/devicekit.h"
#include "platform/midikit/kit.h"
#include "support/deviceclient.h"

namespace devicecontract {

using testsupport::KitBytes;

// The peer on the back-end, an input and an output device open on its ports; a back-end's own
// tests may use it too.
template <typename Link> class DeviceLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(link.open());
        ASSERT_NO_FATAL_FAILURE(openBoth());
    }
    void TearDown() override {
        in.reset();
        out.reset();
        link.close();
    }
    // New device objects on the peer's ports, both open events raised.
    void openBoth() {
        in = std::make_unique<testsupport::RecordingInput>();
        out = std::make_unique<testsupport::RecordingOutput>();
        in->Open(testsupport::deviceIndex(*in, link.inputName(), true), 65536);
        ASSERT_EQ(in->Lasterror(), 0);
        in->Start();
        ASSERT_EQ(in->Lasterror(), 0);
        out->Open(testsupport::deviceIndex(*out, link.outputName(), false));
        ASSERT_EQ(out->Lasterror(), 0);
        ASSERT_TRUE(pump([&] { return in->opens == 1 && out->opens == 1; }));
    }
    // waitFor, with the device events raised before each look.
    template <typename P> bool pump(P pred, int ms = 5000) {
        return testsupport::waitFor(
            [&] {
                if (in) in->Idle();
                return pred();
            },
            ms);
    }
    // Sends a marker each way and raises the device events until both arrived: what was sent
    // before them has arrived too, or never will (for "nothing more comes" checks).
    void markBothWays() {
        const std::size_t atPeer = link.received().size();
        const std::size_t atIn = in->shorts.size();
        link.send({0xFE});
        out->SendMessage(0xFE, 0, 0);
        ASSERT_TRUE(pump([&] {
            return link.received().size() > atPeer && link.received().back() == KitBytes{0xFE} &&
                   in->shorts.size() > atIn && in->shorts.back()[0] == 0xFE;
        })) << "the markers did not arrive";
    }

    Link link;
    std::unique_ptr<testsupport::RecordingInput> in;
    std::unique_ptr<testsupport::RecordingOutput> out;
};

template <typename Link> class DeviceContract : public DeviceLinkTest<Link> {};

TYPED_TEST_SUITE_P(DeviceContract);

TYPED_TEST_P(DeviceContract, ListsThePeersPortsByName) {
    midikit::WindowsMidiKit kit;
    EXPECT_EQ(kit.Lasterror(), 0);
    EXPECT_GE(testsupport::deviceIndex(kit, this->link.inputName(), true), 0);
    EXPECT_GE(testsupport::deviceIndex(kit, this->link.outputName(), false), 0);
    EXPECT_EQ(kit.InputDevice(kit.NumberOfMidiInputDevices()), nullptr);
    EXPECT_EQ(kit.OutputDevice(kit.NumberOfMidiOutputDevices()), nullptr);
    EXPECT_EQ(kit.InputDevice(-1), nullptr);
    EXPECT_EQ(kit.OutputDevice(-1), nullptr);
    EXPECT_TRUE(midikit::deviceKitAvailable());
}

TYPED_TEST_P(DeviceContract, SysexOfEverySizeArrivesWholeBothWays) {
    using testsupport::sysexOf;
    auto& in = *this->in;
    auto& out = *this->out;
    const std::size_t sizes[] = {2, 3, 100, 200, 4096, midikit::kMaxSysex};
    for (std::size_t n : sizes) {
        this->link.send(sysexOf(n));
        out.SendData(testsupport::textOf(sysexOf(n)));
        EXPECT_EQ(out.Lasterror(), 0) << n;
    }
    const auto sent = [&] { return std::count(out.log.begin(), out.log.end(), "sent"); };
    ASSERT_TRUE(this->pump([&] {
        out.Idle();
        return in.longs.size() == std::size(sizes) &&
               this->link.received().size() == std::size(sizes) &&
               sent() == std::ptrdiff_t(std::size(sizes));
    })) << in.longs.size()
        << " " << this->link.received().size() << " " << sent();
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        EXPECT_EQ(in.longs[i], sysexOf(sizes[i])) << sizes[i];
        EXPECT_EQ(this->link.received()[i], sysexOf(sizes[i])) << sizes[i];
    }

    // Too long: refused with a number, nothing goes; the same for an empty message.
    out.SendData(testsupport::textOf(sysexOf(midikit::kMaxSysex + 1)));
    EXPECT_EQ(out.Lasterror(), midikit::kDevTooLong);
    out.SendData("");
    EXPECT_NE(out.Lasterror(), 0);
    // A received one that is too long is counted lost, not delivered cut.
    const int32_t lost = in.DataLost();
    this->link.send(sysexOf(midikit::kMaxSysex + 1));
    EXPECT_TRUE(this->pump([&] { return in.DataLost() == lost + 1; }));
    ASSERT_NO_FATAL_FAILURE(this->markBothWays());
    EXPECT_EQ(in.DataLost(), lost + 1);
    EXPECT_EQ(in.longs.size(), std::size(sizes));
    EXPECT_EQ(this->link.received().size(), std::size(sizes) + 1);
    out.Idle();
    EXPECT_EQ(sent(), std::ptrdiff_t(std::size(sizes)));
}

TYPED_TEST_P(DeviceContract, ShortSendsUseTheStatusByteForTheirLength) {
    testsupport::RecordingOutput closed;
    closed.SendMessage(0x90, 1, 2);
    EXPECT_EQ(closed.Lasterror(), midikit::kDevNotOpen);
    auto& out = *this->out;
    out.SendMessage(0x190, 0x3C, 0x7F); // only the low 8 bits
    out.SendMessage(0xC0, 5, 0);
    out.SendMessage(0xF8, 0, 0);
    EXPECT_EQ(out.Lasterror(), 0);
    out.SendMessage(0xF0, 0, 0);
    EXPECT_NE(out.Lasterror(), 0);
    ASSERT_TRUE(this->pump([&] { return this->link.received().size() >= 3; }));
    ASSERT_NO_FATAL_FAILURE(this->markBothWays());
    EXPECT_EQ(this->link.received(),
              (std::vector<KitBytes>{{0x90, 0x3C, 0x7F}, {0xC0, 0x05}, {0xF8}, {0xFE}}));
}

TYPED_TEST_P(DeviceContract, AFullRingCountsWhatItLostAndTheStreamRecovers) {
    this->in->Close();
    testsupport::RecordingInput small;
    small.Open(testsupport::deviceIndex(small, this->link.inputName(), true), 128);
    small.Start();
    ASSERT_TRUE(testsupport::pumpFor(small, [&] { return small.opens == 1; }));
    const int32_t events0 = small.EventsLost(), data0 = small.DataLost();
    const int shorts = 200;
    for (int i = 0; i < shorts; ++i)
        this->link.send({0xB0, 0x01, uint8_t(i & 0x7F)});
    // A system-exclusive message in pieces whose middle is beyond the ring, one whole, a clock.
    this->link.send({0xF0, 0x01});
    this->link.send(KitBytes(600, 0x11));
    this->link.send({0x02, 0xF7});
    this->link.send(testsupport::sysexOf(1000));
    this->link.send({0xF8});
    // Nobody drains the ring until the peer has sent everything.
    ASSERT_TRUE(testsupport::waitFor([&] {
        return small.EventsLost() - events0 > 0 && small.DataLost() - data0 == 2;
    })) << small.EventsLost() - events0
        << " " << small.DataLost() - data0;
    // The clock byte may come a cycle after the messages that were lost.
    EXPECT_TRUE(testsupport::pumpFor(small, [&] {
        return int(small.shorts.size()) + (small.EventsLost() - events0) == shorts + 1;
    }));
    EXPECT_EQ(small.DataLost() - data0, 2);
    EXPECT_TRUE(small.longs.empty()) << "never a corrupted message";
    // Delivered ones are the first ones, in order.
    std::size_t i = 0;
    for (; i < small.shorts.size() && small.shorts[i][0] == 0xB0; ++i)
        EXPECT_EQ(small.shorts[i], (KitBytes{0xB0, 0x01, uint8_t(i)}));
    for (; i < small.shorts.size(); ++i)
        EXPECT_EQ(small.shorts[i], (KitBytes{0xF8, 0, 0}));

    // After the loss the stream recovers.
    this->link.send({0xF0, 0x05, 0xF7});
    ASSERT_TRUE(testsupport::pumpFor(small, [&] { return small.longs.size() == 1; }));
    EXPECT_EQ(small.longs[0], (KitBytes{0xF0, 0x05, 0xF7}));
}

TYPED_TEST_P(DeviceContract, APeerThatVanishesRefusesSendsAndLeavesTheListing) {
    auto& in = *this->in;
    auto& out = *this->out;
    this->link.send({0xF8});
    ASSERT_TRUE(this->pump([&] { return in.shorts.size() == 1; }));
    this->link.vanish();
    ASSERT_TRUE(this->pump([&] {
        out.SendData(std::string("\xF0\x7E\x7F\x11\x00\xF7", 6));
        return out.Lasterror() != 0;
    }));
    EXPECT_EQ(out.Lasterror(), midikit::kDevPeerGone);
    // Closed once each, whether the back-end noticed on its own or the Close did it; a Close of
    // a closed device starts nothing, so one pass shows all it could raise.
    in.Close();
    out.Close();
    ASSERT_TRUE(this->pump([&] { return in.closes >= 1 && out.closes >= 1; }));
    in.Close();
    out.Close();
    in.Idle();
    EXPECT_EQ(in.closes, 1);
    EXPECT_EQ(out.closes, 1);
    EXPECT_EQ(in.log.back(), "close");
    EXPECT_EQ(out.log, (std::vector<std::string>{"open", "close"}));
    EXPECT_EQ(in.shorts, (std::vector<KitBytes>{{0xF8, 0, 0}}));
    midikit::WindowsMidiKit kit;
    EXPECT_LT(testsupport::deviceIndex(kit, this->link.inputName(), true), 0);
    EXPECT_LT(testsupport::deviceIndex(kit, this->link.outputName(), false), 0);
}

// A device tells which registration of a port it is connected to, so work begun on one port goes
// on only to that port, never to another of the same name.
TYPED_TEST_P(DeviceContract, APortKeepsItsIdentityWhileItLivesAndAPortOfItsNameIsAnother) {
    auto& in = *this->in;
    auto& out = *this->out;
    const uint64_t inId = in.PeerIdentity(), outId = out.PeerIdentity();
    EXPECT_NE(inId, 0u);
    EXPECT_NE(outId, 0u);
    EXPECT_NE(inId, outId);
    EXPECT_FALSE(in.PeerGone(inId));
    EXPECT_FALSE(in.PeerGone(outId));
    EXPECT_FALSE(in.PeerGone(0));
    // Another object on the same port, and the same object closed and opened again.
    testsupport::RecordingInput second;
    EXPECT_EQ(second.PeerIdentity(), 0u) << "0 until its open event";
    second.Open(testsupport::deviceIndex(second, this->link.inputName(), true), 1024);
    ASSERT_TRUE(testsupport::pumpFor(second, [&] { return second.opens == 1; }));
    EXPECT_EQ(second.PeerIdentity(), inId);
    out.Close();
    ASSERT_TRUE(this->pump([&] { return out.closes == 1; }));
    out.Open(testsupport::deviceIndex(out, this->link.outputName(), false));
    EXPECT_EQ(out.PeerIdentity(), 0u) << "0 until its open event";
    ASSERT_TRUE(this->pump([&] { return out.opens == 2; }));
    EXPECT_EQ(out.PeerIdentity(), outId);

    // The ports go and come back under their names: other ports.
    second.Close();
    this->link.vanish();
    ASSERT_TRUE(this->pump([&] { return in.PeerGone(inId) && in.PeerGone(outId); }));
    EXPECT_FALSE(in.PeerGone(0));
    in.Close();
    out.Close();
    ASSERT_TRUE(this->pump([&] { return in.closes == 1 && out.closes == 2; }));
    ASSERT_NO_FATAL_FAILURE(this->link.restore());
    ASSERT_NO_FATAL_FAILURE(this->openBoth());
    EXPECT_NE(this->in->PeerIdentity(), 0u);
    EXPECT_NE(this->in->PeerIdentity(), inId);
    EXPECT_NE(this->out->PeerIdentity(), outId);
    EXPECT_FALSE(this->in->PeerGone(this->in->PeerIdentity()));
    EXPECT_TRUE(this->in->PeerGone(inId));
    EXPECT_TRUE(this->out->PeerGone(outId));
}

REGISTER_TYPED_TEST_SUITE_P(DeviceContract, ListsThePeersPortsByName,
                            SysexOfEverySizeArrivesWholeBothWays,
                            ShortSendsUseTheStatusByteForTheirLength,
                            AFullRingCountsWhatItLostAndTheStreamRecovers,
                            APeerThatVanishesRefusesSendsAndLeavesTheListing,
                            APortKeepsItsIdentityWhileItLivesAndAPortOfItsNameIsAnother);

} // namespace devicecontract
