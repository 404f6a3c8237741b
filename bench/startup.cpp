// Start-up time and peak memory of the program: from the moment the process is spawned until
// the main window is shown and the event loop runs, on the offscreen platform, over the
// in-process MIDI loopback with the simulated box (so the ports window finds a MIDI service
// as on a working desktop). Each run is a fresh process; prints every run, the median and the
// ratios to the targets (under 300 ms, under 80 MB).
//
//   bench_startup [runs]        (default 7)

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "boxsim/box.h"
#include "mainwindow/app.h"
#include "mainwindow/mainwin.h"
#include "platform/midikit/core/loopback/loopbackcore.h"
#include "support/fakes.h"

extern char** environ;

namespace {

constexpr double targetMs = 300.0;
constexpr double targetMb = 80.0;

long long nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

double peakMb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024.0; // kilobytes on Linux
}

// The program's start-up, as src/app/main.cpp runs it, then one report once the event loop
// runs with the main window shown.
int child(long long spawnedNs) {
    quorel::startupModules();
    static int qargc = 1;
    static char name[] = "quorelcfg";
    static char* qargv[] = {name, nullptr};
    QApplication app(qargc, qargv);
    QApplication::setQuitOnLastWindowClosed(false);
    testsupport::FakeDesktop desktop; // a message box must never wait for a click here
    testsupport::TempProgramFolder folder;
    midikit::loopback::CoreLoopbackGuard lb;
    boxsim::Box box;
    boxsim::CoreLoopbackBox link(box, *lb);

    quorel::startupWindows(app);
    QTimer::singleShot(0, [&] {
        const double ms = (nowNs() - spawnedNs) / 1e6;
        const bool shown = mainwindow::isOpen() && mainwindow::instance().isVisible();
        std::printf("%.2f %.2f %d %zu\n", ms, peakMb(), shown ? 1 : 0, desktop.messages.size());
        std::fflush(stdout);
        mainwindow::closeWindow(); // the program's own way out: saves and quits
    });
    return QApplication::exec();
}

struct Run {
    double ms = 0, mb = 0;
    bool shown = false;
    int messages = 0;
};

bool spawnOnce(const char* self, Run& run) {
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const long long t0 = nowNs();
    const std::string stamp = std::to_string(t0);
    char* argv[] = {const_cast<char*>(self), const_cast<char*>("--child"),
                    const_cast<char*>(stamp.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, self, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return false;
    }
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    int shown = 0;
    return std::sscanf(out.c_str(), "%lf %lf %d %d", &run.ms, &run.mb, &shown, &run.messages) == 4 &&
           (run.shown = shown == 1, WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0)
        return child(std::atoll(argv[2]));

    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    std::vector<Run> all;
    for (int i = 0; i < runs; ++i) {
        Run r;
        if (!spawnOnce("/proc/self/exe", r)) {
            std::fprintf(stderr, "run %d failed\n", i + 1);
            return 1;
        }
        std::printf("run %d: start-up %.1f ms, peak memory %.1f MB%s%s\n", i + 1, r.ms, r.mb,
                    r.shown ? "" : " (main window not shown!)",
                    r.messages ? " (a message box was shown)" : "");
        all.push_back(r);
    }
    auto median = [&](auto field) {
        std::vector<double> v;
        for (const Run& r : all)
            v.push_back(r.*field);
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double ms = median(&Run::ms);
    const double mb = median(&Run::mb);
    std::printf("median start-up %.1f ms (target < %.0f ms, ratio %.2f)\n", ms, targetMs,
                ms / targetMs);
    std::printf("median peak memory %.1f MB (target < %.0f MB, ratio %.2f)\n", mb, targetMb,
                mb / targetMb);
    return ms < targetMs && mb < targetMb ? 0 : 2;
}
