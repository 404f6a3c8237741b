#pragma once
// The two windows as the protocol core sees them. The core never includes a widget header:
// the ports window and the main window implement these interfaces, and the accessors below
// reach them through hooks that the program (or a test) installs.

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/memoryblock.h"

namespace quorel {

using ConfigMirror = std::array<uint8_t, 33>;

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
    // Whether the download box shows the running download as stalled.
    virtual void setDownloadStalled(bool /*stalled*/) {}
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
