// The program as it runs on a desktop, ended by the signals a desktop sends: logout (SIGHUP),
// kill (SIGTERM), Ctrl+C in a terminal (SIGINT). The real program runs from a folder of its
// own, since its settings file lies beside it, over a JACK server.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>

#include "programprocess.h"
#include "support/waitfor.h"

using e2e::Program;

namespace {

int lineCount(const std::string& path) {
    std::ifstream f(path);
    int n = 0;
    for (std::string line; std::getline(f, line);)
        ++n;
    return n;
}

struct QuitCase {
    int sig;
    const char* name;
};

void PrintTo(const QuitCase& c, std::ostream* os) {
    *os << "SIG" << c.name;
}

// When the signal comes.
enum class Moment {
    First,   // as soon as the program takes signals, or else as it makes the framework
    Running, // start-up is over and the windows wait on the user
};

void PrintTo(Moment m, std::ostream* os) {
    *os << (m == Moment::First ? "at once" : "while running");
}

class SignalQuit : public ::testing::TestWithParam<std::tuple<QuitCase, Moment>> {};

} // namespace

TEST_P(SignalQuit, EndsAsFileQuitDoes) {
    const auto [quit, moment] = GetParam();
    Program program(qgetenv("JACK_DEFAULT_SERVER"));
    ASSERT_TRUE(program.start());
    if (moment == Moment::First) {
        // Polled as fast as it goes: a program that takes the signals only once the framework
        // is made (a tenth of a second and more) meets this one while it is still unguarded.
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return program.takesTheSignals() || program.makesTheFramework(); }, 10000));
    } else {
        ASSERT_TRUE(testsupport::waitFor([&] { return program.takesTheSignals(); }, 10000));
        ASSERT_TRUE(testsupport::waitFor([&] { return program.waitsIdle(); }, 20000));
    }
    ASSERT_FALSE(QFile::exists(QString::fromStdString(program.file("winmidi.ini"))));

    program.signal(quit.sig);
    ASSERT_TRUE(program.ended(20000)) << "the program did not end";
    EXPECT_TRUE(program.exitedNormally()) << "killed by the signal";
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_EQ(lineCount(program.file("winmidi.ini")), 256) << "the settings file was not written";
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalQuit,
                         ::testing::Combine(::testing::Values(QuitCase{SIGTERM, "TERM"},
                                                              QuitCase{SIGINT, "INT"},
                                                              QuitCase{SIGHUP, "HUP"}),
                                            ::testing::Values(Moment::First, Moment::Running)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Moment::First ? "AtOnce"
                                                                              : "WhileRunning");
                         });

// SIGTERM at moments from the very start on, many times. The program takes the signals over
// with its first code, right after the system has loaded it and its libraries; a signal that
// comes before can only end it as it ends any program, before it touched any file. Every run
// ends one of the two ways, never half: either killed with no settings file, or with status 0
// and the settings written whole; and once /proc shows the signals caught, always the latter.
TEST(SignalQuitFromTheStart, EndsTheProgramWholeOrBeforeItsCodeRan) {
    constexpr int kTries = 40;
    int early = 0;
    for (int i = 0; i < kTries; ++i) {
        const int delayUs = (i % 20) * 13000; // 0 to 247 ms after the program was started
        SCOPED_TRACE(std::to_string(delayUs / 1000) + " ms");
        // No MIDI service: start-up waits on "Couldn't create a MIDI Client...", which the
        // signal closes, as it would on a desktop without one.
        Program program(QByteArray("quorel-no-such-server"));
        ASSERT_TRUE(program.start());
        QThread::usleep(delayUs);
        const bool caught = program.takesTheSignals();
        program.signal(SIGTERM);
        ASSERT_TRUE(program.ended(30000)) << "the program did not end";
        const bool killed = !program.exitedNormally();
        if (killed) ++early;
        const bool written = QFile::exists(QString::fromStdString(program.file("winmidi.ini")));
        if (killed) {
            EXPECT_EQ(program.exitCode(), SIGTERM) << "killed, but not by the signal";
            EXPECT_FALSE(caught) << "killed by a signal it had taken over";
            EXPECT_FALSE(written) << "a program killed at its start wrote settings";
        } else {
            EXPECT_EQ(program.exitCode(), 0);
            EXPECT_EQ(lineCount(program.file("winmidi.ini")), 256);
        }
    }
    std::fprintf(stderr, "%d of %d signals came before the program's first code ran\n", early,
                 kTries);
}

