#pragma once
// The real program as a process of its own: copied into a temporary folder, which is then its
// program folder (its settings file lies beside it), and started there over the JACK server
// named.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/types.h>

#ifndef QUOREL_PROGRAM
#error "QUOREL_PROGRAM names the program"
#endif

namespace e2e {

// The program copied into a folder of its own and started there.
class Program {
  public:
    explicit Program(const QByteArray& jackServer) : folder_(dir_.path()) {
        copied_ = QFile::copy(QStringLiteral(QUOREL_PROGRAM), exe());
        setUp(jackServer);
    }
    // Another start of the copy that `first` started, in its folder.
    Program(const QByteArray& jackServer, const Program& first) : folder_(first.folder_) {
        copied_ = QFile::exists(exe());
        setUp(jackServer);
    }
    ~Program() {
        // A quit first: a client killed outright hangs the synchronous server.
        if (proc_.state() != QProcess::NotRunning) {
            proc_.terminate();
            if (!proc_.waitForFinished(5000)) {
                proc_.kill();
                proc_.waitForFinished(3000);
            }
        }
    }
    std::string file(const char* name) const {
        return QDir(folder_).filePath(QString::fromUtf8(name)).toStdString();
    }
    std::string folder() const { return folder_.toStdString(); }
    qint64 pid() const { return proc_.processId(); }

    bool start() {
        if (!copied_) return false;
        proc_.start(exe(), {});
        return proc_.waitForStarted(5000);
    }
    // Whether the program handles all three signals itself by now.
    bool takesTheSignals() const {
        std::ifstream status("/proc/" + std::to_string(proc_.processId()) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("SigCgt:")) {
                const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
                const auto bit = [](int sig) { return 1ULL << (sig - 1); };
                return (mask & bit(SIGTERM)) && (mask & bit(SIGINT)) && (mask & bit(SIGHUP));
            }
        return false;
    }
    // Whether the framework is being made: its platform plug-in is loaded by then.
    bool makesTheFramework() const {
        std::ifstream maps("/proc/" + std::to_string(proc_.processId()) + "/maps");
        for (std::string line; std::getline(maps, line);)
            if (line.find("libqoffscreen") != std::string::npos) return true;
        return false;
    }
    // CPU time used so far, in clock ticks.
    long long cpuTicks() const {
        std::ifstream stat("/proc/" + std::to_string(proc_.processId()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos) return -1;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        long long utime = 0, stime = 0;
        // After the name: state is field 3; utime and stime are fields 14 and 15.
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stoll(field);
            if (i == 15) stime = std::stoll(field);
        }
        return utime + stime;
    }
    // Whether the program has used no CPU time for a while: start-up is over, or waits on a
    // message box.
    bool waitsIdle() const {
        const long long before = cpuTicks();
        QThread::msleep(300);
        return before >= 0 && cpuTicks() == before;
    }
    void signal(int sig) const { ::kill(static_cast<pid_t>(proc_.processId()), sig); }
    bool ended(int timeoutMs) { return proc_.waitForFinished(timeoutMs); }
    bool running() const { return proc_.state() != QProcess::NotRunning; }
    bool exitedNormally() const { return proc_.exitStatus() == QProcess::NormalExit; }
    int exitCode() const { return proc_.exitCode(); }

  private:
    QString exe() const { return QDir(folder_).filePath(QStringLiteral("quorelcfg")); }
    void setUp(const QByteArray& jackServer) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("JACK_DEFAULT_SERVER"), QString::fromUtf8(jackServer));
        proc_.setProcessEnvironment(env);
        proc_.setProcessChannelMode(QProcess::ForwardedChannels);
        proc_.setWorkingDirectory(folder_);
    }

    QTemporaryDir dir_;
    QString folder_;
    bool copied_ = false;
    QProcess proc_;
};

} // namespace e2e
