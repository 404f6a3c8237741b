// The Windows-style device classes over the private JACK server (dummy driver), talking to
// the simulated box as another JACK client: the device contract, and what only JACK shows
// (the graph, the server's own ways of going and hanging); and the boxsim program itself.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <jack/jack.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <utility>

#include "boxsim/box.h"
#include "boxsim/jackbox.h"
#include "midikit/devicecontract.h"
#include "midikit/jack/graphpeer.h"
#include "midikit/jack/privatejackd.h"
#include "platform/midikit/core/corekit.h"
#include "platform/midikit/device/devicekit.h"
#include "platform/midikit/device/jack/jackdevices.h"
#include "platform/midikit/kit.h"
#include "support/deviceclient.h"
#include "support/waitfor.h"

using namespace midikit;
using boxsim::Bytes;
using Input = testsupport::RecordingInput;
using Output = testsupport::RecordingOutput;
using testsupport::deviceIndex;
using testsupport::sysexOf;
using testsupport::textOf;
using testsupport::waitFor;

// The device contract's peer: the simulated box as another client of the JACK server the
// tests share, its ports listed by full name; a fresh JACK back-end for each test.
struct JackLink {
    void open() {
        if (!jack::serverRunning())
            GTEST_FAIL() << "no JACK server " << qgetenv("JACK_DEFAULT_SERVER").constData();
        reset();
        std::string error;
        name = "box" + std::to_string(getpid());
        ASSERT_TRUE(jackBox->open(name, error)) << error;
        inPort = jackBox->inPort();
        outPort = jackBox->outPort();
        WindowsMidiKit kit;
        ASSERT_EQ(kit.Lasterror(), 0);
    }
    void close() {
        jackBox.reset();
        reset();
    }
    std::string inputName() const { return outPort; }
    std::string outputName() const { return inPort; }
    void send(const Bytes& bytes) { box.send(bytes); }
    const std::vector<Bytes>& received() const { return box.received; }
    void vanish() { jackBox.reset(); }
    void restore() {
        jackBox = std::make_unique<boxsim::JackBox>(box);
        std::string error;
        ASSERT_TRUE(jackBox->open(name, error)) << error;
    }

    boxsim::Box box;
    std::unique_ptr<boxsim::JackBox> jackBox = std::make_unique<boxsim::JackBox>(box);
    std::string name, inPort, outPort;
};

namespace {

using jacktest::Peer;

// The box and both devices open on it, for what only JACK shows.
class JackKit : public devicecontract::DeviceLinkTest<JackLink> {
  protected:
    boxsim::Box& box = link.box;
    std::unique_ptr<boxsim::JackBox>& jackBox = link.jackBox;
    const std::string& boxName = link.name;
};

} // namespace

namespace devicecontract {
INSTANTIATE_TYPED_TEST_SUITE_P(DeviceContract, DeviceContract, JackLink);
} // namespace devicecontract

TEST_F(JackKit, ListsTheBoxPortsByFullNameAndNotOurOwn) {
    WindowsMidiKit kit;
    EXPECT_GE(deviceIndex(kit, boxName + ":out", true), 0);
    EXPECT_GE(deviceIndex(kit, boxName + ":in", false), 0);
    // Our own ports (the open devices) are not devices; other processes' clients may be.
    auto jackKit = std::dynamic_pointer_cast<jack::JackDevices>(state().devices);
    ASSERT_TRUE(jackKit);
    const std::string own = jackKit->clientName() + ":";
    for (int32_t i = 0; i < kit.NumberOfMidiInputDevices(); ++i)
        EXPECT_FALSE(kit.InputDevice(i)->Name.starts_with(own)) << kit.InputDevice(i)->Name;
    for (int32_t i = 0; i < kit.NumberOfMidiOutputDevices(); ++i)
        EXPECT_FALSE(kit.OutputDevice(i)->Name.starts_with(own)) << kit.OutputDevice(i)->Name;
}

TEST_F(JackKit, RequestAndReplyGoThroughTheBox) {
    out->SendData(std::string("\xF0\x7E\x7F\x15\x01\x00\x00\xF7", 8));
    ASSERT_EQ(out->Lasterror(), 0);
    ASSERT_TRUE(pump([&] { return in->longs.size() == 1; }));
    Bytes reply = in->longs[0];
    EXPECT_EQ(reply[3], 0x25);
    EXPECT_EQ(
        boxsim::unpack7(std::span<const uint8_t>(reply).subspan(5, reply.size() - 6), reply[4])[0],
        0);
    out->SendMessage(0xB0, 0x07, 0x40);
    ASSERT_TRUE(pump([&] { return box.received.size() == 2; }));
    EXPECT_EQ(box.received[1], (Bytes{0xB0, 0x07, 0x40}));
    // Play gives quarter frames until Stop.
    out->SendData(std::string("\xF0\x7F\x7F\x06\x02\xF7", 6));
    ASSERT_TRUE(pump([&] { return in->shorts.size() >= 8; }));
    EXPECT_EQ(in->shorts[0][0], 0xF1);
    out->SendData(std::string("\xF0\x7F\x7F\x06\x01\xF7", 6));
    ASSERT_TRUE(pump([&] { return !box.playing(); }));
}

TEST_F(JackKit, TheBoxAnswersWhileItsEventLoopGetsNoTurn) {
    // No Qt event loop runs from here on, so only the box's process callback can answer, and
    // it does so in time for a locate and a configuration read.
    out->SendData(std::string("\xF0\x7F\x7F\x06\x44\x06\x01\x21\x02\x03\x04\x00\xF7", 13));
    out->SendData(std::string("\xF0\x7E\x7F\x16\x01\x00\x00\xF7", 8));
    QDeadlineTimer deadline(5000);
    while (in->longs.size() < 2 && !deadline.hasExpired()) {
        in->Idle();
        QThread::usleep(500);
    }
    ASSERT_EQ(in->longs.size(), 2u);
    EXPECT_EQ(in->longs[0], (Bytes{0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x21, 0x02, 0x03, 0x04, 0xF7}));
    EXPECT_EQ(in->longs[1][3], 0x26);
    // The record still reaches the box once its event loop runs.
    ASSERT_TRUE(pump([&] { return box.received.size() == 2; }));
    EXPECT_EQ(box.frames(), ((1 * 60 + 2) * 60 + 3) * 25 + 4);
}

TEST_F(JackKit, BurstsArriveCompleteAndInOrderOrShowAsLost) {
    const int32_t lost0 = in->EventsLost();
    for (int i = 0; i < 2000; ++i)
        box.send({0xB0, 0x01, uint8_t(i & 0x7F)});
    for (int i = 0; i < 300; ++i)
        out->SendMessage(0x90, i & 0x7F, 1);
    ASSERT_TRUE(pump(
        [&] {
            return int(in->shorts.size()) + (in->EventsLost() - lost0) == 2000 &&
                   box.received.size() == 300;
        },
        10000));
    for (std::size_t i = 0; i < in->shorts.size() && in->EventsLost() == lost0; ++i)
        ASSERT_EQ(in->shorts[i][2], uint8_t(i & 0x7F));
    for (std::size_t i = 0; i < 300; ++i)
        ASSERT_EQ(box.received[i][1], uint8_t(i & 0x7F));
}

