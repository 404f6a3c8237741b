// What the JACK back-end counts of what can lose or repeat a message between clients, on servers
// of the test's own: the server's xruns (another client late) and the cycles our own client was
// late for, on jackd's default asynchronous mode; and nothing of either on a synchronous server
// over a normal run.
#include <gtest/gtest.h>

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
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
// has begun three more cycles, or (a synchronous server waits for it) for three periods: a
// client late as on a busy machine.
struct LateClient {
    explicit LateClient(const char* name) : peer(name) {
        if (!peer.client) return;
        jack_set_process_callback(peer.client, &LateClient::process, this);
        active = jack_activate(peer.client) == 0;
    }
    static int process(jack_nframes_t nframes, void* arg) {
        auto* self = static_cast<LateClient*>(arg);
        if (self->asked.exchange(false)) {
            if (self->waited)
                std::this_thread::sleep_for(std::chrono::microseconds(
                    3 * uint64_t(nframes) * 1000000 / jack_get_sample_rate(self->peer.client)));
            else
                outlast(self->peer.client, jack_last_frame_time(self->peer.client), 3);
            self->lateCycles.fetch_add(1);
        }
        return 0;
    }
    jacktest::Peer peer;
    bool active = false;
    bool waited = false; // the server waits for it
    std::atomic<bool> asked{false};
    std::atomic<int> lateCycles{0};
};

// The JACK back-end whose process callback, once armed, stays in where it hands a received
// message on until the server has begun three more cycles.
struct LateJack : jack::JackDevices {
    explicit LateJack(std::chrono::milliseconds limit) : JackDevices("quorelcfg", limit) {}
    void producing(DeviceSlot&) override {
        if (!armed.exchange(false)) return;
        outlast(clock->client, jack_last_frame_time(clock->client), 3);
        late.store(true);
    }
    std::unique_ptr<jacktest::Peer> clock = std::make_unique<jacktest::Peer>("lateclock");
    std::atomic<bool> armed{false}, late{false};
};

// Holds libjack's notification thread where the back-end takes an xrun's report, as a busy
// machine does, while held.
struct HeldReports {
    static HeldReports& instance() {
        static HeldReports held;
        return held;
    }
    void hold() {
        {
            std::lock_guard lock(m);
            held = true;
            arrived = 0;
        }
        jack::setXrunSeam(&HeldReports::seam);
    }
    void release() {
        std::lock_guard lock(m);
        held = false;
        ++releases;
        cv.notify_all();
    }
    int reports() {
        std::lock_guard lock(m);
        return arrived;
    }
    static void seam() {
        HeldReports& self = instance();
        std::unique_lock lock(self.m);
        ++self.arrived;
        if (!self.held) return;
        // Goes on at the release after its arrival, even if held again before it woke.
        const int release = self.releases;
        self.cv.wait_for(lock, std::chrono::seconds(30), [&] { return self.releases != release; });
    }
    std::mutex m;
    std::condition_variable cv;
    bool held = false;
    int arrived = 0, releases = 0;
};

// A client of the test's own that counts every xrun the server reports.
struct Observer {
    Observer() {
        if (!peer.client) return;
        jack_set_xrun_callback(peer.client, &Observer::xrun, &xruns);
        active = jack_activate(peer.client) == 0;
    }
    static int xrun(void* arg) {
        static_cast<std::atomic<int>*>(arg)->fetch_add(1);
        return 0;
    }
    jacktest::Peer peer{"xrunobserver"};
    std::atomic<int> xruns{0};
    bool active = false;
};

// The name of the program's JACK client, as other programs see it.
std::string ourClient() {
    auto* devices = dynamic_cast<jack::JackDevices*>(state().devices.get());
    return devices ? devices->clientName() : std::string();
}

