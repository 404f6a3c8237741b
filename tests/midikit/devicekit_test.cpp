// The Windows-style device classes over the device loopback: listing, events through Idle,
// sends, loss counters, vanishing peers, and the byte parser behind every back-end.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/midikit/core/corekit.h"
#include "platform/midikit/device/devicekit.h"
#include "platform/midikit/device/deviceservice.h"
#include "platform/midikit/device/loopback/loopbackdevices.h"
#include "platform/midikit/kit.h"
#include "support/waitfor.h"

using namespace midikit;
using midikit::loopback::DeviceLoopbackGuard;
using testsupport::waitFor;
using Bytes = std::vector<uint8_t>;

namespace {

struct RecordingInput : WindowsMidiInputKit {
    void Event_DeviceOpen() override { log.push_back("open"); }
    void Event_DeviceClose() override { log.push_back("close"); }
    void Event_DeviceData(int32_t, int32_t s, int32_t d1, int32_t d2) override {
        log.push_back("data " + EncodingToHexKit(std::string{char(s), char(d1), char(d2)}));
    }
    void Event_DeviceLongData(int32_t, const std::string& data) override {
        log.push_back("long " + std::to_string(data.size()));
        longs.push_back(data);
    }
    void Event_DeviceError(int32_t, int32_t s, int32_t d1, int32_t d2) override {
        log.push_back("error " + EncodingToHexKit(std::string{char(s), char(d1), char(d2)}));
    }
    void Event_DeviceLongError(int32_t, const std::string& data) override {
        log.push_back("longerror " + EncodingToHexKit(data));
    }
    std::vector<std::string> log;
    std::vector<std::string> longs;
};

struct RecordingOutput : WindowsMidiOutputKit {
    void Event_DeviceOpen() override { log.push_back("open"); }
    void Event_DeviceClose() override { log.push_back("close"); }
    void Event_DeviceDataSent() override { log.push_back("sent"); }
    std::vector<std::string> log;
};

std::string sysexOf(std::size_t total) {
    std::string s(total, '\0');
    s.front() = char(0xF0);
    for (std::size_t i = 1; i + 1 < total; ++i)
        s[i] = char((i * 13) & 0x7F);
    s.back() = char(0xF7);
    return s;
}

Bytes bytesOf(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

} // namespace

TEST(DeviceKit, ListsDevicesByName) {
    DeviceLoopbackGuard lb;
    {
        WindowsMidiKit none;
        EXPECT_EQ(none.NumberOfMidiInputDevices(), 0);
        EXPECT_EQ(none.NumberOfMidiOutputDevices(), 0);
        EXPECT_EQ(none.InputDevice(0), nullptr);
    }
    lb->addInput("a:out");
    lb->addInput("a:out");
    auto gone = lb->addOutput("b:in");
    lb->addOutput("c:in");
    gone->remove();
    WindowsMidiKit kit;
    ASSERT_EQ(kit.NumberOfMidiInputDevices(), 2);
    ASSERT_EQ(kit.NumberOfMidiOutputDevices(), 1);
    EXPECT_EQ(kit.InputDevice(1)->Name, "a:out");
    EXPECT_EQ(kit.OutputDevice(0)->Name, "c:in");
    EXPECT_EQ(kit.OutputDevice(1), nullptr);
    EXPECT_EQ(kit.OutputDevice(-1), nullptr);
    EXPECT_TRUE(deviceKitAvailable());
}

TEST(DeviceKit, EventsComeThroughIdleInOrder) {
    DeviceLoopbackGuard lb;
    auto dev = lb->addInput("box:out");
    RecordingInput in;
    in.Open(0, 65536);
    ASSERT_EQ(in.Lasterror(), 0);
    dev->send({0x90, 0x3C, 0x7F}); // before Start: not taken
    in.Start();
    ASSERT_EQ(in.Lasterror(), 0);
    EXPECT_TRUE(in.log.empty()); // nothing is raised outside Idle
    dev->send({0xF1, 0x25});
    dev->send(bytesOf(sysexOf(20)));
    dev->send({0xF0, 0x01}); // a message in three pieces
    dev->send({0x02});
    dev->send({0x03, 0xF7});
    dev->send({0xB0, 0x07, 0x64, 0xC1, 0x05}); // two messages in one event
    in.Idle();
    in.Close();
    dev->send({0xFE});
    in.Idle();
    EXPECT_EQ(in.log, (std::vector<std::string>{"open", "data F1 25 00 ", "long 20", "long 5",
                                                "data B0 07 64 ", "data C1 05 00 ", "close"}));
    EXPECT_EQ(in.longs[0], sysexOf(20));
    EXPECT_EQ(in.longs[1], std::string("\xF0\x01\x02\x03\xF7"));
}

TEST(DeviceKit, StrayBytesBecomeErrorEvents) {
    DeviceLoopbackGuard lb;
    auto dev = lb->addInput("x");
    RecordingInput in;
    in.Open(0, 4096);
    in.Start();
    in.Idle();
    in.log.clear();
    struct Case {
        Bytes bytes;
        std::string event;
    } cases[] = {
        {{0x3C, 0x7F}, "error 3C 7F 00 "},                             // data without status
        {{0xF0, 0x01, 0x02, 0x90, 0x3C, 0x7F}, "longerror F0 01 02 "}, // cut short by a status byte
        {{0xF0, 0x01, 0xF8, 0x02, 0xF7}, "data F8 00 00 "}, // real-time inside SysEx goes first
        {{0x90, 0x3C}, "error 90 3C 00 "},                  // incomplete
    };
    for (auto& c : cases) {
        dev->send(c.bytes);
        in.Idle();
        ASSERT_FALSE(in.log.empty());
        EXPECT_EQ(in.log.front(), c.event);
        in.log.clear();
    }
}

TEST(DeviceKit, SysexOfEverySizeArrivesWholeBothWays) {
    DeviceLoopbackGuard lb;
    auto devIn = lb->addInput("box:out");
    auto devOut = lb->addOutput("box:in");
    RecordingInput in;
    RecordingOutput out;
    in.Open(0, 65536);
    in.Start();
    out.Open(0);
    ASSERT_EQ(out.Lasterror(), 0);
    const std::size_t sizes[] = {2, 3, 100, 4096, kMaxSysex};
    for (std::size_t n : sizes) {
        devIn->send(bytesOf(sysexOf(n)));
        out.SendData(sysexOf(n));
        EXPECT_EQ(out.Lasterror(), 0);
        in.Idle();
    }
    out.SendData(std::string(1, char(0xF0)));
    EXPECT_EQ(out.Lasterror(), 0);
    ASSERT_EQ(in.longs.size(), std::size(sizes));
    for (std::size_t i = 0; i < std::size(sizes); ++i)
        EXPECT_EQ(in.longs[i], sysexOf(sizes[i]));
    ASSERT_TRUE(waitFor([&] { return devOut->received.size() == std::size(sizes) + 1; }));
    for (std::size_t i = 0; i < std::size(sizes); ++i)
        EXPECT_EQ(devOut->received[i], bytesOf(sysexOf(sizes[i])));

    // Too long: refused with a number, nothing goes; the same for an empty message.
    out.SendData(sysexOf(kMaxSysex + 1));
    EXPECT_EQ(out.Lasterror(), kDevTooLong);
    out.SendData("");
    EXPECT_NE(out.Lasterror(), 0);
    // A received one that is too long is counted lost, not delivered cut.
    const int32_t lost = in.DataLost();
    devIn->send(bytesOf(sysexOf(kMaxSysex + 1)));
    in.Idle();
    EXPECT_EQ(in.DataLost(), lost + 1);
    EXPECT_EQ(in.longs.size(), std::size(sizes));
    testsupport::settle();
    EXPECT_EQ(devOut->received.size(), std::size(sizes) + 1);
    out.Idle();
    EXPECT_EQ(std::count(out.log.begin(), out.log.end(), "sent"),
              std::ptrdiff_t(std::size(sizes) + 1));
}

TEST(DeviceKit, ShortSendsUseTheStatusByteForTheirLength) {
    DeviceLoopbackGuard lb;
    auto devOut = lb->addOutput("box:in");
    RecordingOutput out;
    out.SendMessage(0x90, 1, 2);
    EXPECT_EQ(out.Lasterror(), kDevNotOpen);
    out.Open(0);
    out.SendMessage(0x190, 0x3C, 0x7F); // only the low 8 bits
    out.SendMessage(0xC0, 5, 0);
    out.SendMessage(0xF8, 0, 0);
    out.SendMessage(0xF0, 0, 0);
    EXPECT_NE(out.Lasterror(), 0);
    ASSERT_TRUE(waitFor([&] { return devOut->received.size() == 3; }));
    EXPECT_EQ(devOut->received[0], (Bytes{0x90, 0x3C, 0x7F}));
    EXPECT_EQ(devOut->received[1], (Bytes{0xC0, 0x05}));
    EXPECT_EQ(devOut->received[2], (Bytes{0xF8}));
}

TEST(DeviceKit, AFullRingCountsWhatItLost) {
    DeviceLoopbackGuard lb;
    auto dev = lb->addInput("box:out");
    RecordingInput in;
    in.Open(0, 256);
    in.Start();
    const int32_t events0 = in.EventsLost(), data0 = in.DataLost();
    for (int i = 0; i < 100; ++i)
        dev->send({0xB0, 0x01, uint8_t(i)});
    dev->send({0xF0, 0x01}); // a SysEx whose middle does not fit
    dev->send(Bytes(600, 0x11));
    dev->send({0x02, 0xF7});
    in.Idle();
    const auto delivered =
        std::count_if(in.log.begin(), in.log.end(), [](auto& s) { return s.starts_with("data"); });
    EXPECT_GT(in.EventsLost() - events0, 0);
    EXPECT_EQ(delivered + (in.EventsLost() - events0), 100);
    EXPECT_EQ(in.DataLost() - data0, 1);
    EXPECT_TRUE(in.longs.empty()); // never a corrupted message
    // Delivered ones are the first ones, in order.
    for (long i = 0; i < delivered; ++i)
        EXPECT_EQ(in.log[std::size_t(i) + 1],
                  "data " + EncodingToHexKit(std::string{char(0xB0), 1, char(i)}));
    // After the loss the stream recovers.
    dev->send({0xF0, 0x05, 0xF7});
    in.Idle();
    ASSERT_EQ(in.longs.size(), 1u);
    EXPECT_EQ(in.longs[0], std::string("\xF0\x05\xF7"));
}

TEST(DeviceKit, OpenErrorsAndAVanishingPeer) {
    DeviceLoopbackGuard lb;
    auto devIn = lb->addInput("box:out");
    auto devOut = lb->addOutput("box:in");
    RecordingInput in;
    RecordingOutput out;
    in.Open(5, 1024);
    EXPECT_EQ(in.Lasterror(), kDevBadDeviceId);
    in.Start();
    EXPECT_EQ(in.Lasterror(), kDevNotOpen);
    in.Open(0, 1024);
    in.Open(0, 1024);
    EXPECT_EQ(in.Lasterror(), kDevInputInUse);
    out.Open(0);
    out.Open(0);
    EXPECT_EQ(out.Lasterror(), kDevOutputInUse);
    in.Start();
    in.Idle();

    devOut->remove();
    out.SendData("\xF0\x01\xF7");
    EXPECT_EQ(out.Lasterror(), kDevPeerGone);
    devIn->send({0xF8});
    devIn->remove();
    devIn->send({0xFA}); // gone: nothing more arrives
    in.Idle();
    EXPECT_EQ(in.log.back(), "data F8 00 00 ");
    in.Close();
    out.Close();
    in.Idle();
    EXPECT_EQ(in.log.back(), "close");
    EXPECT_EQ(out.log, (std::vector<std::string>{"open", "close"}));

    // A failed connect leaves the object closed and reusable.
    lb->addInput("again");
    lb->connectError = 9;
    WindowsMidiInputKit other;
    other.Open(0, 1024);
    EXPECT_EQ(other.Lasterror(), 9);
    other.Open(0, 1024);
    EXPECT_EQ(other.Lasterror(), 0);
}

TEST(DeviceKit, ADeviceDestroyedWithEventsPendingIsSafe) {
    DeviceLoopbackGuard lb;
    auto dev = lb->addInput("box:out");
    auto in = std::make_unique<RecordingInput>();
    in->Open(0, 1024);
    in->Start();
    dev->send({0xF8});
    in.reset();
    dev->send({0xF8});
    WindowsMidiKit kit;
    kit.Idle();
    EXPECT_EQ(dev->connections(), 0);

    // Closed and opened again before the close was raised, then gone: neither connection's
    // events reach the object that is no more.
    auto again = std::make_unique<RecordingInput>();
    auto out = std::make_unique<RecordingOutput>();
    again->Open(0, 1024);
    out->Open(0);
    again->Close();
    out->Close();
    again->Open(0, 1024);
    out->Open(0);
    again.reset();
    out.reset();
    kit.Idle();
    EXPECT_EQ(dev->connections(), 0);
}

namespace {

// A loopback whose peer sends again just as Idle takes the wake-up signal.
struct RacingLoopback : loopback::LoopbackDevices {
    std::function<void()> atWake;
    void wakeTaken() override {
        if (atWake) std::exchange(atWake, nullptr)();
    }
};

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

} // namespace

TEST(DeviceKit, DataArrivingAsIdleTakesTheWakeUpStillWakeTheNextPass) {
    auto lb = std::make_shared<RacingLoopback>();
    const auto previous = state().devices;
    state().devices = lb;
    {
        auto dev = lb->addInput("box:out");
        RecordingInput in;
        in.Open(0, 4096);
        in.Start();
        const int fd = in.WakeHandle();
        ASSERT_GE(fd, 0);
        dev->send({0xF8});
        ASSERT_TRUE(readable(fd));
        lb->atWake = [&] { dev->send({0xFA}); };
        in.Idle();
        EXPECT_EQ(in.log, (std::vector<std::string>{"open", "data F8 00 00 ", "data FA 00 00 "}));
        EXPECT_FALSE(readable(fd));
        dev->send({0xFC});
        EXPECT_TRUE(readable(fd)) << "the next data must wake the pump, not wait for its tick";
    }
    state().devices = previous;
}

TEST(DeviceKit, APeerThatFloodsCannotHoldIdle) {
    DeviceLoopbackGuard lb;
    auto dev = lb->addInput("box:out");
    RecordingInput in;
    in.Open(0, 65536);
    in.Start();
    in.Idle();
    // A peer on its own thread, as a back-end's receiving thread is, sending whole
    // system-exclusive messages as fast as it can (copying them in costs far less than parsing
    // them out); it gives up on its own after a while, so a pass that waits for it ends too.
    const Bytes message = bytesOf(sysexOf(1000));
    std::atomic<bool> stop{false}, gaveUp{false};
    std::atomic<int> sent{0};
    std::thread peer([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!stop && std::chrono::steady_clock::now() < until) {
            dev->send(message);
            ++sent;
        }
        gaveUp = true;
    });
    while (sent < 100)
        std::this_thread::yield(); // the ring is full by now
    // A pass takes at most what the ring held when it began: what the peer adds meanwhile
    // waits for the next pass, and the event loop runs in between.
    const std::size_t perPass = 65536 / (sizeof(RecordHeader) + message.size());
    for (int pass = 0; pass < 20; ++pass) {
        const std::size_t before = in.longs.size();
        in.Idle();
        EXPECT_LE(in.longs.size() - before, perPass) << "pass " << pass;
        EXPECT_FALSE(gaveUp) << "pass " << pass << " ended only once the peer stopped";
        std::this_thread::sleep_for(std::chrono::milliseconds(1)); // the rest of the event loop
    }
    EXPECT_GT(in.longs.size(), 10u);
    stop = true;
    peer.join();
}

