#pragma once
// A JACK server of a test's own, for tests that stop, pause or hang it (the shared fixture
// server must stay healthy for the others): the same command line as the fixture's, a name
// no other test uses, JACK_DEFAULT_SERVER pointing at it while the object lives. The server
// is stopped for sure when the object goes: resumed, SIGTERM, SIGKILL if it does not end.
// And a watchdog: a step that hangs ends the test program with a message instead of
// holding it until CTest's timeout.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QProcess>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace jacktest {

class PrivateJackd {
  public:
    PrivateJackd()
        : name_("quorel-own-" + std::to_string(getpid())), saved_(qgetenv("JACK_DEFAULT_SERVER")) {
        qputenv("JACK_DEFAULT_SERVER", QByteArray::fromStdString(name_));
    }
    ~PrivateJackd() {
        stop();
        qputenv("JACK_DEFAULT_SERVER", saved_);
    }
    PrivateJackd(const PrivateJackd&) = delete;
    PrivateJackd& operator=(const PrivateJackd&) = delete;

    const std::string& name() const { return name_; }
    pid_t pid() const { return pid_; }

    // Starts the server and waits until it runs; false if it does not come up in 10 s.
    bool start() {
        const char* argv[] = {
            "jackd", "--no-realtime", "-S", "-t",    "10000", "-n",  name_.c_str(),
            "-d",    "dummy",         "-r", "48000", "-p",    "256", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc =
            posix_spawnp(&pid_, "jackd", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            return false;
        }
        for (int i = 0; i < 100; ++i) {
            QProcess wait;
            wait.start("jack_wait", {"-c", "-s", QString::fromStdString(name_)});
            if (wait.waitForFinished(5000) && wait.readAllStandardOutput().trimmed() == "running")
                return true;
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    void pause() { ::kill(pid_, SIGSTOP); }
    void resume() { ::kill(pid_, SIGCONT); }
    // Ends the server: SIGTERM, then SIGKILL after 2 s.
    void stop() {
        if (pid_ <= 0) return;
        resume();
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 20; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    std::string name_;
    QByteArray saved_;
    pid_t pid_ = -1;
};

// Ends the test program if it is still armed after `limit`; `cleanup` runs first (it may
// only kill processes: it runs on the watchdog's thread while the main thread hangs).
class Watchdog {
  public:
    Watchdog(std::chrono::seconds limit, std::string what, std::function<void()> cleanup = {})
        : thread_([this, limit, what = std::move(what), cleanup = std::move(cleanup)] {
              std::unique_lock lock(m_);
              if (cv_.wait_for(lock, limit, [this] { return disarmed_; })) return;
              std::fprintf(stderr, "watchdog: %s still blocked after %llds\n", what.c_str(),
                           static_cast<long long>(limit.count()));
              if (cleanup) cleanup();
              std::_Exit(3);
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(m_);
            disarmed_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool disarmed_ = false;
    std::thread thread_;
};

} // namespace jacktest
