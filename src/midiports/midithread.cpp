#include "midiports/midithread.h"

#include <QSocketNotifier>

#include "platform/midikit/device/devicekit.h"

midithread::midithread(QObject* owner) : QObject(owner) {
    setObjectName(QStringLiteral("midithread1"));
    timer_.setInterval(kPeriodMs);
    connect(&timer_, &QTimer::timeout, this, [this] { Event_Run(); });
}

midithread::~midithread() {
    Kill();
}

void midithread::Run() {
    if (!running()) timer_.start();
}

void midithread::Kill() {
    timer_.stop();
    watch(-1);
}

void midithread::wake() {
    if (running())
        QTimer::singleShot(0, this, [this] {
            if (running()) Event_Run();
        });
}

void midithread::watch(int fd) {
    if (fd == fd_) return;
    // Not deleted at once: the pass that stops the pump may run from this notifier's signal.
    if (notifier_) notifier_->deleteLater();
    notifier_ = nullptr;
    fd_ = fd;
    if (fd < 0) return;
    notifier_ = new QSocketNotifier(static_cast<qintptr>(fd), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { Event_Run(); });
}

void midithread::Event_Run() {
    if (!running() || !source_) return;
    if (inPass_) {
        // A handler waits in a nested event loop (a message box): no event is raised inside it,
        // but the kit still looks at its server (see DeviceService::idle).
        if (const auto kit = source_()) kit->Idle();
        return;
    }
    inPass_ = true;
    ++passes_;
    // Held for the call: a handler may make a new listing.
    const std::shared_ptr<midikit::WindowsMidiKit> kit = source_();
    watch(kit ? kit->WakeHandle() : -1);
    if (kit) {
        // The descriptor stays readable until Idle has read the rings; meanwhile it must
        // not keep firing.
        if (notifier_) notifier_->setEnabled(false);
        kit->Idle();
        if (notifier_ && running()) notifier_->setEnabled(true);
    }
    inPass_ = false;
}