TEST(DeviceKit, ALostServiceClosesTheOpenDevicesAfterOneNotice) {
    DeviceLoopbackGuard lb;
    auto devIn = lb->addInput("box:out");
    lb->addOutput("box:in");
    RecordingInput in;
    RecordingOutput out;
    struct Listing : WindowsMidiKit {
        void Event_ServerLost(bool hung) override { log->push_back(hung ? "hung" : "gone"); }
        std::vector<std::string>* log = nullptr;
    } listing;
    listing.log = &in.log;
    in.Open(0, 1024);
    in.Start();
    out.Open(0);
    listing.Idle();
    devIn->send({0xF8});
    const int fd = listing.WakeHandle();
    ASSERT_GE(fd, 0);
    listing.Idle();
    in.log.pop_back();
    ASSERT_FALSE(readable(fd));
    devIn->send({0xF8});
    lb->fail(ServiceLoss::Gone);
    EXPECT_TRUE(readable(fd)) << "the pump is woken for it";
    out.SendData("\xF0\x01\xF7");
    EXPECT_EQ(out.Lasterror(), kDevNoService);
    out.SendMessage(0x90, 1, 2);
    EXPECT_EQ(out.Lasterror(), kDevNoService);
    listing.Idle();
    listing.Idle();
    EXPECT_EQ(in.log, (std::vector<std::string>{"open", "gone", "data F8 00 00 ", "close"}))
        << "one notice, then what had arrived, then the close";
    EXPECT_EQ(out.log, (std::vector<std::string>{"open", "close"}));
    in.Close(); // closed already: nothing more
    lb->fail(ServiceLoss::NotAnswering);
    listing.Idle();
    EXPECT_EQ(in.log.back(), "hung");

    // The same objects open again once the service is back.
    in.Open(0, 1024);
    EXPECT_EQ(in.Lasterror(), 0);
    out.Open(0);
    EXPECT_EQ(out.Lasterror(), 0);
    out.SendMessage(0x90, 1, 2);
    EXPECT_EQ(out.Lasterror(), 0);
}

TEST(DeviceKit, EncodingToHex) {
    EXPECT_EQ(EncodingToHexKit(""), "");
    EXPECT_EQ(EncodingToHexKit(std::string("\xF0\x7E\x00", 3)), "F0 7E 00 ");
}
