// The order in which the JACK back-end lets go of what its process callback uses, on a real
// server: the callback is held inside a device's port (just past the check that the device is
// started) while a close or a server loss runs, and let go at the moment a thread waits for
// it to leave.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <jack/jack.h>
#include <jack/midiport.h>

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
    void Event_DeviceOpenFailed() override { events.push_back("failed"); }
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
// the server limit, so a test that fails does not also look like a hung server. Both are long:
// on a loaded machine the worker may take a second or more to reach the wait that releases it.
constexpr std::chrono::milliseconds kHeldServerLimit{20000};
constexpr auto kHoldLimit = kHeldServerLimit * 3 / 4;

struct HeldJack : jack::JackDevices {
    HeldJack() : jack::JackDevices("quorelcfg", kHeldServerLimit) {}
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

// The calls the back-end makes on a client: the program's code reaches libjack through these,
// which the test program defines here and hands on, so a test can count the calls one thread
// makes from a moment on.
namespace {
std::atomic<bool> counting{false};
std::atomic<std::thread::id> countedThread{};
std::atomic<int> callsCounted{0};

template <typename F> F realJack(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
void counted() {
    if (counting.load() && std::this_thread::get_id() == countedThread.load())
        callsCounted.fetch_add(1);
}
} // namespace

extern "C" {
jack_port_t* jack_port_register(jack_client_t* c, const char* name, const char* type,
                                unsigned long flags, unsigned long size) {
    static const auto real = realJack<decltype(&jack_port_register)>("jack_port_register");
    counted();
    return real(c, name, type, flags, size);
}
int jack_port_unregister(jack_client_t* c, jack_port_t* port) {
    static const auto real = realJack<decltype(&jack_port_unregister)>("jack_port_unregister");
    counted();
    return real(c, port);
}
int jack_connect(jack_client_t* c, const char* from, const char* to) {
    static const auto real = realJack<decltype(&jack_connect)>("jack_connect");
    counted();
    return real(c, from, to);
}
int jack_port_disconnect(jack_client_t* c, jack_port_t* port) {
    static const auto real = realJack<decltype(&jack_port_disconnect)>("jack_port_disconnect");
    counted();
    return real(c, port);
}
const char** jack_get_ports(jack_client_t* c, const char* name, const char* type,
                            unsigned long flags) {
    static const auto real = realJack<decltype(&jack_get_ports)>("jack_get_ports");
    counted();
    return real(c, name, type, flags);
}
}

namespace {

// A client with one MIDI output, "NAME:out", and one input, whose process callback, once armed,
// takes most of the server limit in the next cycle.
struct StallingBox : jacktest::Peer {
    explicit StallingBox(const char* name) : Peer(name) {
        if (!client) return;
        out = jack_port_register(client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        in = jack_port_register(client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client, &StallingBox::process, this);
        active = out && in && jack_activate(client) == 0;
    }
    static int process(jack_nframes_t n, void* arg) {
        auto* self = static_cast<StallingBox*>(arg);
        jack_midi_clear_buffer(jack_port_get_buffer(self->out, n));
        if (self->armed.exchange(false))
            std::this_thread::sleep_for(jacktest::kServerLimit * 2 / 3);
        return 0;
    }
    jack_port_t* out = nullptr;
    jack_port_t* in = nullptr;
    bool active = false;
    std::atomic<bool> armed{false};
};

} // namespace

// The server shuts down while an input opens, at the moment the open lets go of the port that
// closed the loop, or of its own port when its connection got no cycle: libjack has taken the
// client's memory away by then, and no call may touch it. The open fails as on a server gone.
TEST(JackOpen, AServerThatShutsDownDuringAnOpenGetsNoCallOnItsClient) {
    struct Case {
        const char* what;
        bool noCycle; // the connection gets no cycle, so the open is given up
    } const cases[] = {{"the loop goes", false}, {"an open without a cycle is given up", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        jacktest::PrivateJackd jackd;
        ASSERT_TRUE(jackd.start()) << "jackd " << jackd.name();
        jacktest::Watchdog dog(std::chrono::seconds(30), c.what, [&] { jackd.stop(); });
        jacktest::installJack();
        auto devices = std::dynamic_pointer_cast<jack::JackDevices>(state().devices);
        ASSERT_TRUE(devices);
        {
            StallingBox box("dyingbox");
            ASSERT_TRUE(box.active);
            Input in;
            const int32_t at = findInput(in, "dyingbox:out");
            ASSERT_GE(at, 0);
            std::atomic<bool> killed{false};
            std::function<void()> seam = [&] {
                jackd.kill();
                // Until our client has heard of it; the main thread leaves the service alone.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (!devices->serverShutDown() && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // The worker's calls from here on.
                callsCounted.store(0);
                countedThread.store(std::this_thread::get_id());
                counting.store(true);
                killed.store(true);
            };
            atGateWait.store(&seam);
            jack::setGateWaitSeam(&gateWaitSeam);
            box.armed = c.noCycle;
            in.Open(at, 4096);
            ASSERT_EQ(in.Lasterror(), 0);
            in.Start();
            ASSERT_TRUE(waitFor([&] { return killed.load(); }, 10000));
            ASSERT_TRUE(devices->serverShutDown());
            ASSERT_TRUE(waitFor(
                [&] {
                    in.Idle();
                    return in.count("close") + in.count("failed") > 0;
                },
                10000));
            EXPECT_EQ(in.count("open"), 0);
            counting.store(false);
            EXPECT_EQ(callsCounted.load(), 0) << "calls on a client whose server shut down";
            jack::setGateWaitSeam(nullptr);
            atGateWait.store(nullptr);
        }
        devices.reset();
        reset();
        // A killed server leaves its entry in JACK's table of servers; a start takes it back.
        jackd.stop();
        ASSERT_TRUE(jackd.start());
        jackd.stop();
    }
}

TEST(ServerOutput, AChildThatPrintsMoreThanAPipeHoldsWhileNobodyReadsIsNotHeldUp) {
    // jackd prints a line for every xrun; on a busy machine a test's server prints more than a
    // pipe holds long before anybody looks, and a server blocked in that write stops its cycles.
    jacktest::Child child;
    ASSERT_TRUE(
        child.start({"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' x; echo; echo end"}, true));
    int status = -1;
    ASSERT_TRUE(child.ended(60000, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string& out = child.output();
    EXPECT_EQ(out.size(), 300005u);
    EXPECT_TRUE(out.ends_with("\nend\n"));
}