TEST_F(JackKit, AClosedOutputSendsWhatWasQueuedOnceAndNeverAgain) {
    // Closed right after the send: the message still goes, and the port's buffer does not
    // hand it to the box again in the cycles before the port is gone.
    for (int i = 0; i < 20; ++i) {
        out->SendMessage(0xB0, 0x10, i);
        ASSERT_EQ(out->Lasterror(), 0);
        out->Close();
        ASSERT_TRUE(pump([&] { return out->closes == i + 1; }));
        out->Open(deviceIndex(*out, jackBox->inPort(), false));
        ASSERT_EQ(out->Lasterror(), 0) << i;
    }
    // Some cycles for a repeat to show.
    ASSERT_TRUE(pump([&] { return box.received.size() >= 20; }))
        << box.received.size() << " " << out->EventsLost();
    auto jackKit = std::dynamic_pointer_cast<jack::JackDevices>(state().devices);
    ASSERT_TRUE(jackKit);
    const uint64_t cycles = jackKit->cycles();
    ASSERT_TRUE(pump([&] { return jackKit->cycles() >= cycles + 20; }));
    ASSERT_EQ(box.received.size(), 20u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(box.received[std::size_t(i)], (Bytes{0xB0, 0x10, uint8_t(i)}));
}

TEST_F(JackKit, WhatIsSentWhileTheConnectionIsCutWaitsAndGoesWhenItIsBack) {
    out->SendMessage(0xB0, 0x10, 0);
    ASSERT_TRUE(pump([&] { return box.received.size() == 1; }));
    Peer user("cutter");
    ASSERT_TRUE(user.client);
    const std::vector<std::string> links = user.connections(jackBox->inPort());
    ASSERT_EQ(links.size(), 1u);
    const int32_t events0 = out->EventsLost(), data0 = out->DataLost();

    // Cut for 0.3 s, as `jack_disconnect` and `jack_connect` do; the output stays open and
    // takes what is sent meanwhile.
    auto jackKit = std::dynamic_pointer_cast<jack::JackDevices>(state().devices);
    ASSERT_TRUE(jackKit);
    // Sent once the cycle under way has ended and the next, on the graph without the
    // connection, has begun.
    ASSERT_EQ(jack_disconnect(user.client, links[0].c_str(), jackBox->inPort().c_str()), 0);
    const uint64_t cut = jackKit->cycles();
    ASSERT_TRUE(pump([&] { return jackKit->cycles() >= cut + 2; }));
    for (int i = 1; i <= 10; ++i) {
        out->SendMessage(0xB0, 0x10, i);
        ASSERT_EQ(out->Lasterror(), 0) << i;
    }
    out->SendData(textOf(sysexOf(300)));
    ASSERT_EQ(out->Lasterror(), 0);
    const uint64_t sent = jackKit->cycles();
    ASSERT_TRUE(pump([&] { return jackKit->cycles() >= sent + 20; }));
    EXPECT_EQ(box.received.size(), 1u) << "nothing goes while there is no connection";
    EXPECT_EQ(out->closes, 0);
    ASSERT_EQ(jack_connect(user.client, links[0].c_str(), jackBox->inPort().c_str()), 0);

    ASSERT_TRUE(pump([&] { return box.received.size() == 12; })) << box.received.size();
    for (int i = 1; i <= 10; ++i)
        EXPECT_EQ(box.received[std::size_t(i)], (Bytes{0xB0, 0x10, uint8_t(i)}));
    EXPECT_EQ(box.received[11], sysexOf(300));
    EXPECT_EQ(out->EventsLost(), events0);
    EXPECT_EQ(out->DataLost(), data0);
    EXPECT_EQ(out->closes, 0);
}

TEST_F(JackKit, APeerPortThatGoesAwayClosesItsDeviceAndOpensAgainOnceBack) {
    // The box's program restarts: its ports go, and come back under the same names.
    const int32_t events0 = out->EventsLost();
    jackBox.reset();
    out->SendMessage(0xB0, 0x10, 1); // may be taken before the loss is noticed; then counted
    ASSERT_TRUE(pump([&] { return in->closes == 1 && out->closes == 1; }));
    EXPECT_EQ(in->gones, std::vector<int>{0}) << "gone, then closed";
    EXPECT_EQ(out->gones, std::vector<int>{0});
    out->SendMessage(0xB0, 0x10, 2);
    EXPECT_EQ(out->Lasterror(), kDevPeerGone);
    EXPECT_LE(out->EventsLost() - events0, 1);

    jackBox = std::make_unique<boxsim::JackBox>(box);
    std::string error;
    ASSERT_TRUE(jackBox->open(boxName, error)) << error;
    ASSERT_NO_FATAL_FAILURE(openBoth());
    out->SendData(std::string("\xF0\x7E\x7F\x11\x00\xF7", 6));
    ASSERT_TRUE(pump([&] { return in->longs.size() == 1; }));
    EXPECT_EQ(in->longs[0][3], 0x21);
}

TEST(JackServer, NoServerOfThatNameIsReportedNotStarted) {
    const QByteArray saved = qgetenv("JACK_DEFAULT_SERVER");
    qputenv("JACK_DEFAULT_SERVER", "quorel-no-such-server");
    reset();
    EXPECT_FALSE(jack::serverRunning());
    EXPECT_FALSE(deviceKitAvailable());
    {
        WindowsMidiKit kit;
        EXPECT_EQ(kit.Lasterror(), kDevNoService);
        EXPECT_EQ(kit.NumberOfMidiInputDevices(), 0);
        WindowsMidiInputKit in;
        in.Open(0, 1024);
        EXPECT_NE(in.Lasterror(), 0);
        kit.Idle();
    }
    reset();
    qputenv("JACK_DEFAULT_SERVER", saved);
}

#ifdef QUOREL_BOXSIM_PROGRAM
TEST(BoxSimProgram, RecordsWhatItReceivesAndAnswers) {
    reset();
    const std::string name = "boxprog" + std::to_string(getpid());
    QTemporaryDir dir;
    const QString record = dir.filePath("rx.txt");
    jacktest::Child box;
    ASSERT_TRUE(box.start(
        {QUOREL_BOXSIM_PROGRAM, "--name", name, "--print", "--record", record.toStdString()},
        true));
    ASSERT_TRUE(waitFor([&] { return box.output().find("READY") != std::string::npos; }));
    Input in;
    Output out;
    in.Open(deviceIndex(in, name + ":out", true), 65536);
    in.Start();
    out.Open(deviceIndex(out, name + ":in", false));
    ASSERT_EQ(out.Lasterror(), 0);
    out.SendData(std::string("\xF0\x7E\x7F\x11\x00\xF7", 6));
    ASSERT_TRUE(waitFor([&] {
        in.Idle();
        return in.longs.size() == 1 &&
               box.output().find("RX F0 7E 7F 11 00 F7") != std::string::npos;
    }));
    EXPECT_EQ(in.longs[0][3], 0x21);
    box.signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(box.ended(5000, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    QFile f(record);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("F0 7E 7F 11 00 F7\n"));
    reset();
}
#endif

// The server goes away, hangs, or is hung by a client that dies: each on a server of the
// test's own.
namespace {

struct OwnServer : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(jackd.start()) << "jackd " << jackd.name();
        jacktest::installJack();
    }
    void TearDown() override { reset(); }
    // Opens the devices on `client`'s ports, both open events raised.
    void openOn(const std::string& client, Input& i, Output& o) {
        const int32_t at = deviceIndex(i, client + ":out", true);
        if (at < 0) {
            std::string listed;
            for (int32_t k = 0; k < i.NumberOfMidiInputDevices(); ++k)
                listed += i.InputDevice(k)->Name + " ";
            FAIL() << client << ":out is not listed; listed: " << listed << " error "
                   << i.Lasterror();
        }
        i.Open(at, 65536);
        ASSERT_EQ(i.Lasterror(), 0);
        i.Start();
        o.Open(deviceIndex(o, client + ":in", false));
        ASSERT_EQ(o.Lasterror(), 0);
        ASSERT_TRUE(waitFor([&] {
            i.Idle();
            return i.opens == 1 && o.opens == 1;
        }));
    }
    jacktest::PrivateJackd jackd;
};

} // namespace

