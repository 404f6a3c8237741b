// The program end to end over the kernel's sequencer (run inside the test machine), judged from
// the box's side: the simulated box sits behind a snd-virmidi raw MIDI device, as a real box
// sits behind its USB MIDI port, and the program reaches it through the device's kernel client.
// The program's own start-up runs in-process (as in the JACK end-to-end test); the box reads and
// writes the raw device on the same event loop.
#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "boxsim/box.h"
#include "boxsim/rawmidibox.h"
#include "controls/led8h.h"
#include "controls/mselect.h"
#include "controls/tckey.h"
#include "e2e/alsa/alsaprogram.h"
#include "e2e/programrun.h"
#include "mainwindow/app.h"
#include "mainwindow/mainwin.h"
#include "midiports/macmidi.h"
#include "midiports/midiio.h"
#include "midiports/trafficlog.h"
#include "platform/midikit/core/alsa/alsacore.h"
#include "platform/midikit/kit.h"
#include "protocol/midisr.h"
#include "support/fakes.h"
#include "support/firmwareimage.h"
#include "support/midibytes.h"
#include "support/seqpeer.h"
#include "support/sequencer.h"
#include "support/waitfor.h"

namespace {

using testsupport::Bytes;
using testsupport::sysexOf;

using alsae2e::joined;
using alsae2e::openBoth;
using alsae2e::RawBox;
using alsae2e::reaches;
using alsae2e::until;

std::string hexOf(const Bytes& b) {
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t x : b) {
        s.push_back(d[x >> 4]);
        s.push_back(d[x & 15]);
        s.push_back(' ');
    }
    return s;
}

// Whether a message the box received begins with prefix.
bool got(const boxsim::Box& box, const std::string& prefix) {
    for (const auto& m : box.received)
        if (hexOf(m).starts_with(prefix)) return true;
    return false;
}

} // namespace

