// The ports window over a real JACK server, as the user runs it: its lamps and rows when the
// server stops answering while nothing is sent, and when the box's program restarts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "boxsim/box.h"
#include "boxsim/jackbox.h"
#include "midikit/jack/graphpeer.h"
#include "midikit/jack/privatejackd.h"
#include "midiports/portswindow_fixture.h"
#include "platform/midikit/device/jack/jackdevices.h"
#include "platform/midikit/kit.h"
#include "protocol/midisr.h"
#include "support/firmwareimage.h"
#include "support/waitfor.h"

using namespace portstest;
using testsupport::waitFor;

namespace {

// No sequencer client can be made, and no device loopback is installed: the window serves
// the devices over the JACK server that JACK_DEFAULT_SERVER names.
class JackWindow : public PortsWindowTest {
  protected:
    JackWindow() { core->clientError = -1; }
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        // The kit's threads are covered by the kit's own tests; here Qt's painting starts
        // threads of its own inside the uninstrumented Qt libraries, which ThreadSanitizer
        // cannot follow.
        GTEST_SKIP() << "the window's Qt threads are not instrumented";
#endif
    }
    void TearDown() override {
        PortsWindowTest::TearDown();
        midikit::state().devices.reset(); // the back-end goes while its server still runs
    }
    // Chooses the box's ports and presses both keys; both lamps lit once the opens happened.
    void openBoth(const std::string& box) {
        midiio& w = window();
        choose(w.midiin, box + ":out");
        choose(w.MidiOut, box + ":in");
        press(w.minopen);
        press(w.moutopen);
        ASSERT_TRUE(waitFor([&] { return w.minopen->lit && w.moutopen->lit; }));
    }
    struct Fresh {
        Fresh() {
            midikit::state().devices =
                std::make_shared<midikit::jack::JackDevices>("quorelcfg", jacktest::kServerLimit);
        }
    } fresh;
    midikit::loopback::CoreLoopbackGuard core;
};

const platform::MemoryBlock kPlay{0xF0, 0x7F, 0x7F, 0x06, 0x02, 0xF7};

} // namespace

// A server of the test's own, stopped while both devices are open and idle.
class JackWindowOwnServer : public JackWindow {
  protected:
    void SetUp() override {
        JackWindow::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(jackd.start()) << jackd.name();
    }
    void TearDown() override {
        jackd.resume();
        JackWindow::TearDown();
    }
    jacktest::PrivateJackd jackd; // made before the window, which lists on its server
};

TEST_F(JackWindowOwnServer, AServerThatStopsAnsweringTurnsTheLampsOffAndRefusesPlay) {
    boxsim::Box box;
    boxsim::JackBox jackBox(box);
    std::string error;
    ASSERT_TRUE(jackBox.open("lampbox", error)) << error;
    midiio& w = window();
    ASSERT_NO_FATAL_FAILURE(openBoth("lampbox"));
    jacktest::Watchdog dog(std::chrono::seconds(30), "lamps on a stopped server",
                           [this] { jackd.stop(); });
    // The box's client goes only once the server answers again.
    struct Resume {
        jacktest::PrivateJackd& jackd;
        ~Resume() { jackd.resume(); }
    } resume{jackd};

    jackd.pause();
    // Play before the program can know: taken, and counted once the server is given up (unless a
    // cycle that was under way when the server stopped handed it to the box).
    const std::size_t atBox = box.received.size();
    EXPECT_TRUE(w.outlong(kPlay));
    // Nobody presses anything: the pump notices within the server limit and a tick.
    ASSERT_TRUE(waitFor([&] { return !w.minopen->lit && !w.moutopen->lit; },
                        int(jacktest::kServerLimit.count()) + 2000));
    const std::vector<std::string> in = rows(inLog());
    ASSERT_GE(in.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(in.end() - 2, in.end()),
              (std::vector<std::string>{"MIDI server does not answer", "Input: Closed"}));
    EXPECT_EQ(rows(outLog()).back(), "Output: Close");
    EXPECT_TRUE(desktop.messages.empty());

    // Play now: refused; Info counts the one that was queued, unless it went.
    EXPECT_FALSE(w.outlong(kPlay));
    w.kinfo_Action();
    const bool went = box.received.size() > atBox;
    EXPECT_EQ(desktop.messages,
              (std::vector<std::string>{"Midi Output Not Open",
                                        went ? "0 data blocks lost and 0 events lost."
                                             : "1 data blocks lost and 0 events lost."}));
}

