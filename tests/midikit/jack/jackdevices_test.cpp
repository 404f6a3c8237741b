// The Windows-style device classes over the private JACK server (dummy driver), talking to
// the simulated box as another JACK client, and the boxsim program itself.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <unistd.h>

#include "boxsim/box.h"
#include "boxsim/jackbox.h"
#include "support/waitfor.h"
#include "platform/midikit/core/corekit.h"
#include "platform/midikit/device/devicekit.h"
#include "platform/midikit/device/jack/jackdevices.h"
#include "platform/midikit/kit.h"

using namespace midikit;
using boxsim::Bytes;
using testsupport::waitFor;

namespace {

struct Input : WindowsMidiInputKit {
    void Event_DeviceOpen() override { ++opens; }
    void Event_DeviceClose() override { ++closes; }
    void Event_DeviceData(int32_t, int32_t s, int32_t d1, int32_t d2) override {
        shorts.push_back({uint8_t(s), uint8_t(d1), uint8_t(d2)});
    }
    void Event_DeviceLongData(int32_t, const std::string& data) override { longs.emplace_back(data.begin(), data.end()); }
    int opens = 0, closes = 0;
    std::vector<Bytes> shorts, longs;
};

struct Output : WindowsMidiOutputKit {
    void Event_DeviceOpen() override { ++opens; }
    void Event_DeviceClose() override { ++closes; }
    int opens = 0, closes = 0;
};

int32_t find(WindowsMidiKit& kit, const std::string& name, bool input) {
    const int32_t n = input ? kit.NumberOfMidiInputDevices() : kit.NumberOfMidiOutputDevices();
    for (int32_t i = 0; i < n; ++i)
        if ((input ? kit.InputDevice(i)->Name : kit.OutputDevice(i)->Name) == name) return i;
    return -1;
}

std::string sysexOf(std::size_t total) {
    std::string s(total, '\0');
    s.front() = char(0xF0);
    for (std::size_t i = 1; i + 1 < total; ++i) s[i] = char((i * 31) & 0x7F);
    s.back() = char(0xF7);
    return s;
}

// A fresh JACK back-end for the test, the box as another client, both devices open.
class JackKit : public ::testing::Test {
protected:
    void SetUp() override {
        if (!jack::serverRunning()) GTEST_FAIL() << "no JACK server " << qgetenv("JACK_DEFAULT_SERVER").constData();
        reset();
        std::string error;
        boxName = "box" + std::to_string(getpid());
        ASSERT_TRUE(jackBox->open(boxName, error)) << error;
        WindowsMidiKit kit;
        ASSERT_EQ(kit.Lasterror(), 0);
        const int32_t i = find(kit, jackBox->outPort(), true), o = find(kit, jackBox->inPort(), false);
        ASSERT_GE(i, 0);
        ASSERT_GE(o, 0);
        in = std::make_unique<Input>();
        out = std::make_unique<Output>();
        in->Open(find(*in, jackBox->outPort(), true), 65536);
        ASSERT_EQ(in->Lasterror(), 0);
        in->Start();
        out->Open(find(*out, jackBox->inPort(), false));
        ASSERT_EQ(out->Lasterror(), 0);
        ASSERT_TRUE(pump([&] { return in->opens == 1 && out->opens == 1; }));
    }
    void TearDown() override {
        in.reset();
        out.reset();
        jackBox.reset();
        reset();
    }
    template <typename P> bool pump(P pred, int ms = 5000) {
        return waitFor([&] {
            if (in) in->Idle();
            return pred();
        }, ms);
    }
    boxsim::Box box;
    std::unique_ptr<boxsim::JackBox> jackBox = std::make_unique<boxsim::JackBox>(box);
    std::string boxName;
    std::unique_ptr<Input> in;
    std::unique_ptr<Output> out;
};

} // namespace

TEST_F(JackKit, ListsTheBoxPortsByFullNameAndNotOurOwn) {
    WindowsMidiKit kit;
    EXPECT_GE(find(kit, boxName + ":out", true), 0);
    EXPECT_GE(find(kit, boxName + ":in", false), 0);
    // Our own ports (the open devices) are not devices; other processes' clients may be.
    auto jackKit = std::dynamic_pointer_cast<jack::JackDevices>(state().devices);
    ASSERT_TRUE(jackKit);
    const std::string own = jackKit->clientName() + ":";
    for (int32_t i = 0; i < kit.NumberOfMidiInputDevices(); ++i)
        EXPECT_FALSE(kit.InputDevice(i)->Name.starts_with(own)) << kit.InputDevice(i)->Name;
    for (int32_t i = 0; i < kit.NumberOfMidiOutputDevices(); ++i)
        EXPECT_FALSE(kit.OutputDevice(i)->Name.starts_with(own)) << kit.OutputDevice(i)->Name;
    EXPECT_TRUE(deviceKitAvailable());
}

