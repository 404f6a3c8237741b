#pragma once
// A back-end of the ports window: what lists, opens, closes and sends on the MIDI ports, and
// keeps their open state. The window makes one per back-end style (CorePorts in macmidi.h,
// DevicePorts in winmidi.h), hands it the parts it works on (PortsView) and draws state() on
// its lamps whenever the back-end says it changed. A back-end never reaches its window
// otherwise, so none of this can make a window.

#include <QObject>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/memoryblock.h"
#include "protocol/windowapi.h"

class QComboBox;

namespace midiports {

class TrafficLog;

enum class Port { Input, Output };

struct PortsState {
    bool input = false;  // the input key's lamp
    bool output = false; // the output key's lamp
};

// The window's parts a back-end works on; they live as long as the back-end.
struct PortsView {
    QComboBox* inputs = nullptr;
    QComboBox* outputs = nullptr;
    TrafficLog* inLog = nullptr;
    TrafficLog* outLog = nullptr;
    std::function<void()> draw; // the window shows state() anew
};

// A QObject only so that objects the kit may keep beyond the window (a device, a client) can
// hold it weakly.
class Ports : public QObject {
  public:
    explicit Ports(PortsView view) : view_(std::move(view)) {}

    // Lists the ports anew. (The open keys call each back-end's own toggles: macminopen and
    // macmoutopen, winminopen and winmoutopen.)
    virtual void refresh() = 0;
    // True when the message went to the service without error; the user has been told
    // otherwise. A modal box may run the event loop: nothing of the caller's is read after.
    virtual bool outlong(const platform::MidiMessageBlock& block) = 0;
    virtual void outshort(const platform::MidiMessageBlock& block) = 0;
    PortsState state() const { return state_; }
    // The service's counters of what it dropped: data blocks, events.
    virtual std::pair<int32_t, int32_t> lost() const = 0;
    // The road to the box as the ports window tells the protocol core (quorel::LinkFacts).
    virtual quorel::LinkFacts link() const = 0;
    virtual bool portWentAway(uint64_t identity) const = 0;
    virtual bool serviceWentAway(uint64_t /*identity*/) const { return false; }
    virtual bool roadSettled() { return true; }
    // The other programs' ports connected to the output's port (quorel::PortsWindowApi).
    virtual std::vector<std::string> otherSenders() const { return {}; }
    // When messages crossed the service, where it runs in process cycles (see
    // quorel::PortsWindowApi).
    virtual uint64_t longsSent() const { return 0; }
    virtual std::optional<uint32_t> handedOver(uint64_t /*number*/) const { return {}; }
    virtual bool listenedFor(uint64_t /*number*/, std::chrono::milliseconds /*span*/) const {
        return false;
    }
    virtual std::optional<uint32_t> heardIn() const { return {}; }
    // Lets go of every MIDI object at once (the window closes); events that still come change
    // nothing.
    virtual void release() = 0;

    // The chosen row of a port list, -1 when the text was typed rather than chosen.
    static int chosenRow(const QComboBox* combo);

  protected:
    void setOpen(Port port, bool open) {
        (port == Port::Input ? state_.input : state_.output) = open;
        if (view_.draw) view_.draw();
    }
    bool isOpen(Port port) const { return port == Port::Input ? state_.input : state_.output; }

    PortsView view_;

  private:
    PortsState state_;
};

} // namespace midiports
