#pragma once
// The two windows as the protocol core sees them. The core never includes a widget header:
// the ports window and the main window implement these interfaces, and the accessors below
// reach them through hooks that the program (or a test) installs.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/memoryblock.h"

namespace quorel {

using ConfigMirror = std::array<uint8_t, 33>;

// The kind of MIDI service the messages cross, for what it can lose or repeat on the way.
enum class Road {
    None,
    // The ALSA sequencer: a send that succeeded was delivered to the port, and nothing is lost
    // or repeated on the way that Info does not count.
    Sequencer,
    // jackd: a send only queues the message for a process cycle to come. In its default
    // (asynchronous) mode a program that runs late can lose a message or make one be read
    // twice; the server's xruns and the program's own late cycles tell when.
    Jackd,
    // PipeWire's JACK server: a send only queues the message; now and then one is lost between
    // programs, unseen, but none is read twice.
    PipeWire,
};

// What the ports window knows of the road to the box: enough for work that must reach one box
// whole (a firmware download) to tell whether it still reaches the same box, and whether what
// it got back can be trusted. Counters only ever compare with earlier readings of themselves.
struct LinkFacts {
    // Which port the output is open on, as an incarnation: the same across close, reopen and
    // Refresh while the port lives, another once it went, whatever takes its name or address.
    // 0 while the output is closed.
    uint64_t output = 0;
    bool inputOpen = false; // the input key's lamp
    // Changes whenever the input may have missed something (closed, cut, refreshed away,
    // overrun): an answer due meanwhile may be lost.
    uint64_t inputGaps = 0;
    // Info's counters of what the service dropped.
    int64_t dataLost = 0;
    int64_t eventsLost = 0;
    // jackd: the xruns in which a program was late (not those of the server's own late
    // wake-ups, which lose nothing between programs), the process cycles of the program's own
    // client that came late, twice or not at all, and the changes of the server's period. Any
    // of them can lose or repeat a message between two programs.
    int64_t xruns = 0;
    int64_t lateCycles = 0;
    int64_t periodChanges = 0;
    // jackd: the times the server did not tell within a bound all it had to tell of the cycles
    // up to a moment (PortsWindowApi::roadSettled).
    int64_t untold = 0;
    Road road = Road::None;
};

// The MIDI ports window ("midiio").
class PortsWindowApi {
  public:
    virtual ~PortsWindowApi() = default;
    // Logs and sends one complete system-exclusive message (the send path's outlong).
    // True when the message went to the MIDI service without error; false when it was
    // refused (output not open) or the send failed. The user has been told either way.
    virtual bool outlong(const platform::MemoryBlock& block) = 0;
    // The input log's own visibility flag.
    virtual bool inputLogVisible() const = 0;
    // Puts a row above all earlier rows of the input log.
    virtual void insertInputRow(const std::string& text) = 0;
    // The text of the "mtc" box.
    virtual void setMtcText(const std::string& text) = 0;
    // Shows the window and puts it in front (the main window's way to it). Nothing by
    // default, for stand-ins that have no window.
    virtual void showWindow() {}
    // Whether its output key's lamp is lit; unlit by default.
    virtual bool outputOpen() const { return false; }
    // The road to the box as it is now; nothing known by default.
    virtual LinkFacts link() const { return {}; }
    // Whether the port of that incarnation (LinkFacts::output) went away since.
    virtual bool portWentAway(uint64_t /*identity*/) const { return false; }
    // Whether it went with the MIDI service it was reached through (the server stopped, was
    // restarted or stopped answering).
    virtual bool serviceWentAway(uint64_t /*identity*/) const { return false; }
    // Whether everything the service will tell of the road up to now has been told: what it
    // reports of a process cycle may come some time after that cycle. When not, asks for it
    // and answers true on a later call once it has.
    virtual bool roadSettled() { return true; }
    // The other programs' ports connected to the port the output is open on: each may send to
    // the box as well. Their names, for what the user is told; none while the output is closed.
    virtual std::vector<std::string> otherSenders() const { return {}; }
    // Where the MIDI service runs in process cycles (JACK), when messages crossed it: a cycle
    // is told by its first frame (frame times wrap: compare differences). Elsewhere, nothing.
    // How many long messages outlong has given the service, so the number of the last one.
    virtual uint64_t longsSent() const { return 0; }
    // The cycle long message `number` was handed over to the box's port in (where it is no
    // longer kept, a later one); none while it has not been.
    virtual std::optional<uint32_t> handedOver(uint64_t /*number*/) const { return {}; }
    // Whether, after the cycle long message `number` was handed over in, the service ran for
    // `span` and the input heard all of it: what the box sent in answer by then has been
    // handled. Never while the message waits to be handed over, the input is closed or the
    // server stands still.
    virtual bool listenedFor(uint64_t /*number*/, std::chrono::milliseconds /*span*/) const {
        return false;
    }
    // While a received message is handled: the cycle it was read in.
    virtual std::optional<uint32_t> heardIn() const { return {}; }
};

// How the download group shows the download.
enum class DownloadShown {
    Plain,      // none ran, one is going, or the last one ended with its end block
    Stalled,    // running, but it cannot go on by itself
    Unfinished, // the last one ended without its end block: the box has not taken the image
};

// The main configuration window ("main").
class MainWindowApi {
  public:
    virtual ~MainWindowApi() = default;
    virtual void updpoz(const std::string& text) = 0;
    virtual void updconf() = 0;
    virtual ConfigMirror& Uconfig() = 0; // ConfigBlock 5
    virtual ConfigMirror& iconfig() = 0; // ConfigBlock 6
    virtual ConfigMirror& mconfig() = 0; // ConfigBlock 12
    virtual void setCorerev(const std::string& text) = 0;
    virtual void setMainrev(const std::string& text) = 0;
    virtual void gpinDisplay(uint8_t value) = 0; // led8h.display on gpin
    virtual void descClear() = 0;                // Desc.DeleteAllRows
    virtual void descAddRow(const std::string& text) = 0;
    virtual void setDCount(const std::string& text) = 0;
    virtual void setKResetEnabled(bool enabled) = 0;
    virtual void setDownloadShown(DownloadShown /*shown*/) {}
    // "Select File"'s Enabled flag.
    virtual void setFirmwareEnabled(bool /*enabled*/) {}
};

// How the core reaches the windows. Each accessor returns the open window or, when none
// is open, creates one; each test tells whether one is open without creating it.
struct WindowHooks {
    std::function<PortsWindowApi&()> midiio;
    std::function<bool()> midiioIsOpen;
    std::function<void()> midiioKillThread; // stops midiio.midithread1
    std::function<void()> midiioClose;
    std::function<MainWindowApi&()> main;
    std::function<bool()> mainIsOpen;
    std::function<void()> mainClose;
};

// Installs the hooks; a hook left empty falls back to a window that takes everything and
// shows nothing, so the core never reaches an absent object.
void setWindowHooks(WindowHooks hooks);
const WindowHooks& windowHooks();

PortsWindowApi& midiio();
bool midiioIsOpen();
MainWindowApi& mainwin();
bool mainIsOpen();

} // namespace quorel
