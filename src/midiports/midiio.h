#pragma once
// The MIDI ports window "Select Midi Input and Output Ports": the port lists, the open keys
// whose lamps are the program's record of the open state, the two traffic logs, and the whole
// MIDI port layer (the CoreMIDI-style back-end in macmidi.cpp, the Windows-style back-end in
// its own file, the send entry points here). One window at most; the protocol core reaches it
// through quorel::PortsWindowApi, installed with midiio::fillHooks.

#include <QMainWindow>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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
class MyWindowsMidiInputKit;
class MyWindowsMidiOutputKit;

namespace midikit {
class WindowsMidiKit;
}

namespace midiports {
class LogFileSave;
class TrafficLog;
class TrafficLogView;
} // namespace midiports

// The input port: every packet list that reaches it goes to the protocol core, packet by
// packet, whatever the lamps show.
class mymacmidiport : public midikit::MidiPortKit {
  public:
    void Event_Read(const std::shared_ptr<midikit::MidiEndpointKit>& source,
                    const midikit::MidiPacketListKit& packets) override;
};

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

    // What asks the application to quit when no MIDI client can be made; by default a queued
    // QCoreApplication::exit, so it also works before the event loop runs. Tests record it.
    static void setQuitHandler(std::function<void(int exitCode)> handler);
    static void requestQuit(int exitCode);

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

    // Windows-style back-end objects.
    std::shared_ptr<midikit::WindowsMidiKit> winmidi;
    // CoreMIDI-style back-end objects.
    std::shared_ptr<midikit::MidiEndpointKit> maccurrentsource;
    std::shared_ptr<mymacmidiport> macinport;
    std::vector<std::shared_ptr<midikit::MidiEndpointKit>> macrealsources;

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

    // Windows-style back-end (its own file).
    void winRefreshmidi();
    void winoutshort(const MidiMessageBlock& block);
    // True when the message went to the service without error.
    bool winoutlong(const MidiMessageBlock& block);
    void winmidierror(int32_t kind);
    bool winopenmidiin(const std::string& name);
    bool winopenmidiout(const std::string& name);
    void minopened();
    void minclosed();
    void moutclosed();
    void moutopened();
    void winminopen();
    void winmoutopen();

    // The chosen row of a port list, -1 when the text was typed rather than chosen.
    static int chosenRow(const QComboBox* combo);

    // CoreMIDI-style back-end (macmidi.cpp).
    static std::string cfstring(const std::shared_ptr<midikit::CFStringKit>& s);
    // True when the message went to the service without error.
    bool macoutlong(const MidiMessageBlock& block);
    void macmidierror(int32_t kind, int32_t error);
    std::string macgetdevicenames(const std::shared_ptr<midikit::MidiEndpointKit>& endpoint);
    bool macopenmidiin();
    bool macopenmidiout(int32_t index);
    void macrefreshmidi();
    void macsetupdestinations();
    void macsetupsources();
    void macminopen();
    void macmoutopen();
    void macoutshort(const MidiMessageBlock& block);
    // The service's word on the open input's source or the open output's destination (gone, or
    // the program's connection to it removed) or on itself (lost): what it names closes, with a
    // row that says why.
    void macnotify(const midikit::MidiNotificationKit& n);

    // Send entry points.
    void outshort(const MidiMessageBlock& block);
    void outshort0(const MidiMessageBlock& block);
    void Refreshmidi();

    // The thread control of the Windows-style back-end's event pump (its own file): made while
    // the controls are made, killed when the window closes.
    void makeMidithread();
    void killMidithread();

    // The CoreMIDI-style objects the window keeps to itself, readable for tests.
    const std::shared_ptr<midikit::MidiClientKit>& client() const { return macclient; }
    const std::shared_ptr<midikit::MidiEndpointKit>& currentDestination() const {
        return maccurrentdest;
    }

  protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

    std::shared_ptr<MyWindowsMidiInputKit> wininput;
    std::shared_ptr<MyWindowsMidiOutputKit> winOutput;
    std::shared_ptr<midikit::MidiClientKit> macclient;
    std::shared_ptr<midikit::MidiEndpointKit> maccurrentdest;
    std::shared_ptr<midikit::MidiPortKit> macoutport;
    std::vector<std::shared_ptr<midikit::MidiEndpointKit>> macrealDestinations;

  private:
    midiio();
    ~midiio() override;
    void Layout();
    void CreateControls();
    void chooseBackend();
    void releaseMidi();
    // After a failed send on the devices (winmidi.cpp): closes the failed output and the input,
    // each only while it is still this window's; turns their lamps off at once when lampsNow.
    void closeAfterFailedSend(const std::shared_ptr<MyWindowsMidiOutputKit>& output,
                              const std::shared_ptr<MyWindowsMidiInputKit>& input, bool lampsNow);
    // The sent-message row, written only while the window shows.
    void logSent(const char* prefix, const MidiMessageBlock& block);
    // The open input or output closes because its port or the program's connection went: the
    // row why (if any) and the close row at the bottom of its log, then the lamp goes off.
    void macinputgone(const std::string& why);
    void macoutputgone(const std::string& why);
    // A refused send whose destination went or no longer hears the output: the output closes.
    void macsendrefused(int32_t error);
    // The save has ended (or is dropped): the key comes back and a failure is told, once.
    void saveEnded();
    void showSaveProgress();

    midiports::TrafficLog* inLog_ = nullptr;
    midiports::TrafficLog* outLog_ = nullptr;
    std::unique_ptr<midiports::LogFileSave> save_;
    QTimer* saveProgress_ = nullptr;
    QWidget* content_ = nullptr;
    Backend backend_ = Backend::None;
    bool closing_ = false;
};