TEST(ProgramOverAlsa, WorksTheBoxBehindARawMidiDevice) {
    QUOREL_NEEDS_SEQUENCER();
    midikit::reset();
    RawBox raw;
    ASSERT_TRUE(raw.open()) << raw.error;
    boxsim::Box& box = raw.box;
    const std::string row = RawBox::row;

    e2e::ProgramRun program;
    auto& desktop = program.desktop;
    auto& folder = program.folder;
    auto& quits = program.quits;
    ASSERT_TRUE(mainwindow::isOpen());
    mainwindow::main& w = mainwindow::instance();
    midiio& ports = midiio::instance();
    ASSERT_EQ(ports.backend(), midiio::Backend::Core);

    // Both ports of the box's device, chosen by name; the lists hold no port of the program.
    for (QComboBox* list : {ports.midiin, ports.MidiOut}) {
        for (int i = 0; i < list->count(); ++i)
            EXPECT_FALSE(list->itemText(i).startsWith("CoreMIDI"))
                << list->itemText(i).toStdString();
        const int at = list->findText(QString::fromStdString(row));
        ASSERT_GE(at, 0) << row;
        list->setCurrentIndex(at);
    }
    ports.minopen->MouseDown(1, 1);
    ports.moutopen->MouseDown(1, 1);
    ASSERT_TRUE(ports.minopen->lit && ports.moutopen->lit);
    // A refresh keeps the output and lists no port of the program; the new input port hears
    // the box once the input key has been pressed off and on.
    ports.krefresk->click();
    for (QComboBox* list : {ports.midiin, ports.MidiOut})
        for (int i = 0; i < list->count(); ++i)
            EXPECT_FALSE(list->itemText(i).contains("CoreMIDI") ||
                         list->itemText(i).contains("port"))
                << list->itemText(i).toStdString();
    ports.midiin->setCurrentIndex(ports.midiin->findText(QString::fromStdString(row)));
    ports.minopen->MouseDown(1, 1);
    ports.minopen->MouseDown(1, 1);
    ASSERT_TRUE(ports.minopen->lit);

    // The configuration read arrives at the box and the replies show.
    w._RefreshUPDConfig_Action();
    ASSERT_TRUE(until([&] { return got(box, "F0 7E 7F 1C 01 00 00 F7"); }));
    EXPECT_TRUE(got(box, "F0 7E 7F 15 01 00 00 F7"));
    ASSERT_TRUE(until([&] { return w.midiid->Cb1->currentIndex() == 2; }));
    ASSERT_TRUE(until([&] { return w.tcgstd->Cb1->currentIndex() == 2; }));
    EXPECT_EQ(w.onpoz->Cb1->currentIndex(), 3);
    EXPECT_EQ(w.mreccmd->Cb1->currentIndex(), 1);

    // Revision.
    w.corerev->setText(QString());
    w._RefreshRevision_Action();
    ASSERT_TRUE(until([&] { return got(box, "F0 7E 7F 11"); }));
    ASSERT_TRUE(until([&] { return !w.corerev->text().isEmpty(); }));

    // A message longer than the kernel's 256-byte pieces reaches the program as one.
    Bytes longMessage(300, 0x15);
    longMessage.front() = 0xF0;
    longMessage.back() = 0xF7;
    box.send(longMessage);
    const std::string logged = "parsesysx: " + hexOf(longMessage);
    ASSERT_TRUE(until([&] {
        const auto& log = ports.inLog();
        for (int r = 0; r < log.count(); ++r)
            if (log.rowText(r) == logged) return true;
        return false;
    })) << "no whole row for the long message";

    // Play, Stop and Locate bytes at the box.
    w.kcmd[0]->MouseDown(1, 1);
    ASSERT_TRUE(until([&] { return got(box, "F0 7F 7F 06 02 F7"); }));
    w.kcmd[1]->MouseDown(1, 1);
    ASSERT_TRUE(until([&] { return got(box, "F0 7F 7F 06 01 F7"); }));
    midisr::midilocate("01:02:03:04");
    ASSERT_TRUE(until([&] { return got(box, "F0 7F 7F 06 44 06 01 21 02 03 04 00 F7"); }));

    // Firmware: 100 KiB arrive whole at the box, in order.
    const std::string imagePath = folder.file("image.bin");
    const Bytes image = testsupport::writeFirmwareImage(imagePath, 100 * 1024, 99);
    ASSERT_FALSE(image.empty());
    desktop.answers.push_back(imagePath);
    box.firmware.clear();
    ports.khide->click(); // as a user may: nothing to draw per block in the logs
    w.Download->click();
    w.Firmware->click();
    ASSERT_TRUE(until([&] { return w.KReset->isEnabled(); }, 240000)) << "download did not end";
    const Bytes arrived = joined(box);
    EXPECT_EQ(arrived.size(), image.size());
    EXPECT_TRUE(arrived == image) << "the image arrived changed";
    EXPECT_TRUE(desktop.messages.empty()) << desktop.messages.front();

    w.close();
    EXPECT_FALSE(midiio::isOpen());
    EXPECT_EQ(quits, std::vector<int>{0});
}

namespace {

// The log's rows but those of messages (the ports' state rows the back-end writes).
std::vector<std::string> states(const midiports::TrafficLog& log) {
    std::vector<std::string> out;
    for (int r = 0; r < log.count(); ++r) {
        const std::string text(log.rowText(r));
        if (text.starts_with("MIDI ") || text.starts_with("Input: ") ||
            (text.starts_with("Output: ") && !text.starts_with("Output: Long Data") &&
             !text.starts_with("Output: Short Data")))
            out.push_back(text);
    }
    return out;
}

const Bytes kRevisionRequest{0xF0, 0x7E, 0x7F, 0x11, 0x00, 0xF7};

} // namespace

