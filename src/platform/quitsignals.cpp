#include "platform/quitsignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

int s_pair[2] = {-1, -1};
std::atomic<bool> s_signalled{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler needs a lock-free flag");

// Only async-signal-safe calls: an atomic exchange, write() and _exit().
void onSignal(int sig) {
    if (s_signalled.exchange(true)) _exit(128 + sig);
    const int saved = errno;
    const char byte = static_cast<char>(sig);
    [[maybe_unused]] const auto n = ::write(s_pair[1], &byte, 1);
    errno = saved;
}

} // namespace

void catchQuitSignals() {
    // Caught already: a signal that came meanwhile is waiting in the pair.
    if (s_pair[0] >= 0) return;
    s_signalled = false;
    // The writing end never blocks the handler; both ends stay out of programs we start.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, s_pair) != 0) {
        s_pair[0] = s_pair[1] = -1;
        return;
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : kSignals)
        ::sigaction(sig, &sa, nullptr);
}

QuitSignals::QuitSignals() {
    catchQuitSignals();
}

QuitSignals::~QuitSignals() {
    for (int sig : kSignals)
        std::signal(sig, SIG_DFL);
    notifier_.reset();
    for (int& fd : s_pair) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void QuitSignals::onQuit(std::function<void()> quit) {
    quit_ = std::move(quit);
    if (notifier_ || s_pair[0] < 0) return;
    // A byte written before this point is read as soon as an event loop runs.
    notifier_ = std::make_unique<QSocketNotifier>(s_pair[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] {
        char bytes[16];
        while (::read(s_pair[0], bytes, sizeof bytes) > 0) {
        }
        notifier_->setEnabled(false);
        if (auto quit = std::move(quit_)) quit();
    });
}

namespace {

std::function<void(int)>& quitHandler() {
    static std::function<void(int)> handler;
    return handler;
}

} // namespace

void requestQuit(int status) {
    if (quitHandler()) {
        quitHandler()(status);
        return;
    }
    if (QThread::currentThread()->loopLevel() > 0) {
        QCoreApplication::exit(status);
        return;
    }
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [status] { QCoreApplication::exit(status); },
        Qt::QueuedConnection);
}

void setQuitHandler(std::function<void(int)> handler) {
    quitHandler() = std::move(handler);
}

} // namespace platform
