#pragma once
// The simulated box on a user client of the kernel's sequencer, as a box's own program would
// run it: what the client's port gets goes to the box, and the box answers the port's
// subscribers. It runs on the Qt main thread. Several may share one client and port name.

#include <QSocketNotifier>

#include <memory>

#include "boxsim/box.h"
#include "support/seqpeer.h"

namespace testsupport {

class SeqBox {
  public:
    explicit SeqBox(const char* name) : peer(name) {
        if (!peer.ok() || peer.pollFd() < 0) return;
        box.send = [this](const boxsim::Bytes& m) {
            if (peer.ok()) peer.send(0, m);
        };
        readable_ = std::make_unique<QSocketNotifier>(peer.pollFd(), QSocketNotifier::Read);
        QObject::connect(readable_.get(), &QSocketNotifier::activated, [this] {
            for (const auto& m : peer.drain())
                box.receive(m);
        });
    }
    ~SeqBox() { close(); }
    SeqBox(const SeqBox&) = delete;
    SeqBox& operator=(const SeqBox&) = delete;

    bool ok() const { return readable_ != nullptr; }
    // The box's program ends: its client and port go.
    void close() {
        readable_.reset();
        peer.close();
    }

    SeqPeer peer;
    boxsim::Box box;

  private:
    std::unique_ptr<QSocketNotifier> readable_;
};

} // namespace testsupport