TEST_F(OwnServer, AServerThatGoesAwayClosesTheDevicesAndARefreshFindsItAgain) {
    jacktest::Watchdog dog(std::chrono::seconds(60), "server restart", [this] { jackd.stop(); });
    boxsim::Box box;
    auto jackBox = std::make_unique<boxsim::JackBox>(box);
    std::string error;
    ASSERT_TRUE(jackBox->open("gonebox", error)) << error;
    Input in;
    Output out;
    ASSERT_NO_FATAL_FAILURE(openOn("gonebox", in, out));

    jackd.stop();
    ASSERT_TRUE(waitFor(
        [&] {
            in.Idle();
            return in.closes == 1 && out.closes == 1;
        },
        10000));
    EXPECT_EQ(in.losses, std::vector<bool>{false}) << "one notice, before the close events";
    out.SendData(std::string("\xF0\x7E\x7F\x11\x00\xF7", 6));
    EXPECT_EQ(out.Lasterror(), kDevNoService);
    ASSERT_TRUE(waitFor([&] { return jackBox->serverGone(); }));
    jackBox.reset();

    ASSERT_TRUE(jackd.start());
    jackBox = std::make_unique<boxsim::JackBox>(box);
    ASSERT_TRUE(jackBox->open("gonebox", error)) << error;
    WindowsMidiKit listing;
    ASSERT_EQ(listing.Lasterror(), 0);
    EXPECT_GE(deviceIndex(listing, "gonebox:out", true), 0);
    Input again;
    Output againOut;
    openOn("gonebox", again, againOut);
    againOut.SendData(std::string("\xF0\x7E\x7F\x11\x00\xF7", 6));
    ASSERT_TRUE(waitFor([&] {
        again.Idle();
        return again.longs.size() == 1;
    }));
    EXPECT_EQ(again.longs[0][3], 0x21);
    EXPECT_EQ(in.closes, 1) << "the old objects hear nothing more";
    jackBox.reset();
}

TEST_F(OwnServer, AServerThatHangsBlocksNeitherCloseNorQuitAndWhatWasQueuedIsCounted) {
    boxsim::Box box;
    auto jackBox = std::make_unique<boxsim::JackBox>(box);
    std::string error;
    ASSERT_TRUE(jackBox->open("hungbox", error)) << error;
    // The box's client goes only once the server answers again.
    struct Resume {
        jacktest::PrivateJackd& jackd;
        ~Resume() { jackd.resume(); }
    } resume{jackd};
    {
        auto in = std::make_unique<Input>();
        auto out = std::make_unique<Output>();
        openOn("hungbox", *in, *out);
        jacktest::Watchdog dog(std::chrono::seconds(30), "close and quit on a hung server",
                               [this] { jackd.stop(); });
        jackd.pause();
        // A cycle that was under way when the server stopped may still hand some of this to
        // the box: what went is not lost, and everything else must be counted.
        const std::size_t atBox = box.received.size();
        const int32_t events0 = out->EventsLost(), data0 = out->DataLost();
        for (int i = 0; i < 3; ++i)
            out->SendMessage(0x90, 0x3C, i);
        out->SendData(textOf(sysexOf(100)));
        ASSERT_EQ(out->Lasterror(), 0);
        out->Close(); // the output key
        // No cycle runs any more: the server is taken for lost, the input closes too, and
        // what the output had queued is counted.
        ASSERT_TRUE(waitFor(
            [&] {
                in->Idle();
                return in->closes == 1 && out->closes == 1;
            },
            3 * int(jacktest::kServerLimit.count())));
        EXPECT_EQ(in->losses, std::vector<bool>{true});
        const auto went = [&](bool sysex) {
            return int(std::count_if(box.received.begin() + long(atBox), box.received.end(),
                                     [&](const Bytes& m) { return (m[0] == 0xF0) == sysex; }));
        };
        EXPECT_EQ(out->EventsLost() - events0 + went(false), 3);
        EXPECT_EQ(out->DataLost() - data0 + went(true), 1);
        // Quit: the objects and the back-end go while the server still does not answer.
        in.reset();
        out.reset();
        reset();
    }
}

#ifdef QUOREL_BOXSIM_PROGRAM
TEST_F(OwnServer, AClientKilledUnderTheSynchronousServerBlocksNeitherTheOutputKeyNorQuit) {
    jacktest::Child box;
    ASSERT_TRUE(box.start({QUOREL_BOXSIM_PROGRAM, "--name", "killedbox"}, true));
    ASSERT_TRUE(waitFor([&] { return box.output().find("READY") != std::string::npos; }));
    auto in = std::make_unique<Input>();
    auto out = std::make_unique<Output>();
    openOn("killedbox", *in, *out);
    box.signal(SIGKILL);
    ASSERT_TRUE(box.ended(5000));
    jacktest::Watchdog dog(std::chrono::seconds(30), "close and quit after a client died",
                           [this] { jackd.stop(); });
    out->SendData(std::string("\xF0\x7E\x7F\x11\x00\xF7", 6));
    out->Close();
    waitFor([&] {
        in->Idle();
        return out->closes == 1;
    });
    in.reset();
    out.reset();
    reset();
}