TEST(ProgramOverAlsa, ABoxReplacedByANewcomerAtItsNumberGetsNothingAndTheBoxBackOpens) {
    QUOREL_NEEDS_SEQUENCER();
    midikit::reset();
    // The box as a program's client (a user client), whose number the next program gets.
    auto box = std::make_unique<testsupport::SeqPeer>("quorel-box");
    ASSERT_TRUE(box->ok());
    e2e::ProgramRun program;
    mainwindow::main& w = mainwindow::instance();
    midiio& ports = midiio::instance();
    openBoth(ports, "quorel-box:port");
    midisr::cmd7e(0x11);
    ASSERT_EQ(box->receive(1, 5000), std::vector<Bytes>{kRevisionRequest});

    const int number = box->client();
    box.reset();
    testsupport::SeqPeer newcomer("quorel-newcomer");
    ASSERT_EQ(newcomer.client(), number) << "the kernel gives the lowest free number";
    // Before the program has heard of it, a request and a refresh; then Update Config.
    midisr::cmd7e(0x11);
    ports.krefresk->click();
    EXPECT_TRUE(newcomer.receive(1, 1000).empty()) << "the newcomer got the program's messages";
    ASSERT_TRUE(until([&] { return !ports.minopen->lit && !ports.moutopen->lit; }));
    w._RefreshUPDConfig_Action();
    ports.krefresk->click();
    midisr::cmd7e(0x11);
    EXPECT_TRUE(newcomer.receive(1, 1000).empty()) << "the newcomer got the program's messages";
    EXPECT_EQ(states(ports.inLog()),
              (std::vector<std::string>{"Input: quorel-box:port went away", "Input: Closed"}));
    EXPECT_EQ(states(ports.outLog()),
              (std::vector<std::string>{"Output: quorel-box:port went away", "Output: Close"}));
    EXPECT_EQ(ports.midiin->findText("quorel-box:port"), -1);

    // The box back, under a new number: listed at Refresh, and it opens.
    testsupport::SeqPeer back("quorel-box");
    ASSERT_NE(back.client(), number);
    ports.krefresk->click();
    openBoth(ports, "quorel-box:port");
    midisr::cmd7e(0x11);
    EXPECT_EQ(back.receive(1, 5000), std::vector<Bytes>{kRevisionRequest});
    ASSERT_GT(back.send(0, {0xB0, 0x07, 0x40}), 0);
    ASSERT_TRUE(until([&] { return ports.inLog().rowText(0) == "control change: B0 07 40 "; }));
    EXPECT_TRUE(newcomer.receive(1, 300).empty());
    w.close();
}

TEST(ProgramOverAlsa, ASubscriptionRemovedMidDownloadClosesTheOutputAndTheWholeImageArrives) {
    QUOREL_NEEDS_SEQUENCER();
    midikit::reset();
    RawBox raw;
    ASSERT_TRUE(raw.open()) << raw.error;
    boxsim::Box& box = raw.box;
    const std::string row = RawBox::row;
    e2e::ProgramRun program;
    mainwindow::main& w = mainwindow::instance();
    midiio& ports = midiio::instance();
    openBoth(ports, row);
    const uint32_t device = ports.currentDestination()->Handle();
    const int client = midikit::alsa::refClient(ports.client()->Handle());

    const std::string imagePath = program.folder.file("image.bin");
    const Bytes image = testsupport::writeFirmwareImage(imagePath, 4 * 1024, 7);
    ASSERT_FALSE(image.empty());
    program.desktop.answers.push_back(imagePath);
    w.Download->click();
    w.Firmware->click();
    ASSERT_TRUE(until([&] { return box.firmware.size() >= 20; }, 60000));
    // Another program removes the program's subscription to the box's port, as aconnect -d
    // does.
    testsupport::SeqPeer patchbay("quorel-patchbay");
    int removed = 0;
    for (uint32_t writer : patchbay.subscribers(device, true))
        if (midikit::alsa::refClient(writer) == client)
            removed += patchbay.unsubscribe(writer, device) == 0;
    ASSERT_EQ(removed, 1);

    ASSERT_TRUE(until([&] { return !ports.moutopen->lit && w.KReset->isEnabled(); }))
        << "the output closes and Reset is offered";
    EXPECT_EQ(states(ports.outLog()),
              (std::vector<std::string>{"Output: " + row + " disconnected", "Output: Close"}));
    EXPECT_TRUE(ports.minopen->lit);
    EXPECT_TRUE(midisr::state().downfw);

    // Reopened, "Select File" goes on with the block that was held.
    openBoth(ports, row);
    w.Firmware->click();
    ASSERT_TRUE(until([&] { return !midisr::state().downfw; }, 120000))
        << "did not end: " << box.firmware.size() << " blocks; "
        << (program.desktop.messages.empty() ? "" : program.desktop.messages.back()) << " "
        << ports.moutopen->lit << ports.minopen->lit << " " << states(ports.outLog()).size();
    ASSERT_TRUE(until([&] { return !box.firmware.empty() && box.firmware.back().empty(); }));
    const Bytes arrived = joined(box);
    EXPECT_EQ(arrived.size(), image.size());
    EXPECT_TRUE(arrived == image) << "the image arrived changed";
    w.close();
}

