// The keypad's place on a real X screen under a window manager, whose frame (the title bar)
// Qt learns only once the window manager has framed the keypad. The offscreen platform has no
// frames, so the test runs this same program again on a private Xvfb with openbox.
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <gtest/gtest.h>

#include "controls/keybd.h"
#include "protocol/config.h"
#include "support/waitfor.h"

namespace {

constexpr const char* kInner = "QUOREL_KEYPAD_ON_X";

QString describe(const QRect& r) {
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// Inside the X session: a place far off the 1280x800 screen, as a settings file from a larger
// monitor holds it. Once beside another framed window of the program, whose frame stands in
// for the keypad's until the window manager has framed the keypad (its frame differs: the
// caller can be resized, and has a wider border at its foot), once alone.
void placeFromFarOff() {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    for (const bool beside : {true, false}) {
        SCOPED_TRACE(beside ? "beside a framed window" : "alone");
        config::reset();
        config::putconfig("Keyboard_left", 5000LL);
        config::putconfig("Keyboard_top", 3000LL);
        QWidget caller;
        caller.setWindowTitle(QStringLiteral("caller"));
        caller.resize(200, 100);
        caller.show();
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return !caller.windowHandle()->frameMargins().isNull(); }, 10000))
            << "the window manager framed no window";
        if (!beside) caller.hide();

        keybd& pad = keybd::instance();
        QRect frame;
        bool framed = false;
        QTimer::singleShot(0, [&] {
            // Until the keypad has its frame and stands wholly on the screen, or time is up.
            testsupport::waitFor(
                [&] {
                    framed = !pad.windowHandle()->frameMargins().isNull();
                    return framed && area.contains(pad.frameGeometry());
                },
                10000);
            frame = pad.frameGeometry();
            pad.kabort_MouseDown(0, 0);
        });
        pad.ShowModal();
        delete &pad;
        ASSERT_TRUE(framed) << "the keypad got no frame";
        EXPECT_TRUE(area.contains(frame))
            << "frame " << describe(frame).toStdString() << " on " << describe(area).toStdString();
        // No further than needed: into the screen's bottom right corner.
        EXPECT_EQ(frame.bottomRight(), area.bottomRight()) << describe(frame).toStdString();
    }
}

void stop(QProcess& p) {
    if (p.state() == QProcess::NotRunning) return;
    p.terminate();
    if (!p.waitForFinished(3000)) {
        p.kill();
        p.waitForFinished(3000);
    }
}

} // namespace

TEST(KeypadOnAScreen, KeepsItsWholeFrameOnTheScreenFromAFarOffPlace) {
    if (!qEnvironmentVariableIsEmpty(kInner)) {
        placeFromFarOff();
        return;
    }
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    const QString wm = QStandardPaths::findExecutable(QStringLiteral("openbox"));
    if (xvfb.isEmpty() || wm.isEmpty())
        GTEST_SKIP() << "needs Xvfb and openbox (scripts/deps.sh installs them)";

    // Xvfb says its display's number on the descriptor given, once it takes clients.
    QProcess server;
    server.setProcessChannelMode(QProcess::SeparateChannels);
    server.setStandardErrorFile(QProcess::nullDevice());
    server.start(xvfb,
                 {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                  QStringLiteral("0"), QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
                  QStringLiteral("tcp")});
    ASSERT_TRUE(server.waitForStarted(10000));
    QByteArray number;
    while (!number.contains('\n') && server.waitForReadyRead(20000))
        number += server.readAllStandardOutput();
    ASSERT_TRUE(number.contains('\n')) << "Xvfb gave no display";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"),
               QStringLiteral(":") + QString::fromLatin1(number.trimmed()));
    env.remove(QStringLiteral("XAUTHORITY"));

    // openbox runs its start-up command once it manages the screen.
    QTemporaryDir dir;
    const QString ready = dir.filePath(QStringLiteral("ready"));
    QProcess windowManager;
    windowManager.setProcessEnvironment(env);
    windowManager.setStandardOutputFile(QProcess::nullDevice());
    windowManager.setStandardErrorFile(QProcess::nullDevice());
    windowManager.start(wm, {QStringLiteral("--sm-disable"), QStringLiteral("--startup"),
                             QStringLiteral("touch ") + ready});
    ASSERT_TRUE(windowManager.waitForStarted(10000));
    const bool managing = testsupport::waitFor([&] { return QFile::exists(ready); }, 20000);
    if (!managing) {
        stop(windowManager);
        stop(server);
        FAIL() << "openbox did not start";
    }

    // Qt's X platform reaches D-Bus, whose library leaks a buffer of its own; LeakSanitizer
    // (in sanitizer builds) is told so, and only that.
    const QString suppressions = dir.filePath(QStringLiteral("lsan.supp"));
    {
        QFile f(suppressions);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("leak:libdbus-1.so\n");
    }
    QString lsan = env.value(QStringLiteral("LSAN_OPTIONS"));
    if (!lsan.isEmpty()) lsan += QLatin1Char(':');
    env.insert(QStringLiteral("LSAN_OPTIONS"),
               lsan + QStringLiteral("suppressions=") + suppressions);

    QProcess inner;
    env.insert(QString::fromLatin1(kInner), QStringLiteral("1"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    inner.setProcessEnvironment(env);
    inner.setProcessChannelMode(QProcess::ForwardedChannels);
    inner.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=KeypadOnAScreen.*")});
    const bool ended = inner.waitForFinished(120000);
    stop(inner);
    stop(windowManager);
    stop(server);
    ASSERT_TRUE(ended) << "the keypad's run did not end";
    EXPECT_EQ(inner.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(inner.exitCode(), 0) << "the keypad's run failed (its output is above)";
}