// Quit as the program does it, in a process of its own: the device objects go, then the
// kit's state at exit, with the server stopped in between. The process must end.
TEST_F(OwnServer, TheProgramEndsWhileTheServerHangs) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not follow a process that starts threads after fork";
#endif
    jacktest::Child box;
    ASSERT_TRUE(box.start({QUOREL_BOXSIM_PROGRAM, "--name", "exitbox"}, true));
    ASSERT_TRUE(waitFor([&] { return box.output().find("READY") != std::string::npos; }));
    const pid_t quitter = fork();
    ASSERT_GE(quitter, 0);
    if (quitter == 0) {
        {
            Output out;
            out.Open(deviceIndex(out, "exitbox:in", false));
            if (out.Lasterror()) std::_Exit(2);
            jackd.pause();
            out.SendMessage(0x90, 0x3C, 0x7F);
            out.Close();
        }
        std::exit(0);
    }
    int status = -1;
    bool ended = false;
    for (int i = 0; i < 300 && !ended; ++i) {
        ended = waitpid(quitter, &status, WNOHANG) == quitter;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ended) {
        ::kill(quitter, SIGKILL);
        waitpid(quitter, &status, 0);
    }
    EXPECT_TRUE(ended) << "still running 30 s after it quit";
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
#endif

// The server stops cycling while the devices are open and idle: SIGSTOP, or a synchronous
// server that hangs in its own shutdown (SIGTERM after one of its clients was SIGKILLed).
TEST_F(OwnServer, AServerThatStopsCyclingClosesTheIdleDevicesAndCountsWhatWasQueued) {
#ifdef QUOREL_BOXSIM_PROGRAM
    struct Case {
        const char* what;
        bool shutdown;
    } const cases[] = {{"stopped", false}, {"hung in its shutdown", true}};
    for (const Case& c : cases) {
        // A server that sees its client's death before the SIGTERM can shut down at once instead
        // of hanging; such a try shows nothing, so the case is set up again.
        for (int attempt = 1;; ++attempt) {
            SCOPED_TRACE(c.what);
            if (c.shutdown) {
                jackd.stop();
                ASSERT_TRUE(jackd.start());
                jacktest::installJack();
            }
            jacktest::Watchdog dog(std::chrono::seconds(40), c.what, [this] { jackd.stop(); });
            jacktest::Child box, dead;
            ASSERT_TRUE(box.start({QUOREL_BOXSIM_PROGRAM, "--name", "idlebox", "--print"}, true));
            ASSERT_TRUE(waitFor([&] { return box.output().find("READY") != std::string::npos; }));
            if (c.shutdown) {
                ASSERT_TRUE(dead.start({QUOREL_BOXSIM_PROGRAM, "--name", "deadbox"}, true));
                ASSERT_TRUE(
                    waitFor([&] { return dead.output().find("READY") != std::string::npos; }));
            }
            {
                Input in;
                Output out;
                ASSERT_NO_FATAL_FAILURE(openOn("idlebox", in, out));
                if (c.shutdown) {
                    dead.signal(SIGKILL);
                    ASSERT_TRUE(dead.ended(5000));
                    jackd.terminate();
                } else {
                    jackd.pause();
                }
                // A cycle that was under way when the server stopped may still hand these to the
                // box: what went is not lost, and everything else must be counted.
                const std::size_t printed = box.output().size();
                const auto went = [&](const char* line) {
                    return box.output().find(line, printed) != std::string::npos ? 1 : 0;
                };
                const int32_t events0 = out.EventsLost(), data0 = out.DataLost();
                out.SendMessage(0x90, 0x3C, 0x7F);
                if (c.shutdown && out.Lasterror() == kDevNoService) {
                    // Told of the shutdown well before the server limit: it did not hang.
                    ASSERT_LT(attempt, 4) << "the server never hung in its shutdown";
                    box.signal(SIGKILL);
                    continue;
                }
                out.SendData(std::string("\xF0\x7F\x7F\x06\x02\xF7", 6)); // Play
                ASSERT_EQ(out.Lasterror(), 0) << "taken before the server is noticed";
                // Nobody presses anything: the pump's passes alone notice it, within the server
                // limit and a pass or two.
                ASSERT_TRUE(waitFor(
                    [&] {
                        in.Idle();
                        return in.closes == 1 && out.closes == 1;
                    },
                    int(jacktest::kServerLimit.count()) + 2000));
                if (c.shutdown && in.losses == std::vector<bool>{false}) {
                    // It shut down after all, only later: no hang to see; set up again.
                    ASSERT_LT(attempt, 4) << "the server never hung in its shutdown";
                    box.signal(SIGKILL);
                    continue;
                }
                EXPECT_EQ(in.losses, std::vector<bool>{true});
                // What the box printed it got, or what was counted lost, once each.
                EXPECT_TRUE(waitFor([&] {
                    return out.EventsLost() - events0 + went("RX 90 3C 7F") == 1 &&
                           out.DataLost() - data0 + went("RX F0 7F 7F 06 02 F7") == 1;
                })) << out.EventsLost() - events0
                    << " " << out.DataLost() - data0;
                out.SendData(std::string("\xF0\x7F\x7F\x06\x02\xF7", 6));
                EXPECT_EQ(out.Lasterror(), kDevNoService);
                box.signal(SIGKILL);
            }
            reset(); // quit: never waits long on the server that hangs
            jackd.stop();
            ASSERT_TRUE(jackd.start());
            jacktest::installJack();
            break;
        }
    }
#else
    GTEST_SKIP() << "needs the boxsim program";
#endif
}

// A server that is slow, or in freewheel with a long cycle, is not one that does not answer.
TEST_F(OwnServer, ASlowServerOrALongFreewheelCycleIsNotTakenForHung) {
    boxsim::Box box;
    boxsim::JackBox jackBox(box);
    std::string error;
    ASSERT_TRUE(jackBox.open("slowbox", error)) << error;
    Input in;
    Output out;
    ASSERT_NO_FATAL_FAILURE(openOn("slowbox", in, out));

    // A client of the graph that takes its time: each cycle a quarter of the server limit, or,
    // once in freewheel, one
    // cycle of longer than the server limit (an export that stalls).
    struct Slow {
        std::atomic<int> mode{0}; // 0 quick, 1 slow, 2 one long cycle once in freewheel
        std::atomic<bool> freewheeling{false};
        std::atomic<int> stalls{0};
        static int process(jack_nframes_t, void* arg) {
            auto* self = static_cast<Slow*>(arg);
            if (self->mode == 1) std::this_thread::sleep_for(jacktest::kServerLimit / 4);
            if (self->mode == 2 && self->freewheeling && self->stalls.exchange(1) == 0)
                std::this_thread::sleep_for(jacktest::kServerLimit + std::chrono::seconds(1));
            return 0;
        }
        static void freewheel(int on, void* arg) { static_cast<Slow*>(arg)->freewheeling = on; }
    } slow;
    Peer peer("slowpeer");
    ASSERT_TRUE(peer.client);
    jack_set_process_callback(peer.client, &Slow::process, &slow);
    jack_set_freewheel_callback(peer.client, &Slow::freewheel, &slow);
    ASSERT_EQ(jack_activate(peer.client), 0);
    jacktest::Watchdog dog(std::chrono::seconds(60), "slow server", [this] { jackd.stop(); });

    auto holdsOn = [&](std::chrono::milliseconds span) {
        const auto until = std::chrono::steady_clock::now() + span;
        waitFor(
            [&] {
                in.Idle();
                return std::chrono::steady_clock::now() > until || in.closes > 0;
            },
            int(span.count()) + 5000);
        return in.closes == 0 && out.closes == 0 && in.losses.empty();
    };
    slow.mode = 1;
    EXPECT_TRUE(holdsOn(jacktest::kServerLimit + std::chrono::milliseconds(500))) << "slow";
    slow.mode = 2;
    ASSERT_EQ(jack_set_freewheel(peer.client, 1), 0);
    ASSERT_TRUE(waitFor([&] { return slow.stalls == 1; }));
    EXPECT_TRUE(holdsOn(jacktest::kServerLimit + std::chrono::milliseconds(1500))) << "freewheel";
    ASSERT_EQ(jack_set_freewheel(peer.client, 0), 0);
    slow.mode = 0;
    out.SendData(std::string("\xF0\x7E\x7F\x11\x00\xF7", 6));
    ASSERT_TRUE(waitFor([&] {
        in.Idle();
        return in.longs.size() == 1;
    }));
}

