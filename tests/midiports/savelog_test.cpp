// "Save to midiio.txt" on a disk without room for the whole log.

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <gtest/gtest.h>
#include <string>

#include "midiports/midiio.h"
#include "portswindow_fixture.h"
#include "support/fulldisk.h"
#include "support/waitfor.h"

using namespace portstest;

TEST_F(PortsWindow, ASaveThatDoesNotFitLeavesTheOldLogAndSaysWhy) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer lets no thread start in the forked child the full disk needs";
#endif
    midiio& w = window();
    const QString path = QString::fromStdString(folder.file("midiio.txt"));
    const QByteArray old = "***************** Midi In ***********************\nan old log\n";
    struct Case {
        const char* what;
        int rows; // of about 100 bytes each
        std::size_t room;
    };
    const Case cases[] = {
        {"a short log, no room", 20, 0},
        {"a long log, no room", 300, 0},
        {"a long log, room for part of it", 300, 8192},
        {"a log of many writes, room for some of them", 12000, 300000},
    };
    // Every way of filling the disk is tried with every case, and the save runs with each
    // combination.
    for (const testsupport::FullDisk how : testsupport::fullDisks) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(testsupport::describe(how)) + ", " + c.what);
            // Clearing first leaves the log holding only this case's rows, so the count check at
            // the end holds.
            w.kclear->click();
            for (int i = 0; i < c.rows; ++i)
                w.insertInputRow("parsesysx: F0 7E 7F 21 " + std::string(80, 'A') +
                                 std::to_string(i));
            {
                // Each case starts from the same old content, so the comparison after the failed
                // save shows it was untouched.
                QFile f(path);
                ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
                f.write(old);
            }
            desktop.messages.clear();
            // The body runs with the disk full after `c.room` more; its returned text becomes
            // `run.report`.
            const auto run = testsupport::onFullDisk(how, folder.path(), c.room, [&] {
                // Nothing may paint in the forked child: the painter's helper threads are
                // not there.
                w.hide();
                saveLogs();
                // The failure is told once: nothing more comes of it, nor when the window
                // closes.
                testsupport::settle();
                w.closeWindow();
                std::string said;
                for (const auto& m : desktop.messages)
                    said += m + "\n";
                return said;
            });
            // A way of filling the disk this machine cannot provide drops its remaining cases and
            // moves on to the next way.
            if (!run.unavailable.empty()) break;
            ASSERT_EQ(run.failure, "");
            // Messages are joined one per line, so this single line means exactly one message,
            // with none added by the close.
            EXPECT_EQ(run.report, "Couldn't save " + path.toStdString() + ": " +
                                      testsupport::noRoomReason(how) + "\n");
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            EXPECT_EQ(f.readAll(), old);
            // The Hidden flag also lists dot-files, so a leftover temporary file from the failed
            // write would show here.
            EXPECT_EQ(
                QDir(QString::fromStdString(folder.path())).entryList(QDir::Files | QDir::Hidden),
                QStringList{"midiio.txt"});
            EXPECT_EQ(w.inLog().count(), c.rows) << "the log stays as it was";
        }
    }
}
