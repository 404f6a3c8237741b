// The firmware download end to end over the kernel's sequencer (run inside the test machine),
// where what the program may count as reaching the box depends on the kernel: the input cut
// while a slow box's acknowledgement is on its way, and a box that goes away mid-download
// while another of the same names stays.
#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QGroupBox>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include "boxsim/box.h"
#include "boxsim/rawmidibox.h"
#include "controls/kelkey.h"
#include "e2e/alsa/alsaprogram.h"
#include "e2e/programrun.h"
#include "mainwindow/mainwin.h"
#include "midiports/macmidi.h"
#include "midiports/midiio.h"
#include "midiports/trafficlog.h"
#include "platform/midikit/core/alsa/alsacore.h"
#include "platform/midikit/kit.h"
#include "protocol/midisr.h"
#include "support/boxprogram.h"
#include "support/fakes.h"
#include "support/firmwareimage.h"
#include "support/seqbox.h"
#include "support/seqpeer.h"
#include "support/sequencer.h"
#include "support/stopped.h"
#include "support/waitfor.h"

namespace {

using testsupport::Bytes;

using alsae2e::fenced;
using alsae2e::gotEndBlock;
using alsae2e::joined;
using alsae2e::openBoth;
using alsae2e::RawBox;
using alsae2e::reaches;
using alsae2e::until;

struct InputCut {
    const char* name;
    bool madeAgain; // the patchbay makes the subscription again at once
};

void PrintTo(const InputCut& cut, std::ostream* os) {
    *os << cut.name;
}

class DownloadOverAlsaInputCut : public ::testing::TestWithParam<InputCut> {};

} // namespace

TEST_P(DownloadOverAlsaInputCut, TheReadmesRecoveryEndsTheDownloadWholeAtTheBox) {
    QUOREL_NEEDS_SEQUENCER();
    midikit::reset();
    RawBox raw;
    ASSERT_TRUE(raw.open()) << raw.error;
    boxsim::Box& box = raw.box;
    // A real box takes its time: each acknowledgement goes 100 ms after its block. That of the
    // 20th block waits for the test, so that the cut surely meets it on its way.
    constexpr std::size_t heldAfter = 20;
    std::optional<Bytes> held;
    bool holding = true;
    const auto direct = box.send;
    box.send = [&box, &held, &holding, direct](const Bytes& m) {
        if (holding && box.firmware.size() == heldAfter) {
            held = m;
            holding = false;
            return;
        }
        QTimer::singleShot(100, qApp, [direct, m] { direct(m); });
    };
    e2e::ProgramRun program;
    mainwindow::main& w = mainwindow::instance();
    midiio& ports = midiio::instance();
    openBoth(ports, RawBox::row);
    const uint32_t device = ports.maccurrentsource()->Handle();
    const uint32_t inport = ports.macinport()->Handle();

    const std::string imagePath = program.folder.file("image.bin");
    const Bytes image = testsupport::writeFirmwareImage(imagePath, 2 * 1024, 13);
    ASSERT_FALSE(image.empty());
    program.desktop.answers.push_back(imagePath);
    w.Download->click();
    w.Firmware->click();
    ASSERT_TRUE(until([&] { return held.has_value(); }, 60000))
        << "the box got " << box.firmware.size() << " blocks";

    // Another program removes the input's subscription to the box's port, as aconnect -d does;
    // the acknowledgement passes while it is gone (the patchbay's own subscription sees it go
    // by); and the patchbay may make it again before the program has looked.
    testsupport::SeqPeer patchbay("quorel-patchbay");
    ASSERT_EQ(patchbay.unsubscribe(device, inport), 0);
    ASSERT_EQ(patchbay.subscribe(device, patchbay.ref()), 0);
    direct(*held);
    ASSERT_EQ(patchbay.receive(1, 20000), std::vector<Bytes>{*held});
    ASSERT_EQ(patchbay.unsubscribe(device, patchbay.ref()), 0);
    if (GetParam().madeAgain) {
        ASSERT_EQ(patchbay.subscribe(device, inport), 0);
    }

    // The program's own subscription went, whatever took its place: the input closes.
    ASSERT_TRUE(until([&] { return !ports.minopen->lit; }));
    // What the README says: once the download stalls, open the input again and press "Select
    // File".
    ASSERT_TRUE(until([&] { return w.dlbox->title() == "Download stalled"; }))
        << w.dlbox->title().toStdString() << "; the box got " << box.firmware.size() << " blocks";
    EXPECT_EQ(box.firmware.size(), heldAfter);
    openBoth(ports, RawBox::row);
    w.Firmware->click();
    ASSERT_TRUE(reaches(box)) << "stalled after " << box.firmware.size() << " blocks";
    ASSERT_TRUE(until([&] { return !box.firmware.empty() && box.firmware.back().empty(); }))
        << "no end block after " << box.firmware.size() << " blocks; told: "
        << (program.desktop.messages.empty() ? "nothing" : program.desktop.messages.back());
    EXPECT_TRUE(joined(box) == image) << "the image arrived changed";
    EXPECT_EQ(w.dlbox->title().toStdString(), "Download");
    EXPECT_TRUE(program.desktop.messages.empty()) << program.desktop.messages.front();
    w.close();
}