class Xruns : public ::testing::Test {
  protected:
    void TearDown() override {
        HeldReports::instance().release();
        jack::setXrunSeam(nullptr);
        reset();
        // libjack crashes closing a client whose server went: ours go first.
        jackBox.reset();
        if (devices) devices->clock.reset();
        devices.reset();
        jackd.stop();
    }
    // A server of the test's own in that mode, the program's back-end with its seam, and the
    // box on it.
    void startServer(bool synchronous, std::chrono::milliseconds limit = jack::kServerLimit) {
        ASSERT_TRUE(jackd.start(synchronous)) << "jackd " << jackd.name();
        reset();
        devices = std::make_shared<LateJack>(limit);
        ASSERT_TRUE(devices->clock->client);
        state().devices = devices;
        std::string error;
        ASSERT_TRUE(jackBox->open("xrunbox", error)) << error;
        // Another client's ports may show in a listing only a moment after it registered them.
        ASSERT_TRUE(waitFor([&] {
            const midikit::WindowsMidiKit listing;
            return deviceIndex(listing, jackBox->outPort(), true) >= 0 &&
                   deviceIndex(listing, jackBox->inPort(), false) >= 0;
        }));
    }
    // Our client late for three cycles, as on a busy machine: counted as a late cycle. On an
    // asynchronous server that also shows the server does not wait for a late client.
    void makeOurClientLate(testsupport::RecordingInput& in) {
        const int32_t before = in.LateCycles();
        devices->late = false;
        devices->armed = true;
        box.send({0x90, 0x3C, 0x7F});
        ASSERT_TRUE(waitFor([&] { return devices->late.load(); }));
        ASSERT_TRUE(waitFor([&] { return in.LateCycles() > before; }))
            << "our client was three cycles late and no late cycle was counted";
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
    void anotherClientLate(bool synchronous);
    jacktest::PrivateJackd jackd;
    jacktest::Watchdog dog{std::chrono::seconds(90), "xrun test", [this] { jackd.stop(); }};
    std::shared_ptr<LateJack> devices;
    boxsim::Box box;
    std::unique_ptr<boxsim::JackBox> jackBox = std::make_unique<boxsim::JackBox>(box);
};

} // namespace

// Another client (the box) late for three cycles. An asynchronous server does not wait for it,
// and a message it should have read may be lost or read twice: only the server's xrun tells the
// program, which counts it once the server has shown it does not wait (our own client was late
// once). A synchronous server waits, and what it reports then is its own late wake-up.
void Xruns::anotherClientLate(bool synchronous) {
    ASSERT_NO_FATAL_FAILURE(startServer(synchronous));
    testsupport::RecordingInput in;
    ASSERT_NO_FATAL_FAILURE(openOnBox(in));
    if (!synchronous) {
        ASSERT_NO_FATAL_FAILURE(makeOurClientLate(in));
    }
    Observer observer;
    ASSERT_TRUE(observer.active);
    LateClient late("lateclient");
    ASSERT_TRUE(late.active);
    late.waited = synchronous;
    // The reports of our own lateness are in before the count is taken.
    const uint64_t ticket = in.Settle();
    ASSERT_TRUE(pumpFor(
        in, [&] { return in.Settled(ticket); }, 10000));
    const int32_t before = in.Xruns();
    const int observedBefore = observer.xruns;
    late.asked = true;
    ASSERT_TRUE(waitFor([&] { return late.lateCycles == 1; }));
    ASSERT_TRUE(waitFor([&] { return observer.xruns > observedBefore; }, 10000));
    const uint64_t after = in.Settle();
    ASSERT_TRUE(pumpFor(
        in, [&] { return in.Settled(after); }, 10000));
    if (synchronous)
        EXPECT_EQ(in.Xruns(), before) << observer.xruns - observedBefore << " reported";
    else
        EXPECT_GT(in.Xruns(), before) << "no xrun counted after another client was late";
}

TEST_F(Xruns, AnotherClientLateIsCountedOnAnAsynchronousServer) {
    anotherClientLate(false);
}

TEST_F(Xruns, AnotherClientLateIsNotCountedOnASynchronousServer) {
    anotherClientLate(true);
}

