#pragma once
// A JACK server of a test's own, for tests that stop, pause or hang it (the shared fixture
// server must stay healthy for the others): the fixture's command line, a name of its own
// (the tests that use one take the fixture's lock, so one runs at a time), and
// JACK_DEFAULT_SERVER pointing at it while the object lives. The server is stopped for sure
// when the object goes: resumed, SIGTERM, SIGKILL if it does not end. And a watchdog: a step
// that hangs ends the test program with a message instead of holding it until CTest's timeout.
#include <gtest/gtest.h>

#include <QByteArray>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/midikit/device/jack/jackdevices.h"
#include "platform/midikit/kit.h"

extern char** environ;

namespace jacktest {

// The server limit of the tests' own JACK back-ends: a fraction of the program's, so a test of a
// server that hangs waits that much less, and still far above a cycle on a busy machine.
inline constexpr std::chrono::milliseconds kServerLimit{1500};

// A fresh JACK back-end with the tests' limit, for the device objects made from now on.
inline void installJack() {
    midikit::reset();
    midikit::state().devices =
        std::make_shared<midikit::jack::JackDevices>("quorelcfg", kServerLimit);
}

// A child process, started without QProcess: after QProcess's raw clone ThreadSanitizer's view
// of this process's threads goes wrong, and it reports races that are not there.
class Child {
  public:
    Child() = default;
    ~Child() {
        if (pid_ > 0) {
            signal(SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Starts argv[0] (found on PATH); its output comes through output() when `capture`, else
    // goes nowhere.
    bool start(const std::vector<std::string>& args, bool capture) {
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // Into a file in memory, not a pipe: a child that prints more than a pipe holds while
        // nobody reads (jackd, an xrun a line) would block in its write, its server with it.
        int fds[2] = {-1, -1};
        if (capture && (fds[1] = fds[0] = ::memfd_create("child-output", MFD_CLOEXEC)) < 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (capture)
            posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        else
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (capture)
            posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        else
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (capture) out_ = fds[0];
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }
    // What the child wrote so far.
    const std::string& output() {
        char buf[4096];
        ssize_t n;
        // The child's writes move the offset it shares with this descriptor: read by position.
        while (out_ >= 0 &&
               (n = ::pread(out_, buf, sizeof buf, static_cast<off_t>(output_.size()))) > 0)
            output_.append(buf, std::size_t(n));
        return output_;
    }
    pid_t pid() const { return pid_; }
    void signal(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
    }
    // Whether it ended within `ms`; its wait status in `status`.
    bool ended(int ms, int* status = nullptr) {
        for (int waited = 0; pid_ > 0; waited += 10) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                if (status) *status = st;
                return true;
            }
            if (waited >= ms) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

class PrivateJackd {
  public:
    // Named after the fixture's server: one name per build folder, so the entry a killed run
    // leaves in JACK's table of servers (it holds only a few) is taken back by the next run.
    PrivateJackd()
        : name_((qEnvironmentVariableIsEmpty("JACK_DEFAULT_SERVER")
                     ? std::string("quorel")
                     : qgetenv("JACK_DEFAULT_SERVER").toStdString()) +
                "-own"),
          saved_(qgetenv("JACK_DEFAULT_SERVER")) {
        qputenv("JACK_DEFAULT_SERVER", QByteArray::fromStdString(name_));
    }
    ~PrivateJackd() {
        stop();
        qputenv("JACK_DEFAULT_SERVER", saved_);
    }
    PrivateJackd(const PrivateJackd&) = delete;
    PrivateJackd& operator=(const PrivateJackd&) = delete;

    const std::string& name() const { return name_; }
    // The server's process while it runs (jackd leaves its parent's session and group).
    pid_t pid() const { return jackd_ ? jackd_->pid() : -1; }
    // What the server printed so far.
    const std::string& output() {
        static const std::string none;
        return jackd_ ? jackd_->output() : none;
    }

    // Starts the server and waits until a client can join; false if it does not in 10 s.
    // Without `synchronous` it runs in jackd's default mode, which does not wait for a late
    // client. `period`: frames a cycle.
    bool start(bool synchronous = true, int period = 256) {
        jackd_ = std::make_unique<Child>();
        // The server dies with the test process: one left behind by a test killed at its time
        // limit (maybe stopped with SIGSTOP) would answer under this name in the next run.
        std::vector<std::string> args{"setpriv", "--pdeathsig", "KILL", "jackd", "--no-realtime"};
        if (synchronous) args.push_back("-S");
        args.insert(args.end(), {"-t", "10000", "-n", name_, "-d", "dummy", "-r", "48000", "-p",
                                 std::to_string(period)});
        if (!jackd_->start(args, true)) return false;
        for (int i = 0; i < 100; ++i) {
            if (midikit::jack::serverRunning()) return true;
            if (jackd_->ended(0)) {
                std::fprintf(stderr, "jackd: %s\n", jackd_->output().c_str());
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    void pause() { signal(SIGSTOP); }
    // Asks the server to end, without waiting for it.
    void terminate() { signal(SIGTERM); }
    void resume() { signal(SIGCONT); }
    // Ends the server at once, as a crash would: its clients hear of it from their sockets, not
    // from the server. What it leaves in shared memory goes at the next start().
    void kill() { signal(SIGKILL); }
    // Ends the server: SIGTERM, then SIGKILL after 2 s.
    void stop() {
        if (!jackd_) return;
        resume();
        jackd_->signal(SIGTERM);
        if (!jackd_->ended(2000)) {
            jackd_->signal(SIGKILL);
            jackd_->ended(5000);
        }
        jackd_.reset();
    }

  private:
    void signal(int sig) {
        if (jackd_) jackd_->signal(sig);
    }
    std::string name_;
    QByteArray saved_;
    std::unique_ptr<Child> jackd_;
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
