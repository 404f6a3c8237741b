#pragma once
// The MIDI ports window "Select Midi Input and Output Ports": the port lists, the open keys
// whose lamps draw the back-end's open state, the two traffic logs and the send entry points.
// The work on the ports is the back-end's (midiports::Ports: CorePorts in macmidi.h,
// DevicePorts in winmidi.h); the window chooses one, forwards to it and draws its state. One
// window at most; the protocol core reaches it through quorel::PortsWindowApi, installed with
// midiio::fillHooks.

#include <QMainWindow>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "midiports/macmidi.h"
#include "midiports/winmidi.h"
#include "platform/memoryblock.h"
#include "platform/midikit/core/corekit.h"
#include "protocol/windowapi.h"

class QAction;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QTimer;
class kelkey;
class midithread;

namespace midiports {
class LogFileSave;
class TrafficLog;
class TrafficLogView;
} // namespace midiports

class midiio final : public QMainWindow, public quorel::PortsWindowApi {
  public:
    using MidiMessageBlock = platform::MidiMessageBlock;

    // The single instance: the open window, shown or hidden, unchanged; else a new one, which
    // lists the ports and is shown at once.
    static midiio& instance();
    // Whether a ports window is open; never makes one.
    static bool isOpen();
    // Installs the window as the protocol core's ports window (accessor, open test, thread
    // kill and close).
    static void fillHooks(quorel::WindowHooks& hooks);

    // What the device back-end does once both ports report open: midisr::rqallconfig, unless
    // a test records it instead (an empty one puts it back).
    static void setConfigurationRequest(std::function<void()> request);

    // Closes the window as the program does (the user cannot close it).
    void closeWindow();

    // Which back-end serves the entry points; chosen by the first listing of each window.
    enum class Backend { None, Core, Device };
    Backend backend() const { return backend_; }

    // quorel::PortsWindowApi
    bool outlong(const platform::MemoryBlock& block) override;
    bool inputLogVisible() const override;
    void insertInputRow(const std::string& text) override;
    void setMtcText(const std::string& text) override;
    void showWindow() override;
    bool outputOpen() const override;
    quorel::LinkFacts link() const override;
    bool portWentAway(uint64_t identity) const override;
    bool serviceWentAway(uint64_t identity) const override;
    bool roadSettled() override;
    bool listenedFor(uint64_t number, std::chrono::milliseconds span) const override;
    std::vector<std::string> otherSenders() const override;
    uint64_t longsSent() const override;
    std::optional<uint32_t> handedOver(uint64_t number) const override;
    std::optional<uint32_t> heardIn() const override;

    // Controls, named as the window's design names them.
    QGroupBox* GroupBox1 = nullptr;
    QComboBox* midiin = nullptr;
    kelkey* minopen = nullptr;
    QGroupBox* GroupBox2 = nullptr;
    QComboBox* MidiOut = nullptr;
    kelkey* moutopen = nullptr;
    midithread* midithread1 = nullptr; // made by makeMidithread
    QPushButton* krefresk = nullptr;
    QPushButton* khide = nullptr;
    midiports::TrafficLogView* eListin = nullptr;
    midiports::TrafficLogView* eListout = nullptr;
    QPushButton* kclear = nullptr;
    QPushButton* kinfo = nullptr;
    QGroupBox* GroupBox3 = nullptr;
    QLabel* mtcstr = nullptr;
    QPushButton* PushButton1 = nullptr;

    // The two logs' rows.
    midiports::TrafficLog& inLog() const { return *inLog_; }
    midiports::TrafficLog& outLog() const { return *outLog_; }
    // Whether "Save to midiio.txt" is still writing.
    bool saving() const { return save_ != nullptr; }
    // How long closing the window lets a running save go on before giving it up.
    static constexpr std::chrono::milliseconds saveGraceAtClose{3000};

    // Handlers.
    void midiin_Change() {}
    bool minopen_MouseDown(int32_t x, int32_t y);
    void MidiOut_Change() {}
    bool moutopen_MouseDown(int32_t x, int32_t y);
    void krefresk_Action();
    void khide_Action();
    void kclear_Action();
    void kinfo_Action();
    void PushButton1_Action();
    void Event_Open();
    void Event_Close();
    void Event_Resized();
    bool _HelpManuals_Action();

    // The item of this window's menu bar with that name, or nullptr.
    QAction* menuItem(const std::string& name) const;

    // Send entry points.
    void outshort(const MidiMessageBlock& block);
    void outshort0(const MidiMessageBlock& block);
    void Refreshmidi();

    // The back-end in use (the CoreMIDI-style one until another is chosen), and each style's
    // own, made when first asked for.
    midiports::Ports& ports();
    midiports::CorePorts& core();
    midiports::DevicePorts& device();

    // The back-ends' routines under their own names. The Windows-style ones do nothing
    // (false) while the window uses the other back-end.
    bool winopenmidiin(const std::string& name);
    bool winopenmidiout(const std::string& name);
    void winRefreshmidi() { device().winRefreshmidi(); }
    void macmidierror(int32_t kind, int32_t error) { core().macmidierror(kind, error); }
    static std::string cfstring(const std::shared_ptr<midikit::CFStringKit>& s) {
        return midiports::CorePorts::cfstring(s);
    }

    // The thread control of the Windows-style back-end's event pump: made while the controls
    // are made, killed when the window closes.
    void makeMidithread();
    void killMidithread();

    // The back-ends' objects, readable for tests; null where that back-end has none.
    std::shared_ptr<midikit::WindowsMidiKit> winmidi() const;
    std::shared_ptr<midikit::MidiClientKit> client() const;
    std::shared_ptr<midikit::MidiEndpointKit> maccurrentsource() const;
    std::shared_ptr<midikit::MidiEndpointKit> currentDestination() const;
    std::shared_ptr<mymacmidiport> macinport() const;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    midiio();
    ~midiio() override;
    void Layout();
    void CreateControls();
    void chooseBackend();
    void releaseMidi();
    midiports::PortsView view();
    // The lamps show the back-end's state.
    void drawState();
    // The sent-message row, written only while the window shows.
    void logSent(const char* prefix, const MidiMessageBlock& block);
    // The save has ended (or is dropped): the key comes back and a failure is told, once.
    void saveEnded();
    void showSaveProgress();

    midiports::TrafficLog* inLog_ = nullptr;
    midiports::TrafficLog* outLog_ = nullptr;
    std::unique_ptr<midiports::LogFileSave> save_;
    QTimer* saveProgress_ = nullptr;
    QWidget* content_ = nullptr;
    // The back-end that serves the entry points; none before the first listing.
    midiports::Ports* chosen() const;
    Backend backend_ = Backend::None;
    std::unique_ptr<midiports::CorePorts> core_;
    std::unique_ptr<midiports::DevicePorts> device_;
    bool closing_ = false;
};