// Opening on a server that does not answer at that moment is taken at once; the open's
// outcome follows as an event once the server answers again.
TEST_F(OwnServer, AnOpenDoesNotWaitForTheServer) {
    boxsim::Box box;
    boxsim::JackBox jackBox(box);
    std::string error;
    ASSERT_TRUE(jackBox.open("waitbox", error)) << error;
    jacktest::Watchdog dog(std::chrono::seconds(30), "open on a paused server",
                           [this] { jackd.stop(); });
    Output out;
    const int32_t at = deviceIndex(out, "waitbox:in", false);
    ASSERT_GE(at, 0);
    jackd.pause();
    out.Open(at);
    EXPECT_EQ(out.Lasterror(), 0);
    out.SendData(std::string("\xF0\x7E\x7F\x11\x00\xF7", 6));
    EXPECT_EQ(out.Lasterror(), 0) << "queued while the open is under way";
    out.Idle();
    EXPECT_EQ(out.opens, 0);
    jackd.resume();
    ASSERT_TRUE(waitFor([&] {
        out.Idle();
        return out.opens == 1;
    }));
    EXPECT_TRUE(out.failures.empty());
    ASSERT_TRUE(waitFor([&] { return box.received.size() == 1; }));
}

// The peer sends at the very moment the program sees the input's open event: what it sends
// arrives. The peer takes most of each cycle, so the event often comes while a cycle still runs
// on the graph without the new connection.
TEST(JackInput, WhatThePeerSendsAtTheOpenEventArrives) {
    if (!jack::serverRunning())
        GTEST_FAIL() << "no JACK server " << qgetenv("JACK_DEFAULT_SERVER").constData();
    reset();
    const std::string name = "lagpeer" + std::to_string(getpid());
    // 3 ms of each 5.3 ms period (256 frames at 48 kHz).
    jacktest::MidiPeer peer(name.c_str(), std::chrono::microseconds(3000));
    ASSERT_TRUE(peer.active);
    struct AtOpen : Input {
        void Event_DeviceOpen() override {
            Input::Event_DeviceOpen();
            peer->ask();
        }
        jacktest::MidiPeer* peer = nullptr;
    } in;
    in.peer = &peer;
    for (int i = 0; i < 30; ++i) {
        SCOPED_TRACE(i);
        in.Open(deviceIndex(in, name + ":out", true), 4096);
        ASSERT_EQ(in.Lasterror(), 0);
        in.Start();
        ASSERT_TRUE(testsupport::pumpFor(in, [&] { return peer.sent.load() == 2 * i + 1; }));
        // A second note, once the first went: it comes on the new graph for sure, and once it
        // is here the first had every chance.
        peer.ask();
        const uint8_t second = uint8_t((2 * i + 1) & 0x7F);
        ASSERT_TRUE(testsupport::pumpFor(
            in, [&] { return !in.shorts.empty() && in.shorts.back()[1] == second; }));
        ASSERT_EQ(in.shorts.size(), std::size_t(2 * i + 2)) << "the note sent at the open was lost";
        in.Close();
        ASSERT_TRUE(testsupport::pumpFor(in, [&] { return in.closes == i + 1; }));
    }
}

// A port renamed while a device is connected to it is still that port: the device stays open
// and both ways go on.
TEST(JackPeer, APortRenamedWhileOpenStaysOpen) {
    if (!jack::serverRunning())
        GTEST_FAIL() << "no JACK server " << qgetenv("JACK_DEFAULT_SERVER").constData();
    reset();
    const std::string name = "renamed" + std::to_string(getpid());
    jacktest::MidiPeer peer(name.c_str(), std::chrono::microseconds(0));
    ASSERT_TRUE(peer.active);
    Input in;
    Output out;
    in.Open(deviceIndex(in, name + ":out", true), 4096);
    in.Start();
    out.Open(deviceIndex(out, name + ":in", false));
    ASSERT_TRUE(testsupport::pumpFor(in, [&] { return in.opens == 1 && out.opens == 1; }));
    const uint64_t inId = in.PeerIdentity(), outId = out.PeerIdentity();

    ASSERT_EQ(jack_port_rename(peer.client, peer.out, "moved_out"), 0);
    ASSERT_EQ(jack_port_rename(peer.client, peer.in, "moved_in"), 0);
    // A change of the graph, so the program looks at its ports again before the send goes.
    ASSERT_TRUE(
        jack_port_register(peer.client, "extra", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0));
    out.SendMessage(0x90, 0x40, 1);
    ASSERT_TRUE(testsupport::pumpFor(in, [&] { return peer.received.load() == 1; }));
    // The send went after the program looked at the renamed ports, and a device it found gone
    // would now be taken down on the worker, before the open of a third device there.
    in.Idle();
    Input probe;
    probe.Open(deviceIndex(probe, name + ":moved_out", true), 4096);
    ASSERT_EQ(probe.Lasterror(), 0);
    ASSERT_TRUE(testsupport::pumpFor(in, [&] { return probe.opens == 1; }));
    EXPECT_EQ(probe.PeerIdentity(), inId) << "the same port under its new name";
    peer.ask();
    ASSERT_TRUE(testsupport::pumpFor(in, [&] { return in.shorts.size() == 1; }))
        << "gone " << in.gones.size() << " closed " << in.closes;
    EXPECT_TRUE(in.gones.empty());
    EXPECT_TRUE(out.gones.empty());
    EXPECT_EQ(in.closes + out.closes, 0);
    EXPECT_FALSE(in.PeerGone(inId));
    EXPECT_FALSE(out.PeerGone(outId));
}