TEST(ProgramOverAlsa, UnderAFloodInfoCountsTheLossAndQuittingReturns) {
    QUOREL_NEEDS_SEQUENCER();
    midikit::reset();
    testsupport::SeqPeer peer("quorel-flood");
    ASSERT_TRUE(peer.ok());
    e2e::ProgramRun program;
    mainwindow::main& w = mainwindow::instance();
    midiio& ports = midiio::instance();
    openBoth(ports, "quorel-flood:port");

    // Clock bytes as fast as two peers can write them: the source, and another program
    // straight to the input port, whose bytes are dropped unheard but take room all the same.
    testsupport::SeqPeer second("quorel-flood-2");
    testsupport::SeqFlood flood({{&peer, 0}, {&second, ports.macinport()->Handle()}}, {0xF8});
    const int rows = ports.inLog().count();
    // The program runs under it until it has heard some and lost some; only a program that
    // stops hearing, or never counts, takes the minute.
    ASSERT_TRUE(until(
        [&] { return ports.inLog().count() > rows && ports.ports().lost().second > 0; }, 60000))
        << "the flood is heard: " << ports.inLog().count() - rows
        << " rows; events lost: " << ports.ports().lost().second;
    ports.kinfo->click();
    ASSERT_FALSE(program.desktop.messages.empty());
    int data = -1, events = -1;
    ASSERT_EQ(std::sscanf(program.desktop.messages.back().c_str(),
                          "%d data blocks lost and %d events lost.", &data, &events),
              2);
    EXPECT_GT(events, 0) << "what found no room is counted";

    // Quitting returns while the flood goes on. Should it not, the flood is stopped after a
    // while, so that the test still ends.
    std::atomic<bool> quit{false}, stuck{false};
    std::thread watchdog([&] {
        for (QDeadlineTimer t(20000); !quit && !t.hasExpired();)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!quit) {
            stuck = true;
            flood.halt();
        }
    });
    w.close();
    quit = true;
    watchdog.join();
    flood.stop();
    EXPECT_FALSE(stuck) << "quitting waited for the flood to end";
    EXPECT_FALSE(midiio::isOpen());
    EXPECT_EQ(program.quits, std::vector<int>{0});
}