INSTANTIATE_TEST_SUITE_P(, DownloadOverAlsaInputCut,
                         ::testing::Values(InputCut{"Cut", false},
                                           InputCut{"CutAndMadeAgain", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DownloadOverAlsa, ABoxOfTheSameNamesGetsNothingOfADownloadWhosePortWentAway) {
    QUOREL_NEEDS_SEQUENCER();
    midikit::reset();
    // Two units of one model, each behind a program of its own: the same client and port names.
    testsupport::SeqBox first("quorel-box");
    testsupport::SeqBox second("quorel-box");
    ASSERT_TRUE(first.ok() && second.ok());
    // The second goes away after its 100th block, before acknowledging it.
    constexpr std::size_t goneAfter = 100;
    second.box.withholdAck = goneAfter - 1;
    e2e::ProgramRun program;
    mainwindow::main& w = mainwindow::instance();
    midiio& ports = midiio::instance();
    const std::string row = "quorel-box:port";
    // Opens the key on the row of that name whose port is the client's.
    const auto openOn = [&](QComboBox* list, kelkey* key, const std::function<uint32_t()>& current,
                            int client) {
        for (int at = 0; at < list->count(); ++at) {
            if (list->itemText(at).toStdString() != row) continue;
            if (key->lit) key->MouseDown(1, 1);
            list->setCurrentIndex(at);
            key->MouseDown(1, 1);
            if (key->lit && midikit::alsa::refClient(current()) == client) return true;
        }
        return false;
    };
    ASSERT_TRUE(openOn(
        ports.midiin, ports.minopen, [&] { return ports.maccurrentsource()->Handle(); },
        second.peer.client()));
    ASSERT_TRUE(openOn(
        ports.MidiOut, ports.moutopen, [&] { return ports.currentDestination()->Handle(); },
        second.peer.client()));

    const std::string imagePath = program.folder.file("image.bin");
    const Bytes image = testsupport::writeFirmwareImage(imagePath, 8 * 1024, 17);
    ASSERT_FALSE(image.empty());
    program.desktop.answers.push_back(imagePath);
    w.Download->click();
    w.Firmware->click();
    ASSERT_TRUE(until([&] { return second.box.firmware.size() == goneAfter; }, 120000))
        << "the box got " << second.box.firmware.size() << " blocks";
    second.close();

    // The user is told, or at least sees the download stall; then does what the README says:
    // OK on the message box (the recording desktop's returns at once), both open keys, which
    // find the other box by name, and "Select File".
    ASSERT_TRUE(until([&] {
        return !program.desktop.messages.empty() || w.dlbox->title() == "Download stalled";
    })) << w.dlbox->title().toStdString();
    openBoth(ports, row);
    ASSERT_EQ(midikit::alsa::refClient(ports.currentDestination()->Handle()), first.peer.client());
    w.Firmware->click();
    // What the program sends goes in order: once a request sent after it has arrived, a block
    // sent before it would have too.
    midisr::cmd7e(0x11);
    ASSERT_TRUE(until([&] {
        return std::any_of(
            first.box.received.begin(), first.box.received.end(),
            [](const Bytes& m) { return m == Bytes{0xF0, 0x7E, 0x7F, 0x11, 0x00, 0xF7}; });
    }));
    EXPECT_TRUE(first.box.firmware.empty())
        << "the other box got " << first.box.firmware.size() << " blocks"
        << (!first.box.firmware.empty() && first.box.firmware.back().empty() ? " and the end block"
                                                                             : "");
    EXPECT_EQ(second.box.firmware.size(), goneAfter);
    EXPECT_FALSE(midisr::state().downfw) << "the download is not over";
    EXPECT_EQ(w.dlbox->title().toStdString(), "Download not finished");
    ASSERT_EQ(program.desktop.messages.size(), 1u);
    const std::string& told = program.desktop.messages.front();
    EXPECT_NE(told.find(imagePath), std::string::npos) << told;
    EXPECT_NE(told.find("to download the file again"), std::string::npos) << told;
    w.close();
}

namespace {

struct SecondStamp {
    const char* name;
    bool queueLeft; // the kernel had a queue left for the program
};

void PrintTo(const SecondStamp& s, std::ostream* os) {
    *os << s.name;
}

class DownloadOverAlsaSecondStamp : public ::testing::TestWithParam<SecondStamp> {};

const Bytes kAck{0xF0, 0x7E, 0x7F, 0x7F, 0x00, 0xF7};

// The acknowledgements the input heard, from the rows of its log.
int acksHeard(const midiports::TrafficLog& log) {
    int n = 0;
    for (int r = 0; r < log.count(); ++r)
        n += log.rowText(r) == std::string_view("parsesysx: F0 7E 7F 7F 00 F7 ");
    return n;
}

} // namespace

TEST_P(DownloadOverAlsaSecondStamp, NothingTheBoxSaysIsHeardTwiceAndTheImageIsNotChanged) {
    QUOREL_NEEDS_SEQUENCER();
    const bool queueLeft = GetParam().queueLeft;
    midikit::reset();
    testsupport::SeqPeer hog("quorel-queues");
    ASSERT_TRUE(hog.ok());
    if (!queueLeft) {
        ASSERT_TRUE(hog.takeAllQueues());
    }
    RawBox raw;
    ASSERT_TRUE(raw.open()) << raw.error;
    boxsim::Box& box = raw.box;
    // A slow box: each acknowledgement 20 ms after its block. The test ends once none is on its
    // way, so that none outlives the box.
    int acksSent = 0;
    const auto onItsWay = std::make_shared<int>(0);
    const auto direct = box.send;
    box.send = [&acksSent, onItsWay, direct](const Bytes& m) {
        if (m == kAck) ++acksSent;
        ++*onItsWay;
        QTimer::singleShot(20, qApp, [onItsWay, direct, m] {
            --*onItsWay;
            direct(m);
        });
    };
    e2e::ProgramRun program;
    mainwindow::main& w = mainwindow::instance();
    midiio& ports = midiio::instance();
    openBoth(ports, RawBox::row);
    const uint32_t device = ports.currentDestination()->Handle();
    const uint32_t inport = ports.macinport()->Handle();
    testsupport::SeqPeer patchbay("quorel-patchbay");
    const int queue = patchbay.stampingQueue(device, inport);
    ASSERT_EQ(queue >= 0, queueLeft);

    const std::string imagePath = program.folder.file("image.bin");
    const Bytes image = testsupport::writeFirmwareImage(imagePath, 4 * 1024, 37);
    ASSERT_FALSE(image.empty());
    program.desktop.answers.push_back(imagePath);
    w.Download->click();
    w.Firmware->click();
    ASSERT_TRUE(reaches(box, 20)) << "stalled after " << box.firmware.size() << " blocks";
    // Another program subscribes the box to the program's input a second time, stamped as
    // close to the input's own as the kernel lets it: with the program's queue in real time, or,
    // where the program has none, with any queue.
    ASSERT_EQ(patchbay.subscribeStamped(device, inport, queueLeft ? queue : 0, queueLeft), 0);

    // Where nothing tells the copies apart the input closes, and the user does what the README
    // says: opens it again and presses "Select File" once the download stalls.
    if (!queueLeft) {
        ASSERT_TRUE(until([&] { return !ports.minopen->lit; }));
        ASSERT_TRUE(until([&] { return w.dlbox->title() == "Download stalled"; }))
            << w.dlbox->title().toStdString();
        openBoth(ports, RawBox::row);
        w.Firmware->click();
    }
    ASSERT_TRUE(reaches(box)) << "stalled after " << box.firmware.size() << " blocks";
    ASSERT_TRUE(until([&] { return !midisr::state().downfw; }, 60000));
    ASSERT_TRUE(fenced(box));
    ASSERT_TRUE(until([&] { return *onItsWay == 0; }));
    if (queueLeft) {
        // The input never closed: every acknowledgement is heard, once.
        EXPECT_TRUE(until([&] { return acksHeard(ports.inLog()) >= acksSent; }));
        testsupport::settle();
        EXPECT_EQ(acksHeard(ports.inLog()), acksSent) << "an acknowledgement was heard twice";
    } else {
        testsupport::settle();
        EXPECT_GT(acksHeard(ports.inLog()), 0);
        EXPECT_LE(acksHeard(ports.inLog()), acksSent) << "an acknowledgement was heard twice";
    }
    if (gotEndBlock(box)) {
        EXPECT_TRUE(joined(box) == image) << "the box took a changed image";
        EXPECT_TRUE(program.desktop.messages.empty()) << program.desktop.messages.front();
    } else {
        EXPECT_FALSE(program.desktop.messages.empty()) << "the download ended unsaid";
    }
    if (queueLeft) {
        EXPECT_TRUE(gotEndBlock(box)) << "the program's own subscription was there throughout";
    }
    w.close();
}

INSTANTIATE_TEST_SUITE_P(, DownloadOverAlsaSecondStamp,
                         ::testing::Values(SecondStamp{"WithTheProgramsQueue", true},
                                           SecondStamp{"WithoutAQueueForTheProgram", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DownloadOverAlsa, PortsComingAndGoingByTheThousandDoNotEndADownload) {
    QUOREL_NEEDS_SEQUENCER();
    midikit::reset();
    RawBox raw;
    ASSERT_TRUE(raw.open()) << raw.error;
    boxsim::Box& box = raw.box;
    e2e::ProgramRun program;
    mainwindow::main& w = mainwindow::instance();
    midiio& ports = midiio::instance();
    openBoth(ports, RawBox::row);
    const std::string imagePath = program.folder.file("image.bin");
    const Bytes image = testsupport::writeFirmwareImage(imagePath, 4 * 1024, 41);
    ASSERT_FALSE(image.empty());
    program.desktop.answers.push_back(imagePath);
    w.Download->click();
    w.Firmware->click();
    ASSERT_TRUE(reaches(box, 20)) << "stalled after " << box.firmware.size() << " blocks";
    // While the program is kept from running, another program makes and removes ports, more
    // often than the program's queue of announcements in the kernel holds.
    ASSERT_TRUE(testsupport::whileStopped([] {
        snd_seq_t* seq = nullptr;
        if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, 0) < 0) _exit(1);
        if (!testsupport::churnPorts(seq, 3000)) _exit(1);
        snd_seq_close(seq);
    }));
    ASSERT_TRUE(reaches(box)) << "stalled after " << box.firmware.size() << " blocks";
    ASSERT_TRUE(until([&] { return gotEndBlock(box); }))
        << "no end block after " << box.firmware.size() << " blocks; told: "
        << (program.desktop.messages.empty() ? "nothing" : program.desktop.messages.back());
    EXPECT_TRUE(joined(box) == image) << "the image arrived changed";
    EXPECT_TRUE(program.desktop.messages.empty()) << program.desktop.messages.front();
    EXPECT_TRUE(ports.minopen->lit && ports.moutopen->lit);
    w.close();
}

TEST(DownloadOverAlsa, ABoxThatWentWhilePortsCameAndWentByTheThousandIsToldGone) {
    QUOREL_NEEDS_SEQUENCER();
    midikit::reset();
    // The box's own program, in a process of its own, acknowledges every block.
    testsupport::BoxProgram box("quorel-box");
    ASSERT_GE(box.client(), 0);
    e2e::ProgramRun program;
    mainwindow::main& w = mainwindow::instance();
    midiio& ports = midiio::instance();
    openBoth(ports, "quorel-box:port");
    const std::string imagePath = program.folder.file("image.bin");
    ASSERT_FALSE(testsupport::writeFirmwareImage(imagePath, 64 * 1024, 43).empty());
    program.desktop.answers.push_back(imagePath);
    w.Download->click();
    w.Firmware->click();
    ASSERT_TRUE(until([&] { return midisr::state().sentlen >= 20 * 28; }, 60000));
    // While the program is kept from running, the box's program quits, and the announcement of
    // it is lost among those of another program's ports coming and going.
    ASSERT_TRUE(testsupport::whileStopped([&box] {
        snd_seq_t* seq = nullptr;
        if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, 0) < 0) _exit(1);
        box.quit(seq);
        if (!testsupport::churnPorts(seq, 3000)) _exit(1);
        snd_seq_close(seq);
    }));
    // Told as gone, whichever came first: the download's look at its port, or a block that met
    // the removed subscription (whose error box comes too).
    ASSERT_TRUE(until([&] { return !midisr::state().downfw && !ports.moutopen->lit; }));
    EXPECT_TRUE(std::any_of(program.desktop.messages.begin(), program.desktop.messages.end(),
                            [](const std::string& told) {
                                return told.find("ended: the port it was going to went away") !=
                                       std::string::npos;
                            }))
        << testing::PrintToString(program.desktop.messages);
    const midiports::TrafficLog& log = ports.outLog();
    ASSERT_GE(log.count(), 2);
    EXPECT_EQ(log.rowText(log.count() - 2), std::string_view("Output: quorel-box:port went away"));
    EXPECT_EQ(log.rowText(log.count() - 1), std::string_view("Output: Close"));
    w.close();
}