// The identity of a port belongs to the client that saw it: a new back-end (a new client) gives
// the same port another one, and the old one is gone.
TEST_F(JackKit, AnIdentityIsOurClientsAndANewClientGivesAnother) {
    const uint64_t old = in->PeerIdentity();
    in.reset();
    out.reset();
    reset();
    ASSERT_NO_FATAL_FAILURE(openBoth());
    EXPECT_NE(in->PeerIdentity(), old);
    EXPECT_TRUE(in->PeerGone(old));
    EXPECT_FALSE(in->PeerGone(in->PeerIdentity()));
}

// The output queue holds what the README says: with the connection cut, four messages of the
// longest kind fit and a fifth is refused (67); the device stays open, and once the connection
// is back all four go.
TEST_F(JackKit, TheOutputQueueHoldsWhatItPromisesAndAFullOneClosesNothing) {
    Peer user("cutter");
    ASSERT_TRUE(user.client);
    const std::vector<std::string> links = user.connections(jackBox->inPort());
    ASSERT_EQ(links.size(), 1u);
    ASSERT_EQ(jack_disconnect(user.client, links[0].c_str(), jackBox->inPort().c_str()), 0);
    const std::string longest = textOf(sysexOf(kMaxSysex));
    int taken = 0;
    for (; taken < 10; ++taken) {
        out->SendData(longest);
        if (out->Lasterror()) break;
    }
    EXPECT_EQ(out->Lasterror(), kDevQueueFull);
    EXPECT_EQ(taken, 4) << "16 KiB messages taken by a queue of 68 KiB";
    // The rest of the 68 KiB takes short messages of 3 bytes (7 with their header).
    int shorts = 0;
    for (; shorts < 2000; ++shorts) {
        out->SendMessage(0x90, 0x3C, 1);
        if (out->Lasterror()) break;
    }
    EXPECT_EQ(out->Lasterror(), kDevQueueFull);
    EXPECT_EQ(shorts, int((kOutQueueBytes - 4 * (kMaxSysex + 4)) / 7));
    ASSERT_EQ(jack_connect(user.client, links[0].c_str(), jackBox->inPort().c_str()), 0);
    ASSERT_TRUE(pump([&] { return box.received.size() == std::size_t(4 + shorts); }, 10000))
        << box.received.size();
    EXPECT_EQ(in->closes + out->closes, 0);
    EXPECT_EQ(out->DataLost() + out->EventsLost(), 0);
}

// A handler that shows a message box holds the pass that raised it; the server stops while the
// box is up. The kit notices within the server limit and a pass of the box's own event loop,
// and once the box is gone the loss is told before the close.
TEST_F(OwnServer, AServerThatHangsWhileABoxIsUpIsNoticedMeanwhile) {
    boxsim::Box box;
    boxsim::JackBox jackBox(box);
    std::string error;
    ASSERT_TRUE(jackBox.open("boxupbox", error)) << error;
    struct Resume {
        jacktest::PrivateJackd& jackd;
        ~Resume() { jackd.resume(); }
    } resume{jackd};
    struct BoxOnData : Input {
        void Event_DeviceData(int32_t t, int32_t s, int32_t d1, int32_t d2) override {
            Input::Event_DeviceData(t, s, d1, d2);
            if (auto box = std::exchange(messageBox, nullptr)) box();
        }
        std::function<void()> messageBox;
    } in;
    Output out;
    ASSERT_NO_FATAL_FAILURE(openOn("boxupbox", in, out));
    jacktest::Watchdog dog(std::chrono::seconds(30), "a hang while a box is up",
                           [this] { jackd.stop(); });
    const uint64_t id = in.PeerIdentity();
    bool noticed = false;
    in.messageBox = [&] {
        jackd.pause();
        // The box's event loop runs the pump, as the program's does.
        noticed = waitFor(
            [&] {
                in.Idle();
                return in.PeerGone(id);
            },
            int(jacktest::kServerLimit.count()) + 2000);
    };
    box.send({0x90, 0x3C, 0x7F});
    ASSERT_TRUE(waitFor(
        [&] {
            in.Idle();
            return in.closes == 1;
        },
        3 * int(jacktest::kServerLimit.count())));
    EXPECT_TRUE(noticed) << "not noticed while the box was up";
    EXPECT_EQ(in.losses, std::vector<bool>{true});
    EXPECT_EQ(in.log, (std::vector<std::string>{"open", "data 90 3C 7F ", "close"}));
}

// After the server was given up for hung, a key (a new device object and its open) on it while
// it still hangs answers at once; the open's failure follows as an event, after the server limit.
TEST_F(OwnServer, AKeyOnAServerThatStillHangsAnswersAtOnce) {
    boxsim::Box box;
    boxsim::JackBox jackBox(box);
    std::string error;
    ASSERT_TRUE(jackBox.open("keybox", error)) << error;
    struct Resume {
        jacktest::PrivateJackd& jackd;
        ~Resume() { jackd.resume(); }
    } resume{jackd};
    jacktest::Watchdog dog(std::chrono::seconds(30), "a key on a hung server",
                           [this] { jackd.stop(); });
    Input in;
    Output out;
    ASSERT_NO_FATAL_FAILURE(openOn("keybox", in, out));
    jackd.pause();
    ASSERT_TRUE(waitFor(
        [&] {
            in.Idle();
            return in.closes == 1 && out.closes == 1;
        },
        3 * int(jacktest::kServerLimit.count())));

    const auto before = std::chrono::steady_clock::now();
    Input again;
    again.Open(deviceIndex(again, "keybox:out", true), 4096);
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, jacktest::kServerLimit) << "the key waited on the server";
    EXPECT_EQ(again.Lasterror(), 0);
    ASSERT_TRUE(waitFor(
        [&] {
            again.Idle();
            return !again.failures.empty();
        },
        3 * int(jacktest::kServerLimit.count())));
    EXPECT_EQ(again.failures, std::vector<int32_t>{kDevNoService});
    EXPECT_EQ(again.losses, std::vector<bool>{true});
}