TEST(ProgramOverAlsa, ARefreshDuringADownloadLosesNothing) {
    QUOREL_NEEDS_SEQUENCER();
    midikit::reset();
    RawBox raw;
    ASSERT_TRUE(raw.open()) << raw.error;
    boxsim::Box& box = raw.box;
    // A real box takes its time to acknowledge: a refresh meets an acknowledgement on its way.
    auto direct = box.send;
    box.send = [direct](const Bytes& m) {
        QTimer::singleShot(100, qApp, [direct, m] { direct(m); });
    };
    e2e::ProgramRun program;
    mainwindow::main& w = mainwindow::instance();
    midiio& ports = midiio::instance();
    openBoth(ports, RawBox::row);

    const std::string imagePath = program.folder.file("image.bin");
    const Bytes image = testsupport::writeFirmwareImage(imagePath, 2 * 1024, 11);
    ASSERT_FALSE(image.empty());
    program.desktop.answers.push_back(imagePath);
    const uint64_t gaps = ports.core().inputGaps();
    w.Download->click();
    w.Firmware->click();
    for (std::size_t at : {5u, 20u, 40u}) {
        ASSERT_TRUE(reaches(box, at)) << "stalled after " << box.firmware.size() << " blocks";
        ports.krefresk->click();
    }
    ASSERT_TRUE(reaches(box)) << "stalled after " << box.firmware.size() << " blocks";
    EXPECT_EQ(ports.core().inputGaps(), gaps) << "the input missed nothing";
    EXPECT_TRUE(ports.minopen->lit && ports.moutopen->lit);
    EXPECT_TRUE(states(ports.inLog()).empty());
    ASSERT_TRUE(until([&] { return !box.firmware.empty() && box.firmware.back().empty(); }));
    const Bytes arrived = joined(box);
    EXPECT_TRUE(arrived == image) << "the image arrived changed";
    EXPECT_TRUE(program.desktop.messages.empty()) << program.desktop.messages.front();
    w.close();
}

TEST(ProgramOverAlsa, APortRenamedWhileOpenStaysOpen) {
    QUOREL_NEEDS_SEQUENCER();
    midikit::reset();
    testsupport::SeqPeer box("quorel-box");
    ASSERT_TRUE(box.ok());
    e2e::ProgramRun program;
    mainwindow::main& w = mainwindow::instance();
    midiio& ports = midiio::instance();
    openBoth(ports, "quorel-box:port");

    // The box's program names its client and port anew: the same port, under other names.
    ASSERT_EQ(box.rename("quorel-box-2", "port-2"), 0);
    ports.krefresk->click();
    EXPECT_GE(ports.midiin->findText("quorel-box-2:port-2"), 0);
    EXPECT_TRUE(ports.minopen->lit && ports.moutopen->lit);
    midisr::cmd7e(0x11);
    EXPECT_EQ(box.receive(1, 5000), std::vector<Bytes>{kRevisionRequest});
    ASSERT_GT(box.send(0, {0xB0, 0x07, 0x40}), 0);
    EXPECT_TRUE(until([&] { return ports.inLog().rowText(0) == "control change: B0 07 40 "; }));
    EXPECT_TRUE(states(ports.inLog()).empty());
    EXPECT_TRUE(states(ports.outLog()).empty());
    w.close();
}

TEST(ProgramOverAlsa, AnotherProgramsReplyIsNotTakenForTheBoxs) {
    QUOREL_NEEDS_SEQUENCER();
    midikit::reset();
    RawBox raw;
    ASSERT_TRUE(raw.open()) << raw.error;
    raw.box.revision = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    e2e::ProgramRun program;
    mainwindow::main& w = mainwindow::instance();
    midiio& ports = midiio::instance();
    openBoth(ports, RawBox::row);
    w.corerev->setText(QString());
    w.mainrev->setText(QString());
    const int rows = ports.inLog().count();

    // Another program sends a revision reply straight to the program's input port, unasked.
    testsupport::SeqPeer foreign("quorel-foreign");
    ASSERT_TRUE(foreign.ok());
    const Bytes forged = boxsim::sysex7e(0x21, Bytes{0x09, 0x09, 0x09, 0x09, 0x09, 0x09});
    ASSERT_GT(foreign.send(ports.macinport()->Handle(), forged), 0);
    // The box's answer to a request comes after it.
    w._RefreshRevision_Action();
    ASSERT_TRUE(until([&] { return !w.corerev->text().isEmpty(); }));
    testsupport::settle();
    EXPECT_EQ(ports.inLog().count(), rows + 1) << "only the box's reply is a row";
    for (int r = 0; r < ports.inLog().count(); ++r)
        EXPECT_EQ(ports.inLog().rowText(r).find(hexOf(forged)), std::string::npos)
            << ports.inLog().rowText(r);
    ports.kinfo->click();
    EXPECT_EQ(program.desktop.messages.back(), "0 data blocks lost and 0 events lost.");
    w.close();
}

