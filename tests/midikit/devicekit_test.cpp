// The Windows-style device classes over the device loopback: the device contract, and what the
// loopback lets a test drive or see: listing, events through Idle, the byte parser behind every
// back-end, open errors, a lost service, the wake-up and a flooding peer.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "midikit/devicecontract.h"
#include "platform/midikit/core/corekit.h"
#include "platform/midikit/device/devicekit.h"
#include "platform/midikit/device/deviceservice.h"
#include "platform/midikit/device/loopback/loopbackdevices.h"
#include "platform/midikit/kit.h"
#include "support/deviceclient.h"
#include "support/waitfor.h"

using namespace midikit;
using midikit::loopback::DeviceLoopbackGuard;
using testsupport::RecordingInput;
using testsupport::RecordingOutput;
using testsupport::sysexOf;
using testsupport::waitFor;
using Bytes = std::vector<uint8_t>;

// The device contract's peer: a virtual input and output of the loopback, which record and
// send each message as it is.
struct LoopbackLink {
    void open() {
        input = lb->addInput("box:out");
        output = lb->addOutput("box:in");
    }
    void close() {}
    std::string inputName() const { return "box:out"; }
    std::string outputName() const { return "box:in"; }
    void send(const Bytes& bytes) { input->send(bytes); }
    const std::vector<Bytes>& received() const { return output->received; }
    void vanish() {
        input->remove();
        output->remove();
    }
    void restore() { open(); }
    DeviceLoopbackGuard lb;
    std::shared_ptr<loopback::VirtualInputDevice> input;
    std::shared_ptr<loopback::VirtualOutputDevice> output;
};

namespace devicecontract {
INSTANTIATE_TYPED_TEST_SUITE_P(DeviceContract, DeviceContract, LoopbackLink);
} // namespace devicecontract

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
    dev->send(sysexOf(20));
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
    EXPECT_EQ(in.longs[1], (Bytes{0xF0, 0x01, 0x02, 0x03, 0xF7}));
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

// What SendData is given goes as it is, in one piece, and is told sent.
TEST(DeviceKit, SendDataGoesAsItIsEvenALoneStartByte) {
    DeviceLoopbackGuard lb;
    auto devOut = lb->addOutput("box:in");
    RecordingOutput out;
    out.Open(0);
    out.SendData(std::string(1, char(0xF0)));
    EXPECT_EQ(out.Lasterror(), 0);
    ASSERT_TRUE(waitFor([&] { return devOut->received.size() == 1; }));
    EXPECT_EQ(devOut->received[0], Bytes{0xF0});
    out.Idle();
    EXPECT_EQ(out.log, (std::vector<std::string>{"open", "sent"}));
}

TEST(DeviceKit, OpenErrorsAndARemovedInput) {
    DeviceLoopbackGuard lb;
    auto devIn = lb->addInput("box:out");
    lb->addOutput("box:in");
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

    // What it sent before it went is still raised; nothing after.
    devIn->send({0xF8});
    devIn->remove();
    devIn->send({0xFA});
    in.Idle();
    EXPECT_EQ(in.log.back(), "data F8 00 00 ");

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
    const Bytes message = sysexOf(1000);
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

TEST(DeviceKit, AHandOverIsToldBeforeWhatWasReadInALaterCycleEachWithItsCycle) {
    DeviceLoopbackGuard lb;
    auto box = lb->addInput("box:out");
    lb->addOutput("box:in");
    // One timeline for both devices; the input is opened first, so its events would come
    // first were the devices taken one after the other.
    std::vector<std::string> timeline;
    const auto cycle = [](std::optional<uint32_t> c) {
        return c ? std::to_string(*c) : std::string("-");
    };
    struct Input : RecordingInput {
        std::vector<std::string>* timeline = nullptr;
        std::function<std::string(std::optional<uint32_t>)> cycle;
        void Event_DeviceLongData(int32_t, const std::string& data) override {
            timeline->push_back("heard " + std::to_string(data.size()) + " in " +
                                cycle(EventCycle()));
        }
    } in;
    struct Output : RecordingOutput {
        std::vector<std::string>* timeline = nullptr;
        std::function<std::string(std::optional<uint32_t>)> cycle;
        void Event_DeviceDataSent() override {
            timeline->push_back("handed over in " + cycle(EventCycle()));
        }
    } out;
    in.timeline = out.timeline = &timeline;
    in.cycle = out.cycle = cycle;
    in.Open(0, 65536);
    in.Start();
    out.Open(0);
    ASSERT_TRUE(testsupport::pumpFor(in, [&] { return in.opens == 1 && out.opens == 1; }));

    lb->cycle = 7;
    const auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
    out.SendData(text(sysexOf(6)));
    lb->cycle = 8;
    box->send(sysexOf(5)); // the answer, read a cycle later
    in.Idle();
    // Where the service has no cycles, none is told.
    lb->cycle.reset();
    out.SendData(text(sysexOf(4)));
    box->send(sysexOf(3));
    in.Idle();
    EXPECT_EQ(timeline, (std::vector<std::string>{"handed over in 7", "heard 5 in 8",
                                                  "handed over in -", "heard 3 in -"}));
    EXPECT_EQ(in.EventCycle(), std::nullopt) << "only while an event is raised";
}

TEST(DeviceKit, EncodingToHex) {
    EXPECT_EQ(EncodingToHexKit(""), "");
    EXPECT_EQ(EncodingToHexKit(std::string("\xF0\x7E\x00", 3)), "F0 7E 00 ");
}
