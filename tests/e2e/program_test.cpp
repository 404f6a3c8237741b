// The program end to end on the private JACK server, against the simulated box running as a
// separate process (the boxsim program). The program reads no arguments and no environment
// of its own, so this test is the program: it runs the program's own start-up in-process
// (the same calls as src/app/main.cpp, on the test's QApplication) and then works the windows
// as a user does: it picks the box's ports by name and presses the keys. Only what would block
// on a person is replaced: message boxes and the file chooser (a recording desktop), and the
// application's exit (recorded, since the test owns the event loop). The MIDI path is the
// real one: the JACK device back-end, its process callback and the event pump.
//
// Every wait is on a condition with a timeout while the event loop runs.
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <gtest/gtest.h>
#include <unistd.h>

#include "boxsim/box.h"
#include "controls/keybd.h"
#include "controls/led8h.h"
#include "controls/mselect.h"
#include "controls/tckey.h"
#include "e2e/boxprocess.h"
#include "e2e/programrun.h"
#include "mainwindow/app.h"
#include "mainwindow/mainwin.h"
#include "midiports/midiio.h"
#include "midiports/midithread.h"
#include "midiports/trafficlog.h"
#include "platform/midikit/core/loopback/loopbackcore.h"
#include "platform/midikit/kit.h"
#include "protocol/config.h"
#include "protocol/midisr.h"
#include "support/fakes.h"
#include "support/firmwareimage.h"
#include "support/waitfor.h"

#ifndef QUOREL_BOXSIM_PROGRAM
#error "QUOREL_BOXSIM_PROGRAM names the boxsim program"
#endif

namespace {

using e2e::blockData;
using e2e::BoxProcess;
using testsupport::Bytes;

// A whole program run is slower than a unit's step: a longer default wait.
template <typename Pred> bool until(Pred pred, int timeoutMs = 10000) {
    return testsupport::waitFor(pred, timeoutMs);
}

// A press of the mouse on a control, as the window system delivers it.
void press(QWidget* w) {
    const QPointF at(w->width() / 2.0, w->height() / 2.0);
    QMouseEvent down(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton,
                     Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &down);
    QMouseEvent up(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                   Qt::NoModifier);
    QCoreApplication::sendEvent(w, &up);
}

void choose(QComboBox* combo, const std::string& text) {
    const int row = combo->findText(QString::fromStdString(text));
    ASSERT_GE(row, 0) << text << " is not listed";
    combo->setCurrentIndex(row);
}

void screenshot(QWidget& a, QWidget& b, const std::string& path) {
    const QPixmap pa = a.grab(), pb = b.grab();
    QImage both(pa.width() + pb.width() + 8, std::max(pa.height(), pb.height()),
                QImage::Format_RGB32);
    both.fill(Qt::darkGray);
    QPainter p(&both);
    p.drawPixmap(0, 0, pa);
    p.drawPixmap(pa.width() + 8, 0, pb);
    p.end();
    ASSERT_TRUE(both.save(QString::fromStdString(path))) << path;
}

} // namespace