TEST(DownloadOverAlsa, TheLastAnswerIsAwaitedHoweverLateItComes) {
    // A box whose answer to the last block takes 5 s, longer than the stall time: the download
    // stalls ("Reset" on offer) and the answer, when it comes, brings the end block.
    QUOREL_NEEDS_SEQUENCER();
    midikit::reset();
    RawBox raw;
    ASSERT_TRUE(raw.open()) << raw.error;
    boxsim::Box& box = raw.box;
    constexpr std::size_t blocks = 3;
    const auto direct = box.send;
    box.send = [&box, direct](const Bytes& m) {
        if (box.firmware.size() == blocks)
            QTimer::singleShot(5000, qApp, [direct, m] { direct(m); });
        else
            direct(m);
    };
    e2e::ProgramRun program;
    mainwindow::main& w = mainwindow::instance();
    midiio& ports = midiio::instance();
    openBoth(ports, RawBox::row);
    const std::string imagePath = program.folder.file("slow.bin");
    const Bytes image = testsupport::writeFirmwareImage(imagePath, blocks * 28, 14);
    ASSERT_FALSE(image.empty());
    program.desktop.answers.push_back(imagePath);
    w.Download->click();
    w.Firmware->click();
    bool stalled = false;
    ASSERT_TRUE(until(
        [&] {
            stalled = stalled || w.dlbox->title() == "Download stalled";
            return !midisr::state().downfw;
        },
        60000));
    EXPECT_TRUE(stalled) << "the answer came before the stall time";
    ASSERT_TRUE(until([&] { return !box.firmware.empty() && box.firmware.back().empty(); }))
        << "no end block; told: "
        << (program.desktop.messages.empty() ? "nothing" : program.desktop.messages.back());
    EXPECT_TRUE(joined(box) == image) << "the image arrived changed";
    EXPECT_EQ(w.dlbox->title().toStdString(), "Download");
    EXPECT_TRUE(program.desktop.messages.empty()) << program.desktop.messages.front();
    w.close();
}