TEST_F(JackWindow, ABoxWhoseProgramRestartsClosesItsDevicesAndOpensAgainAfterRefresh) {
    boxsim::Box box;
    auto jackBox = std::make_unique<boxsim::JackBox>(box);
    const std::string name = "restartbox" + std::to_string(getpid());
    std::string error;
    ASSERT_TRUE(jackBox->open(name, error)) << error;
    midiio& w = window();
    ASSERT_NO_FATAL_FAILURE(openBoth(name));

    jackBox.reset();
    ASSERT_TRUE(waitFor([&] { return !w.minopen->lit && !w.moutopen->lit; }));
    EXPECT_EQ(rows(inLog()),
              (std::vector<std::string>{"Input: Open", "Input: " + name + ":out went away",
                                        "Input: Closed"}));
    EXPECT_EQ(rows(outLog()),
              (std::vector<std::string>{"Output: Open", "Output: " + name + ":in went away",
                                        "Output: Close"}));
    EXPECT_TRUE(desktop.messages.empty());

    jackBox = std::make_unique<boxsim::JackBox>(box);
    ASSERT_TRUE(jackBox->open(name, error)) << error;
    w.krefresk_Action();
    ASSERT_NO_FATAL_FAILURE(openBoth(name));
    EXPECT_TRUE(w.outlong(platform::MemoryBlock{0xF0, 0x7E, 0x7F, 0x15, 0x01, 0x00, 0x00, 0xF7}));
    ASSERT_TRUE(waitFor([&] { return mainwin.updconfCalls == 1; }));
}

// The output's connection is cut while more is sent than its queue holds: the send that does not
// fit is refused with its number, and nothing closes; once the connection is back, everything
// the queue took goes.
TEST_F(JackWindow, AFullQueueDuringACutClosesNothing) {
    boxsim::Box box;
    boxsim::JackBox jackBox(box);
    const std::string name = "fullbox" + std::to_string(getpid());
    std::string error;
    ASSERT_TRUE(jackBox.open(name, error)) << error;
    midiio& w = window();
    ASSERT_NO_FATAL_FAILURE(openBoth(name));
    jacktest::Peer user("cutter");
    ASSERT_TRUE(user.client);
    const std::vector<std::string> links = user.connections(jackBox.inPort());
    ASSERT_EQ(links.size(), 1u);
    ASSERT_EQ(jack_disconnect(user.client, links[0].c_str(), jackBox.inPort().c_str()), 0);

    platform::MemoryBlock block(4096);
    block[0] = 0xF0;
    block[4095] = 0xF7;
    int taken = 0;
    while (taken < 40 && w.outlong(block))
        ++taken;
    EXPECT_EQ(taken, int(midikit::kOutQueueBytes / (4096 + 4)));
    EXPECT_EQ(desktop.messages, std::vector<std::string>{"67: Output unknown"});
    testsupport::settle();
    EXPECT_TRUE(w.minopen->lit);
    EXPECT_TRUE(w.moutopen->lit);

    ASSERT_EQ(jack_connect(user.client, links[0].c_str(), jackBox.inPort().c_str()), 0);
    ASSERT_TRUE(waitFor([&] { return box.received.size() == std::size_t(taken); }, 10000))
        << box.received.size();
    EXPECT_TRUE(w.minopen->lit);
    EXPECT_TRUE(w.moutopen->lit);
    const std::vector<std::string> in = rows(inLog());
    EXPECT_EQ(std::count(in.begin(), in.end(), "Input: Closed"), 0);
}