// The server stops answering while a message of ours sits in the output's port buffer, and
// comes back before our client is gone: in the cycles our callback still runs after the server
// was given up, the box must not read that message again. On both of jackd's modes.
TEST_F(OwnServer, AServerGivenUpAndBackHandsTheBoxNothingAgain) {
    for (const bool synchronous : {true, false}) {
        SCOPED_TRACE(synchronous ? "jackd -S" : "jackd");
        jackd.stop();
        ASSERT_TRUE(jackd.start(synchronous));
        jacktest::installJack();
        jacktest::Watchdog dog(std::chrono::seconds(40), "a server given up and back",
                               [this] { jackd.stop(); });
        struct Resume {
            jacktest::PrivateJackd& jackd;
            ~Resume() { jackd.resume(); }
        } resume{jackd};
        boxsim::Box box;
        boxsim::JackBox jackBox(box);
        std::string error;
        ASSERT_TRUE(jackBox.open("stalebox", error)) << error;
        Peer graph("staleobserver");
        ASSERT_TRUE(graph.client);
        Output out;
        out.Open(deviceIndex(out, "stalebox:in", false));
        ASSERT_EQ(out.Lasterror(), 0);
        ASSERT_TRUE(testsupport::pumpFor(out, [&] { return out.opens == 1; }));
        const std::vector<std::string> ours = graph.connections("stalebox:in");
        ASSERT_EQ(ours.size(), 1u);

        const Bytes block = sysexOf(40);
        out.SendData(textOf(block));
        ASSERT_TRUE(waitFor([&] { return !box.received.empty(); }));
        jackd.pause();
        ASSERT_TRUE(testsupport::pumpFor(
            out, [&] { return out.closes == 1; }, 3 * int(jacktest::kServerLimit.count())));
        EXPECT_EQ(out.losses, std::vector<bool>{true});
        jackd.resume();
        // Our client goes once the server answers again; the box has read all it will once
        // some cycles have run after that.
        ASSERT_TRUE(waitFor([&] { return !graph.registered(ours[0]); }, 10000));
        const jack_nframes_t gone = jack_last_frame_time(graph.client);
        ASSERT_TRUE(waitFor([&] {
            return jack_last_frame_time(graph.client) - gone >=
                   4 * jack_get_buffer_size(graph.client);
        }));
        jackBox.pump();
        EXPECT_EQ(std::count(box.received.begin(), box.received.end(), block), 1)
            << "of " << box.received.size() << " messages at the box";
        reset();
    }
}

namespace {

// A client that sends one note a cycle on "NAME:out" while `on`, its key counting up.
struct NoteEachCycle : Peer {
    explicit NoteEachCycle(const char* name) : Peer(name) {
        if (!client) return;
        out = jack_port_register(client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(client, &NoteEachCycle::process, this);
        active = out && jack_activate(client) == 0;
    }
    ~NoteEachCycle() {
        if (client) jack_deactivate(client);
    }
    static int process(jack_nframes_t n, void* arg) {
        auto* self = static_cast<NoteEachCycle*>(arg);
        void* buf = jack_port_get_buffer(self->out, n);
        jack_midi_clear_buffer(buf);
        self->cycles.fetch_add(1);
        if (!self->on.load()) return 0;
        if (jack_midi_data_t* d = jack_midi_event_reserve(buf, 0, 3)) {
            d[0] = 0x90;
            d[1] = jack_midi_data_t(self->sent.load() & 0x7F);
            d[2] = 1;
            self->sent.fetch_add(1);
        }
        return 0;
    }
    jack_port_t* out = nullptr;
    bool active = false;
    std::atomic<bool> on{false};
    std::atomic<int> sent{0}, cycles{0};
};

} // namespace

// Another program sends to the box's input every cycle while the program opens and closes its
// devices on the box again and again: the port that closes the loop for a moment as the input
// opens, and the output port that closes, go only once no cycle's graph connects them to the
// box any more, so the box gets every one of that program's notes.
TEST(JackLoop, WhatAnotherProgramSendsToTheBoxIsNotLostWhileTheProgramOpensAndCloses) {
    if (!jack::serverRunning())
        GTEST_FAIL() << "no JACK server " << qgetenv("JACK_DEFAULT_SERVER").constData();
    reset();
    boxsim::Box box;
    boxsim::JackBox jackBox(box);
    std::string error;
    const std::string name = "mixbox" + std::to_string(getpid());
    ASSERT_TRUE(jackBox.open(name, error)) << error;
    NoteEachCycle other(("keys" + std::to_string(getpid())).c_str());
    ASSERT_TRUE(other.active);
    ASSERT_EQ(jack_connect(other.client, jack_port_name(other.out), jackBox.inPort().c_str()), 0);
    other.on = true;
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        Input in;
        Output out;
        in.Open(deviceIndex(in, jackBox.outPort(), true), 4096);
        ASSERT_EQ(in.Lasterror(), 0);
        in.Start();
        out.Open(deviceIndex(out, jackBox.inPort(), false));
        ASSERT_EQ(out.Lasterror(), 0);
        ASSERT_TRUE(testsupport::pumpFor(in, [&] { return in.opens == 1 && out.opens == 1; }));
        in.Close();
        out.Close();
        ASSERT_TRUE(testsupport::pumpFor(in, [&] { return in.closes == 1 && out.closes == 1; }));
    }
    other.on = false;
    // The box has read all there is once some cycles have run after the last note.
    const int stopped = other.cycles.load();
    ASSERT_TRUE(waitFor([&] { return other.cycles.load() >= stopped + 4; }));
    jackBox.pump();
    const int sent = other.sent.load();
    EXPECT_EQ(int(box.received.size()), sent) << "notes at the box";
    for (int i = 0; i < int(box.received.size()) && i < sent; ++i)
        ASSERT_EQ(box.received[std::size_t(i)], (Bytes{0x90, uint8_t(i & 0x7F), 1}))
            << "note " << i << " of " << sent;
}

