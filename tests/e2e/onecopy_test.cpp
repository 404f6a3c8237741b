// One copy of the program per settings file, with two real processes: a copy runs as a process
// of its own, and a second start is made in this test process (its message box recorded, its
// quit recorded) or as a process of its own too. Copies in other folders run side by side.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mainwindow/app.h"
#include "mainwindow/mainwin.h"
#include "midiports/midiio.h"
#include "platform/desktop.h"
#include "platform/midikit/kit.h"
#include "programprocess.h"
#include "support/fakes.h"
#include "support/seams.h"
#include "support/waitfor.h"

namespace {

using e2e::Program;

// Whether the process holds a lock taken with flock(), as the kernel lists them.
bool holdsAFolderLock(qint64 pid) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string id, kind, mode, access;
        long long holder = 0;
        if (fields >> id >> kind >> mode >> access >> holder && kind == "FLOCK" && holder == pid)
            return true;
    }
    return false;
}

QByteArray bytesOf(const std::string& path) {
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(none)");
}

// The program started in this process on folder, as src/app/main.cpp starts it, with only what
// would wait on a person recorded.
struct StartHere {
    testsupport::FakeDesktop desktop;
    testsupport::SeamGuard seams{quorel::windowHooks()};
    bool started = false;

    explicit StartHere(const std::string& folder) {
        platform::setProgramFolder(folder);
        quorel::startupModules();
        started = quorel::startProgram(*qApp, nullptr) != nullptr;
    }
    ~StartHere() {
        mainwindow::closeWindow();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // As the program's end does: the MIDI kit goes while the framework is up.
        midikit::reset();
        platform::setProgramFolder({});
    }
    StartHere(const StartHere&) = delete;
    StartHere& operator=(const StartHere&) = delete;
};

// A copy that runs, in a folder of its own with settings of its own. Without a MIDI service it
// waits on "Couldn't create a MIDI Client..."; it holds the folder from before that.
class RunningCopy {
  public:
    RunningCopy() : program_(QByteArray("quorel-no-such-server")) {
        std::ofstream(program_.file("winmidi.ini")) << "Keyboard_left\n120\n";
    }
    bool start() {
        return program_.start() &&
               testsupport::waitFor([&] { return holdsAFolderLock(program_.pid()); }, 20000);
    }
    Program& program() { return program_; }
    std::string folder() const { return program_.folder(); }
    std::string settings() const { return program_.file("winmidi.ini"); }

  private:
    Program program_;
};

} // namespace

TEST(OneCopyPerSettingsFile, ASecondStartOnTheSameSettingsSaysSoAndTouchesNothing) {
    enum class Where { SameFolder, OtherFolder, LinkedToItsSettings, AfterItWasKilled };
    struct Case {
        const char* what;
        Where where;
        bool refused;
    };
    const Case cases[] = {
        {"in the same folder", Where::SameFolder, true},
        {"in another folder", Where::OtherFolder, false},
        {"in another folder whose settings file is a link to its", Where::LinkedToItsSettings,
         true},
        {"in the same folder, after it was killed", Where::AfterItWasKilled, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunningCopy first;
        ASSERT_TRUE(first.start());
        const QByteArray before = bytesOf(first.settings());
        QTemporaryDir other;
        std::string folder = first.folder();
        if (c.where == Where::OtherFolder || c.where == Where::LinkedToItsSettings)
            folder = other.path().toStdString();
        if (c.where == Where::LinkedToItsSettings)
            std::filesystem::create_symlink(first.settings(), folder + "/winmidi.ini");
        if (c.where == Where::AfterItWasKilled) {
            first.program().signal(SIGKILL);
            ASSERT_TRUE(first.program().ended(10000));
        }

        StartHere second(folder);
        if (c.refused) {
            EXPECT_FALSE(second.started);
            ASSERT_EQ(second.desktop.messages.size(), 1u);
            const std::string& said = second.desktop.messages[0];
            EXPECT_NE(said.find("already running"), std::string::npos) << said;
            EXPECT_NE(said.find(first.folder()), std::string::npos) << said;
            EXPECT_EQ(second.seams.quits, std::vector<int>{1});
            EXPECT_FALSE(mainwindow::isOpen());
            EXPECT_FALSE(midiio::isOpen()) << "the MIDI service was opened";
            EXPECT_EQ(bytesOf(first.settings()), before);
            if (c.where == Where::LinkedToItsSettings) {
                EXPECT_EQ(QDir(other.path())
                              .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden |
                                         QDir::System),
                          QStringList{"winmidi.ini"});
            }
            EXPECT_TRUE(holdsAFolderLock(first.program().pid()));
        } else {
            EXPECT_TRUE(second.started);
            for (const std::string& m : second.desktop.messages)
                EXPECT_EQ(m.find("already running"), std::string::npos) << m;
            EXPECT_TRUE(mainwindow::isOpen());
            EXPECT_EQ(bytesOf(first.settings()), before);
        }
    }
}

// The second start as a process of its own, with its message box waiting, ended by a quit
// signal: the box closes as OK would, and the program ends as a signal ends it (status 0),
// without writing the settings the first copy uses.
TEST(OneCopyPerSettingsFile, AQuitSignalWhileTheSecondCopySaysSoEndsIt) {
    RunningCopy first;
    ASSERT_TRUE(first.start());
    const QByteArray before = bytesOf(first.settings());

    Program second(QByteArray("quorel-no-such-server"), first.program());
    ASSERT_TRUE(second.start());
    // Its message box waits: it takes the signals, idles, and holds no lock.
    ASSERT_TRUE(testsupport::waitFor([&] { return second.takesTheSignals(); }, 20000));
    ASSERT_TRUE(testsupport::waitFor([&] { return second.waitsIdle(); }, 20000));
    EXPECT_FALSE(holdsAFolderLock(second.pid()));

    second.signal(SIGTERM);
    ASSERT_TRUE(second.ended(20000));
    EXPECT_TRUE(second.exitedNormally());
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(bytesOf(first.settings()), before);
    EXPECT_TRUE(holdsAFolderLock(first.program().pid()));
}

// A settings folder that cannot be locked (here: it cannot be opened) lets the copy run, and it
// says that another copy on the same settings would not be noticed.
TEST(OneCopyPerSettingsFile, AFolderThatCannotBeLockedIsSaidToTellNoCopiesApart) {
    QTemporaryDir dir;
    const std::string folder = dir.path().toStdString() + "/gone";
    StartHere copy(folder);
    EXPECT_TRUE(copy.started);
    ASSERT_FALSE(copy.desktop.messages.empty());
    EXPECT_EQ(copy.desktop.messages[0],
              "The folder \"" + folder +
                  "\" of the settings cannot be locked (No such file or directory), so a second "
                  "copy of the program started on the same settings would not be noticed. Run "
                  "only one copy on these settings: two copies on one box would both take its "
                  "answers.");
    EXPECT_TRUE(mainwindow::isOpen());
}
