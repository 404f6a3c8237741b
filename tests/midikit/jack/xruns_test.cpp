// What the JACK back-end counts of what can lose or repeat a message between clients, on servers
// of the test's own: the server's xruns (another client late) and the cycles our own client was
// late for, on jackd's default asynchronous mode; and nothing of either on a synchronous server
// over a normal run.
#include <gtest/gtest.h>

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "boxsim/box.h"
#include "boxsim/jackbox.h"
#include "midikit/jack/graphpeer.h"
#include "midikit/jack/privatejackd.h"
#include "platform/midikit/device/devicekit.h"
#include "platform/midikit/device/jack/jackdevices.h"
#include "platform/midikit/kit.h"
#include "support/deviceclient.h"
#include "support/waitfor.h"

using namespace midikit;
using testsupport::deviceIndex;
using testsupport::pumpFor;
using testsupport::waitFor;

namespace {

// Until the server has begun `cycles` cycles after `from` (a jack_last_frame_time); the
// server's frame time is the fact, read through `peer`'s client.
void outlast(jack_client_t* peer, jack_nframes_t from, jack_nframes_t cycles) {
    const jack_nframes_t period = jack_get_buffer_size(peer);
    while (jack_last_frame_time(peer) - from < cycles * period)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// A client of the test's own whose process callback, once asked, stays in until the server
// has begun three more cycles: a client late as on a busy machine.
struct LateClient {
    explicit LateClient(const char* name) : peer(name) {
        if (!peer.client) return;
        jack_set_process_callback(peer.client, &LateClient::process, this);
        active = jack_activate(peer.client) == 0;
    }
    static int process(jack_nframes_t, void* arg) {
        auto* self = static_cast<LateClient*>(arg);
        if (self->asked.exchange(false)) {
            outlast(self->peer.client, jack_last_frame_time(self->peer.client), 3);
            self->lateCycles.fetch_add(1);
        }
        return 0;
    }
    jacktest::Peer peer;
    bool active = false;
    std::atomic<bool> asked{false};
    std::atomic<int> lateCycles{0};
};

// The JACK back-end whose process callback, once armed, stays in where it hands a received
// message on until the server has begun three more cycles.
struct LateJack : jack::JackDevices {
    void producing(DeviceSlot&) override {
        if (!armed.exchange(false)) return;
        outlast(clock->client, jack_last_frame_time(clock->client), 3);
        late.store(true);
    }
    std::unique_ptr<jacktest::Peer> clock = std::make_unique<jacktest::Peer>("lateclock");
    std::atomic<bool> armed{false}, late{false};
};

class Xruns : public ::testing::Test {
  protected:
    void TearDown() override {
        reset();
        jackd.stop();
    }
    // A server of the test's own in that mode, and the box on it.
    void startServer(bool synchronous) {
        ASSERT_TRUE(jackd.start(synchronous)) << "jackd " << jackd.name();
        reset();
        std::string error;
        ASSERT_TRUE(jackBox->open("xrunbox", error)) << error;
    }
    // Opens the input (and, given one, the output) on the box, their open events raised.
    void openOnBox(testsupport::RecordingInput& in, testsupport::RecordingOutput* out = nullptr) {
        in.Open(deviceIndex(in, jackBox->outPort(), true), 65536);
        ASSERT_EQ(in.Lasterror(), 0);
        in.Start();
        if (out) {
            out->Open(deviceIndex(*out, jackBox->inPort(), false));
            ASSERT_EQ(out->Lasterror(), 0);
        }
        ASSERT_TRUE(pumpFor(in, [&] { return in.opens == 1 && (!out || out->opens == 1); }));
    }
    jacktest::PrivateJackd jackd;
    jacktest::Watchdog dog{std::chrono::seconds(90), "xrun test", [this] { jackd.stop(); }};
    boxsim::Box box;
    std::unique_ptr<boxsim::JackBox> jackBox = std::make_unique<boxsim::JackBox>(box);
};

} // namespace

// The box reads late in the asynchronous mode: the server does not wait for it, and a message
// it should have read may be lost or read twice. Only the server's xrun tells the program.
TEST_F(Xruns, AnotherClientLateOnAnAsynchronousServerIsCountedAsAnXrun) {
    ASSERT_NO_FATAL_FAILURE(startServer(false));
    testsupport::RecordingInput in;
    ASSERT_NO_FATAL_FAILURE(openOnBox(in));
    LateClient late("lateclient");
    ASSERT_TRUE(late.active);
    const int32_t before = in.Xruns();
    late.asked = true;
    ASSERT_TRUE(waitFor([&] { return late.lateCycles == 1; }));
    EXPECT_TRUE(waitFor([&] { return in.Xruns() > before; }, 10000))
        << "no xrun counted after another client was three cycles late";
}

// Our own client late for cycles: what it should have read or written then may have gone to
// the box twice or not at all. Counted as a late cycle, and the server reports the xrun too;
// both counts stay with the back-end when a new client is made after the server went away.
TEST_F(Xruns, OurClientLateOnAnAsynchronousServerIsCountedAndTheCountsOutliveTheClient) {
    ASSERT_TRUE(jackd.start(false)) << "jackd " << jackd.name();
    auto devices = std::make_shared<LateJack>();
    ASSERT_TRUE(devices->clock->client);
    reset();
    state().devices = devices;
    std::string error;
    ASSERT_TRUE(jackBox->open("xrunbox", error)) << error;
    testsupport::RecordingInput in;
    ASSERT_NO_FATAL_FAILURE(openOnBox(in));
    const int32_t lateBefore = in.LateCycles(), xrunsBefore = in.Xruns();
    devices->armed = true;
    box.send({0x90, 0x3C, 0x7F});
    ASSERT_TRUE(waitFor([&] { return devices->late.load(); }));
    EXPECT_TRUE(waitFor([&] { return in.LateCycles() > lateBefore; }))
        << "our client was three cycles late and no late cycle was counted";
    EXPECT_TRUE(waitFor([&] { return in.Xruns() > xrunsBefore; }, 10000))
        << "our client was three cycles late and no xrun was counted";

    const int32_t late = in.LateCycles(), xruns = in.Xruns();
    jackBox.reset();
    devices->clock.reset();
    jackd.stop();
    ASSERT_TRUE(pumpFor(
        in, [&] { return in.closes == 1; }, 10000));
    ASSERT_TRUE(jackd.start(false));
    WindowsMidiKit relisted; // a new client on the new server
    ASSERT_EQ(relisted.Lasterror(), 0);
    EXPECT_GE(relisted.LateCycles(), late);
    EXPECT_GE(relisted.Xruns(), xruns);
}

// A synchronous server waits for every client, so nothing is lost or repeated between them:
// a run of the program and the box passing messages counts no late cycle of ours, and an xrun
// of the server's own (stopped for a moment, its driver wakes late) is not one in which a
// client was late.
TEST_F(Xruns, ASynchronousServerCountsNoLateCycleNorItsOwnLateWakeUp) {
    ASSERT_NO_FATAL_FAILURE(startServer(true));
    testsupport::RecordingInput in;
    testsupport::RecordingOutput out;
    ASSERT_NO_FATAL_FAILURE(openOnBox(in, &out));
    // Every xrun the server reports, as a client sees it.
    struct Observer {
        static int xrun(void* arg) {
            static_cast<std::atomic<int>*>(arg)->fetch_add(1);
            return 0;
        }
        jacktest::Peer peer{"xrunobserver"};
        std::atomic<int> xruns{0};
    } observer;
    ASSERT_TRUE(observer.peer.client);
    jack_set_xrun_callback(observer.peer.client, &Observer::xrun, &observer.xruns);
    ASSERT_EQ(jack_activate(observer.peer.client), 0);
    jack_client_t* clock = observer.peer.client;
    const int32_t xrunsBefore = in.Xruns();
    const int observedBefore = observer.xruns;

    // A configuration read and its reply, again and again, for `cycles` cycles from `from`.
    auto run = [&](jack_nframes_t cycles) {
        const jack_nframes_t from = jack_last_frame_time(clock);
        const std::size_t before = in.longs.size();
        std::size_t requests = 0;
        return pumpFor(
            in,
            [&] {
                if (in.longs.size() - before < requests) return false;
                if (requests > 0 &&
                    jack_last_frame_time(clock) - from >= cycles * jack_get_buffer_size(clock))
                    return true;
                out.SendData(std::string("\xF0\x7E\x7F\x15\x01\x00\x00\xF7", 8));
                ++requests;
                return false;
            },
            60000);
    };
    ASSERT_TRUE(run(500));
    // The server stopped for ten periods; its driver then reports the xrun.
    jackd.pause();
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * 256 * 1000 / 48000));
    jackd.resume();
    ASSERT_TRUE(waitFor([&] { return observer.xruns > observedBefore; }, 10000));
    ASSERT_TRUE(run(500));

    EXPECT_EQ(in.LateCycles(), 0);
    // A busy machine may add late wake-ups of the server's own; not every one of them may count.
    const int observed = observer.xruns - observedBefore;
    EXPECT_LT(in.Xruns() - xrunsBefore, observed)
        << "the server's own late wake-ups were counted as xruns in which a client was late";
}