TEST(ProgramOverAlsa, TwoBoxesOfOneNameHaveTwoIdentitiesAndANewcomerAThird) {
    QUOREL_NEEDS_SEQUENCER();
    midikit::reset();
    // Two units of one model: the same client and port names.
    auto first = std::make_unique<testsupport::SeqPeer>("quorel-box");
    testsupport::SeqPeer second("quorel-box");
    ASSERT_TRUE(first->ok() && second.ok());
    e2e::ProgramRun program;
    mainwindow::main& w = mainwindow::instance();
    midiio& ports = midiio::instance();
    midiports::CorePorts& core = ports.core();
    // Opens the output on the row of the box with that client number; its identity.
    const auto openOn = [&](int client) -> uint64_t {
        if (ports.moutopen->lit) ports.moutopen->MouseDown(1, 1);
        for (int row = 0; row < ports.MidiOut->count(); ++row) {
            ports.MidiOut->setCurrentIndex(row);
            ports.moutopen->MouseDown(1, 1);
            if (ports.moutopen->lit &&
                midikit::alsa::refClient(ports.currentDestination()->Handle()) == client)
                return core.outputIdentity();
            if (ports.moutopen->lit) ports.moutopen->MouseDown(1, 1);
        }
        return 0;
    };
    EXPECT_EQ(core.outputIdentity(), 0u);
    const uint64_t one = openOn(first->client());
    ASSERT_NE(one, 0u);
    EXPECT_EQ(openOn(first->client()), one) << "closed and opened again";
    ports.krefresk->click();
    EXPECT_EQ(core.outputIdentity(), one) << "across a refresh";
    const uint64_t two = openOn(second.client());
    ASSERT_NE(two, 0u);
    EXPECT_NE(two, one);
    EXPECT_FALSE(core.portWentAway(one) || core.portWentAway(two));

    // The first goes, and a newcomer of the same names takes its number.
    const int number = first->client();
    first.reset();
    EXPECT_TRUE(until([&] { return core.portWentAway(one); }));
    EXPECT_FALSE(core.portWentAway(two));
    testsupport::SeqPeer newcomer("quorel-box");
    ASSERT_EQ(newcomer.client(), number);
    ports.krefresk->click();
    const uint64_t three = openOn(number);
    ASSERT_NE(three, 0u);
    EXPECT_NE(three, one);
    EXPECT_FALSE(core.portWentAway(three));
    EXPECT_TRUE(core.portWentAway(one));
    w.close();
}