// The port that closes the loop as an input opens goes to the port the output goes to, on a
// client with several inputs (a host), and only where no port of ours leads there yet.
TEST(JackLoop, TheLoopGoesOnlyWhereTheOutputGoes) {
    if (!jack::serverRunning())
        GTEST_FAIL() << "no JACK server " << qgetenv("JACK_DEFAULT_SERVER").constData();
    const std::string host = "host" + std::to_string(getpid());
    Peer hostClient(host.c_str());
    ASSERT_TRUE(hostClient.client);
    for (const char* port : {"in_a", "in_b"})
        ASSERT_TRUE(jack_port_register(hostClient.client, port, JACK_DEFAULT_MIDI_TYPE,
                                       JackPortIsInput, 0));
    ASSERT_TRUE(
        jack_port_register(hostClient.client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0));
    // A client with no process callback takes no part in the cycles, and jackd -S would wait
    // for it forever once it is connected.
    jack_set_process_callback(
        hostClient.client, [](jack_nframes_t, void*) { return 0; }, nullptr);
    ASSERT_EQ(jack_activate(hostClient.client), 0);
    struct Case {
        const char* what;
        bool outputFirst;                // the output opened and connected before the input opens
        bool output;                     // an output at all (else the input alone)
        std::vector<std::string> loopTo; // where a loop port of ours was connected
    } const cases[] = {
        {"both keys at once", false, true, {host + ":in_b"}},
        {"the output connected first", true, true, {}},
        {"the input alone", false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        jacktest::GraphLog graph(("graphlog" + std::to_string(getpid())).c_str());
        ASSERT_TRUE(graph.active);
        Input in;
        Output out;
        if (c.output && c.outputFirst) {
            out.Open(deviceIndex(out, host + ":in_b", false));
            ASSERT_TRUE(testsupport::pumpFor(in, [&] { return out.opens == 1; }));
        }
        in.Open(deviceIndex(in, host + ":out", true), 4096);
        ASSERT_EQ(in.Lasterror(), 0);
        if (c.output && !c.outputFirst) out.Open(deviceIndex(out, host + ":in_b", false));
        ASSERT_TRUE(testsupport::pumpFor(
            in, [&] { return in.opens == 1 && (!c.output || out.opens == 1); }));
        in.Close();
        out.Close();
        ASSERT_TRUE(testsupport::pumpFor(
            in, [&] { return in.closes == 1 && (!c.output || out.closes == 1); }));
        std::vector<std::string> loopTo;
        for (const std::string& link : graph.connections())
            if (link.find(":loop>") != std::string::npos)
                loopTo.push_back(link.substr(link.find('>') + 1));
        // With both keys at once the output is known to the input's open only if its key came
        // before the worker got there (a slow machine, a sanitizer's build): then the loop goes
        // where it goes, else nowhere. Never anywhere else.
        if (!c.outputFirst && c.output && loopTo.empty())
            std::cout << "[ note ] the input's open came before the output was known\n";
        else
            EXPECT_EQ(loopTo, c.loopTo);
        for (const std::string& link : graph.connections())
            EXPECT_EQ(link.find(":in_a"), std::string::npos) << link;
    }
    reset();
}

namespace {

// A client with one MIDI output, "NAME:out", whose process callback, once armed, takes `stall`
// in the next cycle: on jackd -S no cycle ends meanwhile.
struct StallingPeer : Peer {
    StallingPeer(const char* name, std::chrono::milliseconds stallFor)
        : Peer(name), stall(stallFor) {
        if (!client) return;
        out = jack_port_register(client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(client, &StallingPeer::process, this);
        active = out && jack_activate(client) == 0;
    }
    ~StallingPeer() {
        if (client) jack_deactivate(client);
    }
    static int process(jack_nframes_t n, void* arg) {
        auto* self = static_cast<StallingPeer*>(arg);
        jack_midi_clear_buffer(jack_port_get_buffer(self->out, n));
        if (self->armed.exchange(false)) {
            self->stalled.store(true);
            std::this_thread::sleep_for(self->stall);
        }
        return 0;
    }
    const std::chrono::milliseconds stall;
    jack_port_t* out = nullptr;
    bool active = false;
    std::atomic<bool> armed{false}, stalled{false}; // stalled: the stall began
};

} // namespace

// The server runs no cycle for longer than an input's open waits for its first one (half the
// server limit), though not so long that it is taken for hung: the input does not report open,
// since what the peer sends before a cycle runs on the graph with its connection is lost; the
// open fails with error 6 instead.
TEST_F(OwnServer, AnInputWhoseConnectionGetsNoCycleDoesNotOpen) {
    jacktest::Watchdog dog(std::chrono::seconds(30), "an open without a cycle",
                           [this] { jackd.stop(); });
    StallingPeer peer("stallpeer", jacktest::kServerLimit * 2 / 3);
    ASSERT_TRUE(peer.active);
    Input in;
    const int32_t at = deviceIndex(in, "stallpeer:out", true);
    ASSERT_GE(at, 0);
    peer.armed = true;
    in.Open(at, 4096);
    ASSERT_EQ(in.Lasterror(), 0);
    in.Start();
    ASSERT_TRUE(testsupport::pumpFor(
        in, [&] { return in.opens + int(in.failures.size()) > 0; },
        3 * int(jacktest::kServerLimit.count())));
    EXPECT_TRUE(peer.stalled.load());
    EXPECT_EQ(in.opens, 0);
    EXPECT_EQ(in.failures, std::vector<int32_t>{kDevNoService});
    EXPECT_TRUE(in.losses.empty()) << "taken for a server that does not answer";
}

// More long messages go out while nobody raises the device events than the output's record of
// hand-overs holds: every one of them is still told as sent, once each, so the numbers of the
// hand-overs (a download's blocks) do not drift.
TEST_F(JackKit, EveryLongMessageHandedOverIsToldAsSentThoughNobodyLookedMeanwhile) {
    const int sends = 400; // the record holds 256
    for (int i = 0; i < sends; ++i) {
        out->SendData(std::string("\xF0\x7D\x01\x02\x03\xF7", 6));
        ASSERT_EQ(out->Lasterror(), 0) << i;
    }
    // The box's own event loop runs; ours does not raise the device events meanwhile.
    ASSERT_TRUE(waitFor([&] { return int(box.received.size()) == sends; }, 10000))
        << box.received.size();
    const auto told = [&] { return int(std::count(out->log.begin(), out->log.end(), "sent")); };
    ASSERT_TRUE(pump([&] { return told() >= sends; })) << told();
    // A marker each way: anything told twice would be told by now.
    ASSERT_NO_FATAL_FAILURE(markBothWays());
    EXPECT_EQ(told(), sends);
    EXPECT_EQ(out->DataLost() + out->EventsLost(), 0);
}

// Who else sends to the box's input, as the program sees it: the ports of the other programs
// connected there, also a second copy of this program (a client of the same name but for the
// number the server gives it); not the program's own ports, and not a program that only
// listens to the box.
TEST_F(JackKit, TheOtherSendersAreTheOtherProgramsPortsAtTheBoxsInput) {
    EXPECT_TRUE(out->OtherSenders().empty());
    auto jackKit = std::dynamic_pointer_cast<jack::JackDevices>(state().devices);
    ASSERT_TRUE(jackKit);
    Peer copy("quorelcfg");
    ASSERT_TRUE(copy.client);
    const std::string copyName = jack_get_client_name(copy.client);
    ASSERT_NE(copyName, jackKit->clientName());
    // Named as the program names its ports, in and out.
    jack_port_t* copyOut =
        jack_port_register(copy.client, "out_1", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    jack_port_t* copyIn =
        jack_port_register(copy.client, "in_1", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    ASSERT_TRUE(copyOut && copyIn);
    // A client without a process callback would hold jackd -S once connected.
    jack_set_process_callback(
        copy.client, [](jack_nframes_t, void*) { return 0; }, nullptr);
    ASSERT_EQ(jack_activate(copy.client), 0);
    ASSERT_EQ(jack_connect(copy.client, jackBox->outPort().c_str(), jack_port_name(copyIn)), 0);
    ASSERT_EQ(jack_connect(copy.client, jack_port_name(copyOut), jackBox->inPort().c_str()), 0);
    const std::vector<std::string> sender{copyName + ":out_1"};
    ASSERT_TRUE(pump([&] { return out->OtherSenders() == sender; })) << out->OtherSenders().size();
    ASSERT_EQ(jack_disconnect(copy.client, jack_port_name(copyOut), jackBox->inPort().c_str()), 0);
    ASSERT_TRUE(pump([&] { return out->OtherSenders().empty(); }));
    // The listener alone, to the end: still none.
    out->SendMessage(0x90, 0x3C, 1);
    ASSERT_TRUE(pump([&] { return !box.received.empty(); }));
    EXPECT_TRUE(out->OtherSenders().empty());
    out->Close();
    ASSERT_TRUE(pump([&] { return out->closes == 1; }));
    EXPECT_TRUE(out->OtherSenders().empty());
}