// Our own client late for cycles: what it should have read or written then may have gone to
// the box twice or not at all. Counted as a late cycle, and the server reports the xrun too;
// both counts stay with the back-end when a new client is made after the server went away.
TEST_F(Xruns, OurClientLateOnAnAsynchronousServerIsCountedAndTheCountsOutliveTheClient) {
    ASSERT_NO_FATAL_FAILURE(startServer(false));
    testsupport::RecordingInput in;
    ASSERT_NO_FATAL_FAILURE(openOnBox(in));
    const int32_t xrunsBefore = in.Xruns();
    ASSERT_NO_FATAL_FAILURE(makeOurClientLate(in));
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
    Observer observer;
    ASSERT_TRUE(observer.active);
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
    // The server stopped for ten periods, twice, its driver reporting an xrun after each; the
    // program hears of the first only after the second, as a busy machine's would.
    HeldReports& held = HeldReports::instance();
    held.hold();
    for (int stop = 1; stop <= 2; ++stop) {
        // The dummy driver does not always call a wake-up ten periods late an xrun: stopped
        // again until another program hears of one.
        bool reported = false;
        for (int again = 0; again < 20 && !reported; ++again) {
            jackd.pause();
            std::this_thread::sleep_for(std::chrono::milliseconds(10 * 256 * 1000 / 48000));
            jackd.resume();
            reported = waitFor([&] { return observer.xruns >= observedBefore + stop; }, 2000);
        }
        ASSERT_TRUE(reported);
        ASSERT_TRUE(waitFor([&] { return held.reports() >= 1; }, 10000));
    }
    held.release();
    const uint64_t ticket = in.Settle();
    ASSERT_TRUE(pumpFor(
        in, [&] { return in.Settled(ticket); }, 10000));
    ASSERT_TRUE(run(500));

    EXPECT_EQ(in.LateCycles(), 0);
    EXPECT_EQ(in.Untold(), 0);
    EXPECT_EQ(in.Xruns(), xrunsBefore)
        << "the server's own late wake-ups were counted as xruns in which a client was late ("
        << observer.xruns - observedBefore << " reported)";
}

// The server reports an xrun some time after its cycle: before a download's end block the
// program asks it to have told everything up to then, and waits. The report held up, the
// settling waits for it and the xrun counts; held for longer than the settling's bound, the
// settling ends and says so (Untold), for the download cannot vouch for those cycles.
TEST_F(Xruns, ASettlingWaitsForTheReportsOfTheCyclesBeforeIt) {
    // While our notification thread is held the server waits, up to 2 s an answer, for what it
    // must hear from every client after a change of the graph (such as the settling's port), and
    // the program's requests wait behind that: a bound well beyond the program's own keeps such
    // a stall, which only the hold makes, from being taken for a server that stopped answering.
    ASSERT_NO_FATAL_FAILURE(startServer(false, std::chrono::seconds(20)));
    testsupport::RecordingInput in;
    ASSERT_NO_FATAL_FAILURE(openOnBox(in));
    ASSERT_NO_FATAL_FAILURE(makeOurClientLate(in));
    const uint64_t first = in.Settle();
    ASSERT_TRUE(pumpFor(
        in, [&] { return in.Settled(first); }, 10000));
    LateClient late("lateclient");
    ASSERT_TRUE(late.active);
    jacktest::Peer looker("looker");
    ASSERT_TRUE(looker.client);
    HeldReports& held = HeldReports::instance();
    // Whatever fails, the notification thread goes on (or the server waits for it).
    struct Release {
        HeldReports& held;
        ~Release() { held.release(); }
    };
    for (const bool beyondTheBound : {false, true}) {
        SCOPED_TRACE(beyondTheBound ? "held beyond the bound" : "held a moment");
        held.hold();
        const Release release{held};
        const int32_t before = in.Xruns(), untoldBefore = in.Untold();
        // The server does not call every late cycle of another client an xrun (on a loaded
        // machine its driver, late itself, may catch up first): the client is late again then.
        bool reported = false;
        for (int again = 0; again < 5 && !reported; ++again) {
            const int lateBefore = late.lateCycles;
            late.asked = true;
            ASSERT_TRUE(waitFor([&] { return late.lateCycles > lateBefore; }, 10000));
            reported = waitFor([&] { return held.reports() >= 1; }, 4000);
        }
        ASSERT_TRUE(reported);
        const uint64_t ticket = in.Settle();
        ASSERT_NE(ticket, 0u);
        // The settling has asked the server for its report, which waits behind the xrun's.
        ASSERT_TRUE(waitFor([&] { return looker.registered(ourClient() + ":settle"); }, 10000));
        EXPECT_FALSE(in.Settled(ticket));
        EXPECT_EQ(in.Xruns(), before);
        if (beyondTheBound) {
            ASSERT_TRUE(pumpFor(
                in, [&] { return in.Settled(ticket); }, 30000));
            EXPECT_EQ(in.Untold(), untoldBefore + 1);
            held.release();
            continue;
        }
        held.release();
        ASSERT_TRUE(pumpFor(
            in, [&] { return in.Settled(ticket); }, 30000));
        EXPECT_GT(in.Xruns(), before) << "settled before the xrun was counted";
        EXPECT_EQ(in.Untold(), untoldBefore);
        // The next settling has nothing to wait for.
        ASSERT_TRUE(waitFor([&] { return !looker.registered(ourClient() + ":settle"); }));
    }
    EXPECT_TRUE(in.losses.empty()) << "the server was taken for lost";
}