TEST_F(JackKit, RequestAndReplyGoThroughTheBox) {
    out->SendData(std::string("\xF0\x7E\x7F\x15\x01\x00\x00\xF7", 8));
    ASSERT_EQ(out->Lasterror(), 0);
    ASSERT_TRUE(pump([&] { return in->longs.size() == 1; }));
    Bytes reply = in->longs[0];
    EXPECT_EQ(reply[3], 0x25);
    EXPECT_EQ(boxsim::unpack7(std::span<const uint8_t>(reply).subspan(5, reply.size() - 6), reply[4])[0], 0);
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

TEST_F(JackKit, SysexOfEverySizeArrivesWholeBothWays) {
    const std::size_t sizes[] = {2, 3, 200, 4096, kMaxSysex};
    for (std::size_t n : sizes) {
        out->SendData(sysexOf(n));
        ASSERT_EQ(out->Lasterror(), 0) << n;
        const std::string s = sysexOf(n);
        box.send(Bytes(s.begin(), s.end()));
    }
    ASSERT_TRUE(pump([&] { return in->longs.size() == std::size(sizes) && box.received.size() == std::size(sizes); }));
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        const std::string s = sysexOf(sizes[i]);
        EXPECT_EQ(box.received[i], Bytes(s.begin(), s.end())) << sizes[i];
        EXPECT_EQ(in->longs[i], Bytes(s.begin(), s.end())) << sizes[i];
    }
    out->SendData(sysexOf(kMaxSysex + 1));
    EXPECT_EQ(out->Lasterror(), kDevTooLong);
}

TEST_F(JackKit, BurstsArriveCompleteAndInOrderOrShowAsLost) {
    const int32_t lost0 = in->EventsLost();
    for (int i = 0; i < 2000; ++i) box.send({0xB0, 0x01, uint8_t(i & 0x7F)});
    for (int i = 0; i < 300; ++i) out->SendMessage(0x90, i & 0x7F, 1);
    ASSERT_TRUE(pump([&] {
        return int(in->shorts.size()) + (in->EventsLost() - lost0) == 2000 && box.received.size() == 300;
    }, 10000));
    for (std::size_t i = 0; i < in->shorts.size() && in->EventsLost() == lost0; ++i)
        ASSERT_EQ(in->shorts[i][2], uint8_t(i & 0x7F));
    for (std::size_t i = 0; i < 300; ++i) ASSERT_EQ(box.received[i][1], uint8_t(i & 0x7F));
}

TEST_F(JackKit, ASmallRingOverflowsIntoTheCounters) {
    in->Close();
    auto small = std::make_unique<Input>();
    small->Open(find(*small, jackBox->outPort(), true), 128);
    small->Start();
    const int32_t events0 = small->EventsLost(), data0 = small->DataLost();
    for (int i = 0; i < 200; ++i) box.send({0xB0, 0x01, uint8_t(i & 0x7F)});
    const std::string big = sysexOf(1000);
    box.send(Bytes(big.begin(), big.end()));
    box.send({0xF8});
    // Nobody drains the ring until the box has sent everything.
    ASSERT_TRUE(waitFor([&] { return small->EventsLost() - events0 > 0 && small->DataLost() - data0 == 1; }));
    small->Idle();
    EXPECT_EQ(int(small->shorts.size()) + (small->EventsLost() - events0), 201);
    EXPECT_TRUE(small->longs.empty());
}

TEST_F(JackKit, ABoxThatVanishesGivesSendErrorsAndNoHang) {
    jackBox.reset(); // the box's client goes away
    ASSERT_TRUE(waitFor([&] {
        out->SendData(std::string("\xF0\x7E\x7F\x11\x00\xF7", 6));
        return out->Lasterror() != 0;
    }));
    EXPECT_EQ(out->Lasterror(), kDevPeerGone);
    in->Idle();
    in->Close();
    out->Close();
    ASSERT_TRUE(pump([&] {
        out->Idle();
        return in->closes == 1 && out->closes == 1;
    }));
    WindowsMidiKit kit;
    EXPECT_LT(find(kit, boxName + ":out", true), 0);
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
    QProcess box;
    box.start(QUOREL_BOXSIM_PROGRAM, {"--name", QString::fromStdString(name), "--print", "--record", record});
    ASSERT_TRUE(box.waitForStarted());
    QByteArray output;
    ASSERT_TRUE(waitFor([&] {
        output += box.readAllStandardOutput();
        return output.contains("READY");
    }));
    Input in;
    Output out;
    in.Open(find(in, name + ":out", true), 65536);
    in.Start();
    out.Open(find(out, name + ":in", false));
    ASSERT_EQ(out.Lasterror(), 0);
    out.SendData(std::string("\xF0\x7E\x7F\x11\x00\xF7", 6));
    ASSERT_TRUE(waitFor([&] {
        in.Idle();
        output += box.readAllStandardOutput();
        return in.longs.size() == 1 && output.contains("RX F0 7E 7F 11 00 F7");
    }));
    EXPECT_EQ(in.longs[0][3], 0x21);
    box.terminate();
    ASSERT_TRUE(box.waitForFinished(5000));
    EXPECT_EQ(box.exitCode(), 0);
    QFile f(record);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("F0 7E 7F 11 00 F7\n"));
    reset();
}
#endif