// The output's connection is cut for 0.3 s during a firmware download, as a user does with
// jack_disconnect and jack_connect: whichever key was pressed first, no block is lost, and the
// download ends with its end block, the box holding the image whole. QUOREL_CUT_RUNS sets how
// many downloads each order gets.
TEST_F(JackWindow, ACutOfTheOutputDuringADownloadLosesNoBlockWhicheverKeyCameFirst) {
    const int runs = qEnvironmentVariableIsSet("QUOREL_CUT_RUNS")
                         ? qEnvironmentVariableIntValue("QUOREL_CUT_RUNS")
                         : 10;
    const std::string imagePath = folder.file("cut.bin");
    const std::vector<uint8_t> image = testsupport::writeFirmwareImage(imagePath, 2048, 77);
    ASSERT_FALSE(image.empty());
    const std::string name = "cutbox" + std::to_string(getpid());
    midiio& w = window();
    jacktest::Peer user("cutter");
    ASSERT_TRUE(user.client);
    for (const bool inputFirst : {true, false}) {
        for (int run = 0; run < runs; ++run) {
            SCOPED_TRACE(std::string(inputFirst ? "input" : "output") + " key first, run " +
                         std::to_string(run));
            boxsim::Box box;
            boxsim::JackBox jackBox(box);
            std::string error;
            ASSERT_TRUE(jackBox.open(name, error)) << error;
            w.krefresk_Action();
            choose(w.midiin, name + ":out");
            choose(w.MidiOut, name + ":in");
            press(inputFirst ? w.minopen : w.moutopen);
            ASSERT_TRUE(waitFor([&] { return (inputFirst ? w.minopen : w.moutopen)->lit; }));
            press(inputFirst ? w.moutopen : w.minopen);
            ASSERT_TRUE(waitFor([&] { return w.minopen->lit && w.moutopen->lit; }));

            desktop.answers.push_back(imagePath);
            midisr::initdownfware();
            ASSERT_TRUE(midisr::state().downfw);
            midisr::binsend();
            ASSERT_TRUE(waitFor([&] { return box.firmware.size() >= 20; }));
            const std::vector<std::string> links = user.connections(jackBox.inPort());
            ASSERT_EQ(links.size(), 1u);
            ASSERT_EQ(jack_disconnect(user.client, links[0].c_str(), jackBox.inPort().c_str()), 0);
            const auto back = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
            waitFor([&] { return std::chrono::steady_clock::now() > back; });
            ASSERT_EQ(jack_connect(user.client, links[0].c_str(), jackBox.inPort().c_str()), 0);
            // A lost block holds the download for good: that shows as no block for a while.
            std::size_t blocks = 0;
            auto lastBlock = std::chrono::steady_clock::now();
            ASSERT_TRUE(waitFor(
                [&] {
                    // The main window's watch, which the end block waits on.
                    midisr::fwwatch(midisr::fwnow());
                    if (box.firmware.size() != blocks) {
                        blocks = box.firmware.size();
                        lastBlock = std::chrono::steady_clock::now();
                    }
                    return !midisr::state().downfw ||
                           std::chrono::steady_clock::now() - lastBlock > std::chrono::seconds(5);
                },
                120000));
            ASSERT_FALSE(midisr::state().downfw)
                << "stalled after " << box.firmware.size() << " blocks";
            // The end block went; the box has it once it came through the server.
            EXPECT_TRUE(waitFor([&] {
                return !box.firmware.empty() && box.firmware.back().empty();
            })) << "no end block";
            std::vector<uint8_t> arrived;
            for (const auto& b : box.firmware)
                arrived.insert(arrived.end(), b.begin(), b.end());
            EXPECT_TRUE(arrived == image)
                << arrived.size() << " bytes arrived; told: "
                << (desktop.messages.empty() ? std::string("nothing") : desktop.messages.back());

            press(w.minopen);
            press(w.moutopen);
            ASSERT_TRUE(waitFor([&] { return !w.minopen->lit && !w.moutopen->lit; }));
        }
    }
}
