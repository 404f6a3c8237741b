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
#include "support/fakes.h"
#include "support/firmwareimage.h"
#include "support/seqbox.h"
#include "support/seqpeer.h"
#include "support/sequencer.h"
#include "support/waitfor.h"

namespace {

using testsupport::Bytes;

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