TEST(ProgramOverAlsa, TheInputsGapsCountWhatItMayHaveMissed) {
    QUOREL_NEEDS_SEQUENCER();
    midikit::reset();
    testsupport::SeqPeer box("quorel-box");
    testsupport::SeqPeer other("quorel-other");
    ASSERT_TRUE(box.ok() && other.ok());
    e2e::ProgramRun program;
    mainwindow::main& w = mainwindow::instance();
    midiio& ports = midiio::instance();
    midiports::CorePorts& core = ports.core();
    openBoth(ports, "quorel-box:port");
    const uint32_t inport = ports.macinport()->Handle();
    const auto heard = [&](uint8_t value) {
        return box.send(0, {0xB0, 0x07, value}) > 0 && until([&] {
                   return ports.inLog().rowText(0) ==
                          "control change: " + hexOf({0xB0, 0x07, value});
               });
    };
    ASSERT_TRUE(heard(1));
    uint64_t gaps = core.inputGaps();
    // What keeps the input hearing counts nothing: a refresh, another program's traffic, the
    // output closing and opening.
    ports.krefresk->click();
    other.send(inport, {0xB0, 0x07, 0x7F});
    ports.moutopen->MouseDown(1, 1);
    ports.moutopen->MouseDown(1, 1);
    ASSERT_TRUE(heard(2));
    EXPECT_EQ(core.inputGaps(), gaps);
    // Another program removes the input's connection: it closes, and that is a gap.
    testsupport::SeqPeer patchbay("quorel-patchbay");
    ASSERT_EQ(patchbay.unsubscribe(box.ref(), inport), 0);
    ASSERT_TRUE(until([&] { return !ports.minopen->lit; }));
    EXPECT_EQ(core.inputGaps(), gaps + 1);
    openBoth(ports, "quorel-box:port");
    ASSERT_TRUE(heard(3));
    gaps = core.inputGaps();
    // The input's queue in the kernel overruns. The kernel tells of it at the next read, and
    // empties the queue then: what comes next is heard once it finds the queue read.
    box.sendSysex(0, sysexOf(60000));
    ASSERT_TRUE(until([&] { return core.inputGaps() > gaps || (box.send(0, {0xFE}), false); }));
    ASSERT_TRUE(heard(4));
    EXPECT_EQ(core.inputGaps(), gaps + 1);
    w.close();
}

TEST(ProgramOverAlsa, AfterARefreshEachListShowsThePortItsOpenSideHolds) {
    QUOREL_NEEDS_SEQUENCER();
    midikit::reset();
    // Two units of one model: the same client and port names, listed after the kernel's own.
    testsupport::SeqPeer first("quorel-box");
    testsupport::SeqPeer second("quorel-box");
    ASSERT_TRUE(first.ok() && second.ok());
    e2e::ProgramRun program;
    mainwindow::main& w = mainwindow::instance();
    midiio& ports = midiio::instance();
    const auto held = [&](bool input) {
        return midikit::alsa::refClient(input ? ports.maccurrentsource()->Handle()
                                              : ports.currentDestination()->Handle());
    };
    // Both keys opened on the second box's rows.
    for (const bool input : {true, false}) {
        QComboBox* list = input ? ports.midiin : ports.MidiOut;
        kelkey* key = input ? ports.minopen : ports.moutopen;
        for (int row = 0; row < list->count() && !key->lit; ++row) {
            list->setCurrentIndex(row);
            key->MouseDown(1, 1);
            if (key->lit && held(input) != second.client()) key->MouseDown(1, 1);
        }
        ASSERT_TRUE(key->lit);
    }

    ports.krefresk->click();
    EXPECT_EQ(ports.midiin->currentText().toStdString(), "quorel-box:port");
    EXPECT_EQ(ports.MidiOut->currentText().toStdString(), "quorel-box:port");
    // Each key pressed off and on opens the same box again.
    for (kelkey* key : {ports.minopen, ports.moutopen}) {
        key->MouseDown(1, 1);
        key->MouseDown(1, 1);
        ASSERT_TRUE(key->lit);
    }
    EXPECT_EQ(held(true), second.client());
    EXPECT_EQ(held(false), second.client());
    midisr::cmd7e(0x11);
    EXPECT_EQ(second.receive(1, 5000), std::vector<Bytes>{kRevisionRequest});
    ASSERT_GT(second.send(0, {0xB0, 0x07, 0x40}), 0);
    EXPECT_TRUE(until([&] { return ports.inLog().rowText(0) == "control change: B0 07 40 "; }));
    EXPECT_TRUE(first.receive(1, 300).empty());
    EXPECT_TRUE(program.desktop.messages.empty()) << program.desktop.messages.front();
    w.close();
}
