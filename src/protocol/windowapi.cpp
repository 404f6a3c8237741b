/*
 * Holds the one set of window hooks and answers each accessor through its hook when one is set,
 * else through a null window built once and kept, so protocol code always gets a usable object.
 */
#include "protocol/windowapi.h"

namespace quorel {
namespace {

// outlong reports every send as failed and the input log as hidden, so nothing is logged.
class NullPorts final : public PortsWindowApi {
  public:
    bool outlong(const platform::MemoryBlock&) override { return false; }
    bool inputLogVisible() const override { return false; }
    void insertInputRow(const std::string&) override {}
    void setMtcText(const std::string&) override {}
};

// Its three zero-filled mirrors are real storage, so configreply still has somewhere to write.
class NullMain final : public MainWindowApi {
  public:
    void updpoz(const std::string&) override {}
    void updconf() override {}
    ConfigMirror& Uconfig() override { return u_; }
    ConfigMirror& iconfig() override { return i_; }
    ConfigMirror& mconfig() override { return m_; }
    void setCorerev(const std::string&) override {}
    void setMainrev(const std::string&) override {}
    void gpinDisplay(uint8_t) override {}
    void descClear() override {}
    void descAddRow(const std::string&) override {}
    void setDCount(const std::string&) override {}
    void setKResetEnabled(bool) override {}

  private:
    ConfigMirror u_{}, i_{}, m_{};
};

WindowHooks& hooks() {
    static WindowHooks h;
    return h;
}

} // namespace

void setWindowHooks(WindowHooks h) {
    hooks() = std::move(h);
}

const WindowHooks& windowHooks() {
    return hooks();
}

PortsWindowApi& midiio() {
    static NullPorts none;
    // The hook is called on every access; its result is not kept.
    return hooks().midiio ? hooks().midiio() : none;
}

bool midiioIsOpen() {
    // With no hook installed, the window counts as closed.
    return hooks().midiioIsOpen ? hooks().midiioIsOpen() : false;
}

MainWindowApi& mainwin() {
    static NullMain none;
    return hooks().main ? hooks().main() : none;
}

bool mainIsOpen() {
    return hooks().mainIsOpen ? hooks().mainIsOpen() : false;
}

} // namespace quorel
