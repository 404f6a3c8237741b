#pragma once
// One guard for the program's seams in a test: it installs the protocol core's window hooks,
// records the quits the program asks for and, when asked, the device back-end's configuration
// requests instead of sending them; on leaving it puts the hooks back as they were and the
// quit and the request to their defaults.

#include <functional>
#include <vector>

#include "midiports/midiio.h"
#include "platform/quitsignals.h"
#include "protocol/windowapi.h"

namespace testsupport {

class SeamGuard {
public:
    enum class Requests { Sent, Recorded };

    explicit SeamGuard(quorel::WindowHooks hooks, Requests requests = Requests::Sent)
        : saved_(quorel::windowHooks()) {
        quorel::setWindowHooks(std::move(hooks));
        platform::setQuitHandler([this](int status) { quits.push_back(status); });
        if (requests == Requests::Recorded)
            midiio::setConfigurationRequest([this] { ++this->requests; });
    }
    ~SeamGuard() {
        midiio::setConfigurationRequest({});
        platform::setQuitHandler({});
        quorel::setWindowHooks(std::move(saved_));
    }
    SeamGuard(const SeamGuard&) = delete;
    SeamGuard& operator=(const SeamGuard&) = delete;

    // Hooks that put the real ports window in front of the protocol core.
    static quorel::WindowHooks portsWindow() {
        quorel::WindowHooks h;
        midiio::fillHooks(h);
        return h;
    }

    std::vector<int> quits; // exit statuses the program asked for
    int requests = 0;       // configuration requests, when recorded

private:
    quorel::WindowHooks saved_;
};

} // namespace testsupport
