// The order in which the JACK back-end lets go of what its process callback uses, on a real
// server: the callback is held inside a device's port (just past the check that the device is
// started) while a close or a server loss runs, and let go at the moment a thread waits for
// it to leave.
#include <gtest/gtest.h>

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "boxsim/box.h"
#include "boxsim/jackbox.h"
#include "midikit/jack/graphpeer.h"
#include "midikit/jack/privatejackd.h"
#include "platform/midikit/device/devicekit.h"
#include "platform/midikit/device/jack/jackdevices.h"
#include "platform/midikit/kit.h"
#include "support/waitfor.h"

using namespace midikit;
using testsupport::waitFor;

namespace {

// Everything the owner of an input hears, in order.
struct Input : WindowsMidiInputKit {
    void Event_DeviceOpen() override { events.push_back("open"); }
    void Event_DeviceClose() override { events.push_back("close"); }
    void Event_DeviceData(int32_t, int32_t s, int32_t d1, int32_t d2) override {
        events.push_back("data " + std::to_string(s) + " " + std::to_string(d1) + " " +
                         std::to_string(d2));
    }
    void Event_ServerLost(bool hung) override { events.push_back(hung ? "hung" : "lost"); }
    int count(const std::string& e) const {
        return int(std::count(events.begin(), events.end(), e));
    }
    std::vector<std::string> events;
};

// The JACK back-end whose process callback can be held where it is about to hand a received
// message to a device's ring. A hold ends when released, or after `kHoldLimit`, shorter than
// the server limit, so a test that fails does not also look like a hung server.
constexpr auto kHoldLimit = jacktest::kServerLimit * 2 / 3;

struct HeldJack : jack::JackDevices {
    HeldJack() : jack::JackDevices("quorelcfg", jacktest::kServerLimit) {}
    void producing(DeviceSlot&) override {
        if (!armed.exchange(false)) return;
        held.store(true);
        const auto until = std::chrono::steady_clock::now() + kHoldLimit;
        while (!released.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        timedOut.store(!released.load());
    }
    std::atomic<bool> armed{false}, held{false}, released{false}, timedOut{false};
};

// What runs, once, when a thread of the back-end next waits for the process callback.
std::atomic<std::function<void()>*> atGateWait{nullptr};
void gateWaitSeam() {
    if (auto* f = atGateWait.exchange(nullptr)) (*f)();
}

int32_t findInput(WindowsMidiKit& kit, const std::string& name) {
    for (int32_t i = 0; i < kit.NumberOfMidiInputDevices(); ++i)
        if (kit.InputDevice(i)->Name == name) return i;
    return -1;
}

class HeldCallback : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!jack::serverRunning())
            GTEST_FAIL() << "no JACK server " << qgetenv("JACK_DEFAULT_SERVER").constData();
        reset();
        devices = std::make_shared<HeldJack>();
        state().devices = devices;
        jack::setGateWaitSeam(&gateWaitSeam);
        // One name for every run: a client whose server was killed leaves a file named after it
        // in shared memory, and the next client of that name takes it back.
        std::string error;
        ASSERT_TRUE(jackBox->open("heldbox", error)) << error;
        in = std::make_unique<Input>();
        in->Open(findInput(*in, jackBox->outPort()), 65536);
        ASSERT_EQ(in->Lasterror(), 0);
        in->Start();
        ASSERT_TRUE(pump([&] { return in->count("open") == 1; }));
    }
    void TearDown() override {
        atGateWait.store(nullptr);
        jack::setGateWaitSeam(nullptr);
        if (devices) devices->released.store(true);
        in.reset();
        jackBox.reset();
        devices.reset();
        reset();
    }
    template <typename P> bool pump(P pred, int ms = 5000) {
        return waitFor(
            [&] {
                in->Idle();
                return pred();
            },
            ms);
    }
    // The box's next message stops our process callback just before it is written to the
    // input's ring.
    void holdOnNextMessage() {
        devices->armed.store(true);
        box.send({0x90, 0x3C, 0x7F});
        ASSERT_TRUE(waitFor([&] { return devices->held.load(); }));
    }
    std::shared_ptr<HeldJack> devices;
    boxsim::Box box;
    std::unique_ptr<boxsim::JackBox> jackBox = std::make_unique<boxsim::JackBox>(box);
    std::unique_ptr<Input> in;
};

} // namespace

// The worker closing a device must take its port out of the callback's reach and wait for the
// callback to leave before it gives the port back to the server: a port unregistered first
// is one the callback may still be reading.
TEST_F(HeldCallback, AClosedPortIsUnregisteredOnlyOnceTheCallbackHasLeftIt) {
    jacktest::Peer graph("observer");
    ASSERT_TRUE(graph.client);
    const std::vector<std::string> links = graph.connections(jackBox->outPort());
    ASSERT_EQ(links.size(), 1u);
    const std::string ourPort = links[0];
    ASSERT_NO_FATAL_FAILURE(holdOnNextMessage());
    std::atomic<bool> waited{false}, registeredThen{false};
    std::function<void()> seam = [&] {
        registeredThen.store(graph.registered(ourPort));
        waited.store(true);
        devices->released.store(true);
    };
    atGateWait.store(&seam);
    in->Close();
    ASSERT_TRUE(pump([&] { return in->count("close") == 1; }));
    ASSERT_TRUE(waited.load()) << "the close never waited for the callback";
    EXPECT_FALSE(devices->timedOut.load());
    EXPECT_TRUE(registeredThen.load())
        << "the port was unregistered while the process callback was inside it";
    EXPECT_TRUE(waitFor([&] { return !graph.registered(ourPort); }));
}

namespace {

// The same on a server of the test's own, which goes away while the callback is held.
class HeldCallbackOwnServer : public HeldCallback {
  protected:
    void SetUp() override {
        ASSERT_TRUE(jackd.start()) << "jackd " << jackd.name();
        HeldCallback::SetUp();
    }
    void TearDown() override {
        HeldCallback::TearDown();
        // A killed server leaves its entry in JACK's table of servers; a start takes it back.
        jackd.stop();
        EXPECT_TRUE(jackd.start());
    }
    jacktest::PrivateJackd jackd;
};

} // namespace

// On a server loss the callback must stop producing before the rings are read for the last
// time: a message it takes after that would reach the input's owner after its close.
TEST_F(HeldCallbackOwnServer, WhatTheCallbackTookBeforeALossIsRaisedBeforeTheClose) {
    jacktest::Watchdog dog(std::chrono::seconds(30), "a server loss while the callback is held",
                           [this] { jackd.stop(); });
    ASSERT_NO_FATAL_FAILURE(holdOnNextMessage());
    std::function<void()> seam = [&] { devices->released.store(true); };
    atGateWait.store(&seam);
    jackd.kill();
    ASSERT_TRUE(pump([&] { return in->count("close") == 1; }, 10000));
    EXPECT_FALSE(devices->timedOut.load())
        << "the loss was noticed only after the callback went on";
    ASSERT_TRUE(waitFor([&] { return jackBox->serverGone(); }));
    // The slot is closed: a pass raises all it ever could.
    in->Idle();
    EXPECT_EQ(in->events, (std::vector<std::string>{"open", "lost", "data 144 60 127", "close"}));
}