// A message box of start-up waits on the user when the signal comes: it closes, any box that
// start-up would show after it does not wait, and the program quits as File > Quit does.
TEST(SignalQuitAtStartUp, ClosesTheMessageBoxesAndQuits) {
    struct Case {
        const char* what;
        bool midiService;    // else "Couldn't create a MIDI Client..."
        bool unreadableFile; // "winmidi.ini" is a folder: the settings cannot be read
        QuitCase quit;
    };
    const Case cases[] = {
        {"no MIDI service", false, false, {SIGTERM, "TERM"}},
        {"unreadable settings", true, true, {SIGHUP, "HUP"}},
        {"both", false, true, {SIGINT, "INT"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.midiService && QFile::exists(QStringLiteral("/dev/snd/seq"))) {
            std::fprintf(stderr, "%s: not run, this machine's ALSA sequencer is a MIDI service\n",
                         c.what);
            continue;
        }
        Program program(c.midiService ? qgetenv("JACK_DEFAULT_SERVER")
                                      : QByteArray("quorel-no-such-server"));
        const QString ini = QString::fromStdString(program.file("winmidi.ini"));
        if (c.unreadableFile) {
            ASSERT_TRUE(QDir().mkdir(ini));
        }
        ASSERT_TRUE(program.start());
        ASSERT_TRUE(testsupport::waitFor([&] { return program.takesTheSignals(); }, 10000));
        // Idle: the first box waits (nothing else stops this start-up half way).
        ASSERT_TRUE(testsupport::waitFor([&] { return program.waitsIdle(); }, 20000));

        program.signal(c.quit.sig);
        ASSERT_TRUE(program.ended(20000)) << "the program did not end";
        EXPECT_TRUE(program.exitedNormally()) << "killed by the signal";
        EXPECT_EQ(program.exitCode(), 0);
        if (c.unreadableFile)
            EXPECT_TRUE(QFileInfo(ini).isDir()) << "a file that could not be read was replaced";
        else
            EXPECT_EQ(lineCount(program.file("winmidi.ini")), 256);
    }
}

// Stuck while quitting: the settings file cannot be written (its name is a link into a folder
// that does not exist), so the quit waits on the message box that says so. A second signal
// ends the program there and then. A client that ends that way would hang the synchronous
// server the other tests share, so this run has an asynchronous server of its own.
TEST(SignalQuitStuck, ASecondSignalEndsTheProgramAtOnce) {
    // Named after the shared server, not the process: JACK keeps at most eight servers in its
    // table, and a killed run's entry is taken back only by a server of the same name.
    const QString server = qEnvironmentVariable("JACK_DEFAULT_SERVER", QStringLiteral("quorel")) +
                           QStringLiteral("-stuck");
    QProcess jackd;
    jackd.setStandardOutputFile(QProcess::nullDevice());
    jackd.setStandardErrorFile(QProcess::nullDevice());
    jackd.start(QStringLiteral("jackd"),
                {QStringLiteral("--no-realtime"), QStringLiteral("-n"), server,
                 QStringLiteral("-d"), QStringLiteral("dummy"), QStringLiteral("-r"),
                 QStringLiteral("48000"), QStringLiteral("-p"), QStringLiteral("256")});
    ASSERT_TRUE(jackd.waitForStarted(5000));
    struct StopServer {
        QProcess& jackd;
        ~StopServer() {
            jackd.terminate();
            if (!jackd.waitForFinished(3000)) {
                jackd.kill();
                jackd.waitForFinished(1000);
            }
        }
    } stop{jackd};
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            QProcess wait;
            wait.start(QStringLiteral("jack_wait"),
                       {QStringLiteral("-c"), QStringLiteral("-s"), server});
            return wait.waitForFinished(3000) &&
                   wait.readAllStandardOutput().trimmed() == "running";
        },
        10000));

    Program program(server.toUtf8());
    ASSERT_EQ(
        ::symlink("/nonexistent-quorel-folder/winmidi.ini", program.file("winmidi.ini").c_str()),
        0);
    ASSERT_TRUE(program.start());
    ASSERT_TRUE(testsupport::waitFor([&] { return program.takesTheSignals(); }, 10000));

    program.signal(SIGTERM);
    // The quit comes to rest on its message box, however long a busy machine takes to get
    // there; a program that ends instead fails here.
    ASSERT_TRUE(
        testsupport::waitFor([&] { return !program.running() || program.waitsIdle(); }, 20000));
    EXPECT_TRUE(program.running()) << "the quit did not wait on its message box";
    program.signal(SIGINT);
    ASSERT_TRUE(program.ended(20000)) << "the second signal did not end the program";
    EXPECT_TRUE(program.exitedNormally());
    EXPECT_EQ(program.exitCode(), 128 + SIGINT);
}
