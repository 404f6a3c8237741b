// The program end to end over the kernel's sequencer (run inside the test machine), judged from
// the box's side: the simulated box sits behind a snd-virmidi raw MIDI device, as a real box
// sits behind its USB MIDI port, and the program reaches it through the device's kernel client.
// The program's own start-up runs in-process (as in the JACK end-to-end test); the box reads and
// writes the raw device on the same event loop.
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRandomGenerator>
#include <gtest/gtest.h>

#include "boxsim/box.h"
#include "boxsim/rawmidibox.h"
#include "controls/led8h.h"
#include "controls/mselect.h"
#include "controls/tckey.h"
#include "e2e/programrun.h"
#include "mainwindow/app.h"
#include "mainwindow/mainwin.h"
#include "midiports/midiio.h"
#include "midiports/trafficlog.h"
#include "platform/midikit/kit.h"
#include "protocol/midisr.h"
#include "support/fakes.h"
#include "support/firmwareimage.h"
#include "support/sequencer.h"
#include "support/waitfor.h"

namespace {

using testsupport::Bytes;

template <typename Pred> bool until(Pred pred, int timeoutMs = 20000) {
    return testsupport::waitFor(pred, timeoutMs);
}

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
    boxsim::Box box;
    boxsim::RawMidiBox raw(box);
    std::string error;
    ASSERT_TRUE(raw.open("/dev/snd/midiC0D0", error)) << error;
    const std::string row = "Virtual Raw MIDI 0-0:VirMIDI 0-0";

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
    Bytes arrived;
    for (const auto& block : box.firmware)
        arrived.insert(arrived.end(), block.begin(), block.end());
    EXPECT_EQ(arrived.size(), image.size());
    EXPECT_TRUE(arrived == image) << "the image arrived changed";
    EXPECT_TRUE(desktop.messages.empty()) << desktop.messages.front();

    w.close();
    EXPECT_FALSE(midiio::isOpen());
    EXPECT_EQ(quits, std::vector<int>{0});
}
