#pragma once
// Recording fakes of the desktop seams and of the two windows the protocol core reaches.
// Install them with the RAII guards; each guard puts the program's own back on leaving.

#include <QString>
#include <QTemporaryDir>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/memoryblock.h"
#include "protocol/windowapi.h"

namespace testsupport {

using Bytes = std::vector<uint8_t>;

// Parses "F0 7E 7F" into bytes.
Bytes hex(const std::string& text);
// Formats bytes as "F0 7E 7F".
std::string toHex(std::span<const uint8_t> bytes);
// The box's private message F0 7E 7F cmd n, data packed in groups of seven, each group
// followed by its flag byte (a group's first byte on the highest flag bit used), F7. Written
// apart from the program's packer, so tests do not check the code with itself.
Bytes sysex7e(uint8_t cmd, const Bytes& data);

class FakeDesktop final : public platform::Desktop {
  public:
    FakeDesktop();
    ~FakeDesktop() override;
    void messageBox(const std::string& text) override { messages.push_back(text); }
    std::optional<std::string> chooseOpenFile(const platform::FileChooserRequest& r) override;
    bool openWithDefaultApplication(const std::string& path) override;

    std::vector<std::string> messages;                  // every message box, in order
    std::vector<platform::FileChooserRequest> choosers; // every chooser shown
    std::deque<std::optional<std::string>> answers;     // what the next choosers return
    std::vector<std::string> opened;                    // files handed to the viewer
};

// A temporary program folder for the settings file and the traffic log.
class TempProgramFolder {
  public:
    TempProgramFolder();
    ~TempProgramFolder();
    std::string path() const { return dir_.path().toStdString(); }
    std::string file(const std::string& name) const;

  private:
    QTemporaryDir dir_;
};

class FakePortsWindow final : public quorel::PortsWindowApi {
  public:
    bool outlong(const platform::MemoryBlock& block) override {
        sent.emplace_back(block.bytes().begin(), block.bytes().end());
        if (sendsGo) ++longs;
        return sendsGo;
    }
    bool inputLogVisible() const override { return logVisible; }
    void insertInputRow(const std::string& text) override { inputLog.push_front(text); }
    void setMtcText(const std::string& text) override { mtc = text; }
    void showWindow() override { ++shown; }
    bool outputOpen() const override { return outputLit; }
    quorel::LinkFacts link() const override { return facts; }
    bool portWentAway(uint64_t identity) const override { return gone.count(identity) != 0; }
    bool serviceWentAway(uint64_t identity) const override {
        return serviceGone.count(identity) != 0;
    }
    bool roadSettled() override { return ++settleAsks > unsettledAsks; }
    bool listenedFor(uint64_t number, std::chrono::milliseconds) const override {
        return listened.count(number) != 0;
    }
    std::vector<std::string> otherSenders() const override { return senders; }
    uint64_t longsSent() const override { return longs; }
    std::optional<uint32_t> handedOver(uint64_t number) const override {
        const auto at = handed.find(number);
        return at == handed.end() ? std::nullopt : std::optional<uint32_t>(at->second);
    }
    std::optional<uint32_t> heardIn() const override { return heard; }

    std::vector<Bytes> sent;             // every message handed to outlong, refused ones too
    bool sendsGo = true;                 // what outlong answers
    bool outputLit = false;              // the output key's lamp
    int shown = 0;                       // showWindow calls
    quorel::LinkFacts facts;             // what link() answers
    std::set<uint64_t> gone;             // ports that went away
    std::set<uint64_t> serviceGone;      // ... of them, those that went with their service
    int unsettledAsks = 0;               // how many times roadSettled answers false first
    int settleAsks = 0;                  // roadSettled calls
    std::set<uint64_t> listened;         // what listenedFor answers true for
    std::vector<std::string> senders;    // what otherSenders() answers
    uint64_t longs = 0;                  // long messages taken
    std::map<uint64_t, uint32_t> handed; // the cycles they were handed over in, by number
    std::optional<uint32_t> heard;       // what heardIn() answers
    std::deque<std::string> inputLog;    // row 0 first
    std::string mtc = " ";
    bool logVisible = true;
};

class FakeMainWindow final : public quorel::MainWindowApi {
  public:
    void updpoz(const std::string& text) override { positions.push_back(text); }
    void updconf() override { ++updconfCalls; }
    quorel::ConfigMirror& Uconfig() override { return u; }
    quorel::ConfigMirror& iconfig() override { return i; }
    quorel::ConfigMirror& mconfig() override { return m; }
    void setCorerev(const std::string& text) override { corerev = text; }
    void setMainrev(const std::string& text) override { mainrev = text; }
    void gpinDisplay(uint8_t value) override { gpin.push_back(value); }
    void descClear() override { desc.clear(); }
    void descAddRow(const std::string& text) override { desc.push_back(text); }
    void setDCount(const std::string& text) override { dcount = text; }
    void setKResetEnabled(bool enabled) override { kresetEnabled = enabled; }
    void setDownloadShown(quorel::DownloadShown s) override { shown = s; }
    void setFirmwareEnabled(bool enabled) override { firmwareEnabled = enabled; }

    std::vector<std::string> positions;
    int updconfCalls = 0;
    quorel::ConfigMirror u{}, i{}, m{};
    std::string corerev = "corerev", mainrev = "mainrev";
    std::vector<uint8_t> gpin;
    std::vector<std::string> desc;
    std::string dcount;
    std::optional<bool> kresetEnabled;
    quorel::DownloadShown shown = quorel::DownloadShown::Plain;
    std::optional<bool> firmwareEnabled; // "Select File"
};

// Installs a fake ports window and a fake main window as the core's windows, and resets
// the protocol module's state; restores empty hooks on leaving.
class FakeWindows {
  public:
    FakeWindows();
    ~FakeWindows();
    FakePortsWindow ports;
    FakeMainWindow main;
    int portsCreated = 0; // accessor calls
};

// Folder for files a person looks at (screenshots, renders): $QUOREL_TEST_OUTPUT, else
// test-output in the build folder.
std::string outputFolder();

} // namespace testsupport
