#pragma once
// The event pump of the Windows-style back-end. The device kit queues what the devices
// report and raises it only from Idle, on the thread that calls it; this pump calls Idle on
// the main thread, one pass every 100 ms and at once when the kit signals that received data
// wait, so handlers never run beside the user interface. It is a timer on the event loop, not
// a thread: a pass runs between two events, like every other handler.

#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace midikit {
class WindowsMidiKit;
}

class midithread : public QObject {
  public:
    static constexpr int kPeriodMs = 100;

    // The object whose Idle a pass runs, read anew on each pass (a listing may replace it);
    // null while there is none.
    using Source = std::function<std::shared_ptr<midikit::WindowsMidiKit>()>;

    explicit midithread(QObject* owner);
    ~midithread() override;

    // Where the passes find the object; the window sets it while it is open. Without one a
    // pass does nothing.
    void setSource(Source source) { source_ = std::move(source); }

    // Starts the passes; running already, nothing changes.
    void Run();
    // Stops them: no pass runs after this returns.
    void Kill();
    bool running() const { return timer_.isActive(); }
    // Asks for a pass as soon as the event loop gets to it (events queued on the main thread,
    // such as a device's open, wait for no tick).
    void wake();

    // One pass: the source's Windows MIDI object, when there is one, runs Idle. Reaches no
    // window, so a pass never makes one.
    virtual void Event_Run();

    int passes() const { return passes_; } // for tests

  private:
    void watch(int fd);

    Source source_;
    QTimer timer_;
    QSocketNotifier* notifier_ = nullptr;
    int fd_ = -1;
    bool inPass_ = false;
    int passes_ = 0;
};