TEST(Program, WorksTheBoxOverJack) {
    // Where a sequencer exists the program would choose it; this test is about the other road.
    std::optional<midikit::loopback::CoreLoopbackGuard> noSequencer;
    if (midikit::coreKitAvailable()) {
        noSequencer.emplace();
        (*noSequencer)->clientError = -1;
    }
    ASSERT_TRUE(midikit::deviceKitAvailable())
        << "no JACK server " << qgetenv("JACK_DEFAULT_SERVER").constData();

    const std::string boxName = "e2ebox" + std::to_string(getpid());
    BoxProcess box(boxName);
    ASSERT_TRUE(until([&] { return box.ready || !box.running(); }));
    ASSERT_TRUE(box.ready) << "boxsim did not start";

    e2e::ProgramRun program;
    auto& desktop = program.desktop;
    auto& folder = program.folder;
    auto& quits = program.quits;

    ASSERT_TRUE(mainwindow::isOpen());
    ASSERT_TRUE(midiio::isOpen());
    mainwindow::main& w = mainwindow::instance();
    midiio& ports = midiio::instance();
    ASSERT_EQ(ports.backend(), midiio::Backend::Device);
    EXPECT_TRUE(ports.midithread1->running());
    EXPECT_TRUE(desktop.messages.empty());

    // Open both ports by name; the second open asks the box for its configuration.
    choose(ports.midiin, boxName + ":out");
    choose(ports.MidiOut, boxName + ":in");
    press(ports.minopen);
    press(ports.moutopen);
    ASSERT_TRUE(until([&] { return ports.minopen->lit && ports.moutopen->lit; }));

    // The box's blocks hold (block * 33 + offset) % 5: the read fills the selectors. A server
    // that loses messages (QUOREL_E2E_SERVER_LOSES) may lose a request or a reply of it, which
    // leaves the selectors as they were: the user reads again (Refresh > Update Config).
    const auto filled = [&] {
        return w.midiid->Cb1->currentIndex() == 2 && w.tcgstd->Cb1->currentIndex() == 2;
    };
    bool read = until(filled);
    for (int again = 0; !read && again < 2 && qEnvironmentVariableIsSet("QUOREL_E2E_SERVER_LOSES");
         ++again) {
        std::printf("LOST IN TRANSIT: the configuration read did not fill the selectors; the "
                    "user reads again\n");
        w._RefreshUPDConfig_Action();
        read = until(filled);
    }
    ASSERT_TRUE(read) << "the configuration read did not fill the selectors";
    EXPECT_EQ(w.onpoz->Cb1->currentIndex(), 3);
    EXPECT_EQ(w.ireclen->Cb1->currentIndex(), 3);
    EXPECT_EQ(w.mreccmd->Cb1->currentIndex(), 1);
    ASSERT_TRUE(until([&] {
        return w.corerev->text() != QLatin1String("corerev") && !w.corerev->text().isEmpty();
    }));
    // The box prints what it received after it has answered: its record can come after the
    // reply has reached the window.
    EXPECT_TRUE(until([&] { return box.got("F0 7E 7F 15 01 00 00 F7"); }));
    EXPECT_TRUE(until([&] { return box.got("F0 7E 7F 1C 01 00 00 F7"); }));

    // A selector change reaches the box: Reference to "LTC" (block 5, offset 0, value 1).
    std::size_t mark = box.received.size();
    w.reference->Cb1->setCurrentIndex(1);
    ASSERT_TRUE(until([&] { return box.got("F0 7E 7F 07 00 F7", mark); }));
    EXPECT_TRUE(box.got("F0 7E 7F 05 02 00 01 00 F7", mark));

    // Play: time code comes back and the position advances.
    const std::string start = w.mpoz->caption;
    press(w.kcmd[0]);
    ASSERT_TRUE(until([&] { return box.got("F0 7F 7F 06 02 F7"); }));
    ASSERT_TRUE(until([&] { return w.mpoz->caption != start; }));
    const std::string first = w.mpoz->caption;
    ASSERT_TRUE(until([&] { return w.mpoz->caption != first; }));
    EXPECT_NE(ports.mtcstr->text(), QLatin1String(" "));

    // Both windows as they look now.
    screenshot(w, ports, testsupport::outputFolder() + "/e2e_both_windows.png");

    // Stop: after the box has it, a request and its reply let any frame in flight land;
    // the position then stands.
    press(w.kcmd[1]);
    ASSERT_TRUE(until([&] { return box.got("F0 7F 7F 06 01 F7"); }));
    auto roundTrip = [&] {
        const QString before = w.corerev->text();
        w.corerev->setText(QString());
        w._RefreshRevision_Action();
        return until([&] { return !w.corerev->text().isEmpty(); }) && w.corerev->text() == before;
    };
    ASSERT_TRUE(roundTrip());
    const std::string stopped = w.mpoz->caption;
    ASSERT_TRUE(roundTrip());
    EXPECT_EQ(w.mpoz->caption, stopped);

    // Locate through the keypad; the box answers with a full frame.
    w.activateWindow();
    until([&] { return w.isActiveWindow(); }, 2000);
    QTimer answer;
    answer.setInterval(1);
    QObject::connect(&answer, &QTimer::timeout, [&answer] {
        // The keypad takes keys once it is the active window.
        if (!keybd::isOpen() || !keybd::instance().isActiveWindow()) return;
        answer.stop();
        keybd::instance().poz->setcaption("01:02:03:04");
        press(keybd::instance().kok);
    });
    answer.start();
    // Only a keypad that never becomes active meets this, not a slow machine.
    QTimer::singleShot(60000, [] {
        if (keybd::isOpen() && keybd::instance().isVisible())
            keybd::instance().hide(); // never hang here
    });
    press(w.locatek);
    EXPECT_TRUE(w.locatek->lit) << "the keypad gave a valid position";
    ASSERT_TRUE(until([&] { return box.got("F0 7F 7F 06 44 06 01 21 02 03 04 00 F7"); }));
    ASSERT_TRUE(until([&] { return w.mpoz->caption == "01:02:03:04"; }));

    // GPIO: the outputs go to the box, the box's inputs come back to the input row.
    mark = box.received.size();
    w.gpout->display(0x81);
    ASSERT_TRUE(until([&] { return box.got("F0 7E 7F 0A", mark); }));
    const auto gp = std::find_if(box.received.begin() + long(mark), box.received.end(),
                                 [](const std::string& l) { return l.starts_with("F0 7E 7F 0A"); });
    EXPECT_EQ(blockData(*gp), Bytes{0x81});
    w._TestRQGPIO_Action();
    ASSERT_TRUE(until([&] { return w.gpin->gb->title().endsWith("5A"); }))
        << w.gpin->gb->title().toStdString();

    // Firmware: 100 KiB (or QUOREL_E2E_IMAGE_KIB) arrive whole at the box, one acknowledged
    // block after the other.
    const std::string imagePath = folder.file("image.bin");
    const int imageKib = qEnvironmentVariableIsSet("QUOREL_E2E_IMAGE_KIB")
                             ? qEnvironmentVariableIntValue("QUOREL_E2E_IMAGE_KIB")
                             : 100;
    ASSERT_GT(imageKib, 0);
    const Bytes image = testsupport::writeFirmwareImage(imagePath, imageKib * 1024, 1234);
    ASSERT_FALSE(image.empty());
    desktop.answers.push_back(imagePath);
    mark = box.received.size();
    const quorel::LinkFacts linkBefore = ports.link();
    w.Download->click();
    ASSERT_TRUE(w.Firmware->isEnabled());
    w.Firmware->click();
    ASSERT_FALSE(w.KReset->isEnabled());
    // Each block goes once the box has acknowledged the one before, so a message lost either way
    // holds the download for good: that fails once no block has come for a while, saying where,
    // rather than after the whole allowance of a slow machine.
    std::size_t scanned = mark;
    int blocksSoFar = 0;
    QElapsedTimer sinceBlock;
    sinceBlock.start();
    const auto blockCame = [&] {
        for (; scanned < box.received.size(); ++scanned)
            if (box.received[scanned].starts_with("F0 7E 7F 04 ")) {
                ++blocksSoFar;
                sinceBlock.restart();
            }
        return sinceBlock.elapsed() < 10000;
    };
    // Whether an acknowledgement the box sent never reached the program, or reached it and was
    // not acted on: the input log has every message that arrived.
    const auto acksLogged = [&] {
        int n = 0;
        for (int row = 0; row < ports.inLog().count(); ++row)
            if (ports.inLog().rowText(row).find("F0 7E 7F 7F 00 F7") != std::string_view::npos) ++n;
        return n;
    };
    ASSERT_TRUE(until([&] { return !midisr::state().downfw || !blockCame(); }, 300000))
        << "download did not end";
    const bool ended = !midisr::state().downfw;
    const bool endBlock = ended && until([&] { return box.got("F0 7E 7F 04 00 F7", mark); });
    if (endBlock) {
        // The end block goes only after every block was acknowledged: the image is whole.
        EXPECT_TRUE(w.KReset->isEnabled());
        Bytes arrived;
        int blocks = 0;
        for (std::size_t i = mark; i < box.received.size(); ++i)
            if (box.received[i].starts_with("F0 7E 7F 04 ")) {
                const Bytes d = blockData(box.received[i]);
                arrived.insert(arrived.end(), d.begin(), d.end());
                ++blocks;
            }
        EXPECT_EQ(arrived.size(), image.size());
        EXPECT_TRUE(arrived == image) << "the image arrived changed";
        EXPECT_EQ(blocks, int((image.size() + 27) / 28) + 1)
            << "28-byte blocks and an empty end block";
        EXPECT_TRUE(desktop.messages.empty()) << desktop.messages.front();
    } else {
        // The box answers every block it gets. A block the box never got, or an answer the
        // input log never got, while the program counted nothing lost, went missing in the
        // MIDI server, between the two processes. On a server that loses messages
        // (QUOREL_E2E_SERVER_LOSES set) such a run shows the program's part: the box got no end
        // block for an image it may not hold whole, and the user was told. Anything else, and
        // any such run on a server that loses nothing, is a fault.
        blockCame();
        const int sentBlocks = int((midisr::state().sentlen + 27) / 28);
        const auto [dataLost, eventsLost] = ports.ports().lost();
        const bool inTransit = dataLost == 0 && eventsLost == 0 &&
                               (blocksSoFar < sentBlocks || acksLogged() < blocksSoFar);
        const bool told =
            w.dlbox->title() == QLatin1String("Download stalled") || !desktop.messages.empty();
        const std::string how =
            "the box got " + std::to_string(blocksSoFar) + " blocks of the " +
            std::to_string(sentBlocks) + " sent (" + std::to_string(midisr::state().fwunacked) +
            " not acknowledged) and no end block; the download " + (ended ? "ended" : "holds") +
            "; its group reads \"" + w.dlbox->title().toStdString() + "\"; " +
            std::to_string(desktop.messages.size()) + " message boxes; the input log holds " +
            std::to_string(acksLogged()) + " acknowledgements; the program counted " +
            std::to_string(dataLost) + " data blocks and " + std::to_string(eventsLost) +
            " events lost" +
            (desktop.messages.empty() ? std::string()
                                      : "\nTOLD THE USER: " + desktop.messages.back());
        // The program stops a download in which the server reported an xrun or its own client
        // was late, whether or not anything was lost (it cannot tell jackd's modes apart): on a
        // busy machine that is its part done, too.
        const quorel::LinkFacts f = ports.link();
        const bool hazard = f.xruns > linkBefore.xruns || f.lateCycles > linkBefore.lateCycles;
        const std::string stopped = "The download of " + imagePath + " was stopped: the ";
        if (ended && hazard && desktop.messages.size() == 1 &&
            (desktop.messages[0].starts_with(stopped + "MIDI server reported ") ||
             desktop.messages[0].starts_with(stopped + "program's MIDI client was late"))) {
            std::printf("STOPPED FOR AN XRUN: %s\n", how.c_str());
        } else {
            if (!qEnvironmentVariableIsSet("QUOREL_E2E_SERVER_LOSES") || !inTransit || !told)
                FAIL() << how
                       << (inTransit ? "\nLOST IN TRANSIT: a message went missing in the MIDI "
                                       "server"
                                     : "");
            std::printf("LOST IN TRANSIT: a message went missing in the MIDI server; the program "
                        "held back the end block and told the user: %s\n",
                        how.c_str());
        }
        // Give it up, as the user would.
        if (w.KReset->isEnabled()) w.KReset->click();
        ASSERT_TRUE(until([&] { return !midisr::state().downfw; }));
    }

    // Quit: the ports window goes (its pump with it) and the settings file keeps the names.
    midithread* pump = ports.midithread1;
    w.close();
    EXPECT_FALSE(mainwindow::isOpen());
    EXPECT_FALSE(midiio::isOpen());
    EXPECT_FALSE(pump->running());
    EXPECT_EQ(quits, std::vector<int>{0});
    QFile ini(QString::fromStdString(folder.file("winmidi.ini")));
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(ini.readAll()).split(QLatin1Char('\n'));
    const auto valueOf = [&](const char* key) {
        const qsizetype at = lines.indexOf(QLatin1String(key));
        return at >= 0 && at + 1 < lines.size() ? lines[at + 1].trimmed().toStdString()
                                                : std::string();
    };
    EXPECT_EQ(valueOf("midiin"), boxName + ":out");
    EXPECT_EQ(valueOf("midiout"), boxName + ":in");

    EXPECT_TRUE(box.running()) << "the box lived through the run";
}