// A change of the server's period starts its frame count anew: that is no cycle of ours
// missed, and it is told as what it is.
TEST_F(Xruns, APeriodChangeIsToldAsSuchNotAsALateCycle) {
    ASSERT_NO_FATAL_FAILURE(startServer(true));
    testsupport::RecordingInput in;
    ASSERT_NO_FATAL_FAILURE(openOnBox(in));
    jacktest::Peer user("periodsetter");
    ASSERT_TRUE(user.client);
    const int32_t late = in.LateCycles();
    ASSERT_EQ(jack_set_buffer_size(user.client, 128), 0);
    ASSERT_TRUE(pumpFor(
        in, [&] { return in.PeriodChanges() == 1; }, 10000));
    EXPECT_EQ(in.LateCycles(), late);
}

// A port that went with its server is told apart from one that went on a server that runs.
TEST_F(Xruns, APortThatWentWithItsServerIsToldApart) {
    ASSERT_NO_FATAL_FAILURE(startServer(true));
    testsupport::RecordingInput in;
    ASSERT_NO_FATAL_FAILURE(openOnBox(in));
    const uint64_t first = in.PeerIdentity();
    ASSERT_NE(first, 0u);
    EXPECT_FALSE(in.PeerGone(first));
    EXPECT_FALSE(in.ServiceGone(first));
    // The box goes; the server stays.
    jackBox.reset();
    ASSERT_TRUE(pumpFor(
        in, [&] { return in.closes == 1; }, 10000));
    EXPECT_TRUE(in.PeerGone(first));
    EXPECT_FALSE(in.ServiceGone(first));

    // The box back, opened again, and the server restarted.
    jackBox = std::make_unique<boxsim::JackBox>(box);
    std::string error;
    ASSERT_TRUE(jackBox->open("xrunbox", error)) << error;
    testsupport::RecordingInput again;
    ASSERT_NO_FATAL_FAILURE(openOnBox(again));
    const uint64_t second = again.PeerIdentity();
    jackBox.reset();
    devices->clock.reset();
    jackd.stop();
    ASSERT_TRUE(pumpFor(
        again, [&] { return again.closes == 1; }, 10000));
    EXPECT_TRUE(again.PeerGone(second));
    EXPECT_TRUE(again.ServiceGone(second));
    ASSERT_TRUE(jackd.start(true));
    WindowsMidiKit relisted; // a new client on the new server
    ASSERT_EQ(relisted.Lasterror(), 0);
    EXPECT_TRUE(relisted.ServiceGone(second));
}
