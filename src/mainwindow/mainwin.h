#pragma once
// The main configuration window "Windows Midi": the box's configuration in 17 selectors, the
// operating mode and its description, the position display with Play, Stop and Locate, the
// revisions, the GPIO rows and the firmware download. It is the protocol core's
// MainWindowApi. One instance at a time: instance() makes and opens it when none is open,
// isOpen() never makes one.
//
// Where the code lives: mainwin.cpp (making, opening, closing, the core's interface),
// mainwin_layout.cpp (the 42 controls), mainwin_selectors.cpp (the selector table, updconf,
// the configuration read), mainwin_commands.cpp (transport, locate, revision, GPIO, ports window),
// mainwin_mode.cpp (mode logic and description), mainwin_download.cpp (firmware download
// keys), mainwin_menu.cpp (menu handlers).

#include <QGroupBox>
#include <QRadioButton>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "controls/kelkey.h"
#include "platform/menubar.h"
#include "protocol/windowapi.h"

class QAction;
class QLabel;
class QListWidget;
class QMenuBar;
class QPushButton;
class QTimer;
class led8h;
class mselect;
class tckey;

namespace mainwindow {

// A group box that reports presses on itself and on the controls inside it that do not take
// the press themselves (the revision texts).
class ClickGroupBox : public QGroupBox {
public:
    using QGroupBox::QGroupBox;
    std::function<bool(int32_t x, int32_t y)> MouseDown;

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

class main : public QWidget, public quorel::MainWindowApi {
public:
    // Element of the transport-key array: 0 Play, 1 Stop.
    class kcmd_t : public kelkey {
    public:
        kcmd_t(int32_t index, QWidget* parent) : kelkey(parent), Index(index) {}
        int32_t Index;
    };
    // Element of the mode radio-button array: 0, 1, 2.
    class Mode_t : public QRadioButton {
    public:
        Mode_t(int32_t index, QWidget* parent) : QRadioButton(parent), Index(index) {}
        int32_t Index;
    };

    main();
    ~main() override;

    // Properties.
    std::string lastlocate = "00:00:00:00"; // last locate target confirmed on the keypad
    int32_t umode = 0;                      // index of the mode radio clicked last

    // The 42 controls, in the order they are made. Positions are window coordinates (see
    // windowRect); a control inside a group box is the group box's child.
    QPushButton* showmidiio = nullptr;
    QGroupBox* GroupBox1 = nullptr;
    kelkey* locatek = nullptr;
    tckey* mpoz = nullptr;
    std::array<kcmd_t*, 2> kcmd{};
    ClickGroupBox* revbox = nullptr;
    QLabel* mainrev = nullptr;
    QLabel* corerev = nullptr;
    QGroupBox* gb1 = nullptr;
    QGroupBox* modebox = nullptr;
    std::array<Mode_t*, 3> Mode{};
    QListWidget* Desc = nullptr;
    mselect* rs422dir = nullptr;
    QGroupBox* usbbox = nullptr;
    mselect* midiid = nullptr;
    mselect* onpoz = nullptr;
    mselect* miditc = nullptr;
    mselect* tallyrq = nullptr;
    mselect* rxlocate = nullptr;
    mselect* mreccmd = nullptr;
    mselect* mmididrv = nullptr;
    QGroupBox* rs422box = nullptr;
    mselect* connector = nullptr;
    mselect* devid = nullptr;
    mselect* ireccmd = nullptr;
    mselect* ireclen = nullptr;
    mselect* stopcmd = nullptr;
    QGroupBox* dlbox = nullptr;
    QPushButton* Download = nullptr;
    QPushButton* Firmware = nullptr;
    QPushButton* KReset = nullptr;
    QLabel* DCount = nullptr;
    led8h* gpout = nullptr;
    led8h* gpin = nullptr;
    QGroupBox* masterbox = nullptr;
    mselect* reference = nullptr;
    mselect* tcgstd = nullptr;
    mselect* tcsource = nullptr;
    mselect* vidrate1 = nullptr;

    QMenuBar* menuBar() const { return menubar_; }

    // The window's own size: the area that holds the controls, below the menu bar. Only the
    // program changes it; the user cannot.
    int32_t Width() const;
    int32_t Height() const;
    void setWidth(int32_t w);
    void setHeight(int32_t h);

    // A control's place in window coordinates, and moving it there.
    QRect windowRect(const QWidget* control) const;
    void setLeftTop(QWidget* control, int32_t left, int32_t top);

    // Handlers of the controls' events.
    void showmidiio_Action();
    bool locatek_MouseDown(int32_t x, int32_t y);
    bool kcmd_MouseDown(kcmd_t& element, int32_t x, int32_t y);
    bool revbox_MouseDown(int32_t x, int32_t y);
    void Mode_Action(Mode_t& element); // mainwin_mode.cpp
    void rs422dir_action1();           // mainwin_mode.cpp
    void Download_Action();            // mainwin_download.cpp
    void Firmware_Action();            // mainwin_download.cpp
    void KReset_Action();              // mainwin_download.cpp
    void gpout_action(uint8_t value);

    // The menu handlers by item name (mainwin_menu.cpp); the menu bar enables exactly these.
    platform::MenuHandlers AddMenuHandlers();
    bool _ViewMidiPorts_Action();
    bool _RefreshUPDConfig_Action();
    bool _RefreshRevision_Action();
    bool _ViewAdvanced_Action();
    bool _HelpManuals_Action();
    bool _TestRqRevision_Action();
    bool _FileQuit_Action();
    bool _TestGPout_Action();
    bool _TestRQGPIO_Action();
    bool _ViewTrackArm_Action();

    // The menus and items of the window's menu bar by name (mainwin_menu.cpp); nullptr for a
    // name the bar does not hold.
    QAction* FileMenu() const;
    QAction* FileQuit() const;
    QAction* PortsMenu() const;
    QAction* ViewMidiPorts() const;
    QAction* ViewAdvanced() const;
    QAction* ViewTrackArm() const;
    QAction* RefreshMenu() const;
    QAction* RefreshUPDConfig() const;
    QAction* RefreshRevision() const;
    QAction* TestMenu() const;
    QAction* TestGPout() const;
    QAction* TestRQGPIO() const;
    QAction* TestRqRevision() const;
    QAction* HelpMenu() const;
    QAction* HelpManuals() const;
    QAction* UntitledMenu1() const;

    // The window's own events.
    void Event_Open();
    void Event_Close();

    void upddesc();    // mainwin_mode.cpp
    void mode2config(); // mainwin_mode.cpp
    void updrs422dir();

    // The protocol core's view of the window.
    void updpoz(const std::string& text) override;
    void updconf() override;
    quorel::ConfigMirror& Uconfig() override { return uconfig_; }
    quorel::ConfigMirror& iconfig() override { return iconfig_; }
    quorel::ConfigMirror& mconfig() override { return mconfig_; }
    void setCorerev(const std::string& text) override;
    void setMainrev(const std::string& text) override;
    void gpinDisplay(uint8_t value) override;
    void descClear() override;
    void descAddRow(const std::string& text) override;
    void setDCount(const std::string& text) override;
    void setKResetEnabled(bool enabled) override;
    void setDownloadShown(quorel::DownloadShown shown) override;
    void setFirmwareEnabled(bool enabled) override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void Layout();
    void CreateControls();
    void buildControls(); // mainwin_layout.cpp
    void openControls();
    void setupSelectors(); // Event_Open's selector steps, mainwin_selectors.cpp
    void watchDownload();  // mainwin_download.cpp
    // What ending the program does before it ends: the ports window closes, the keypad puts
    // its place into the settings, and they are written. Runs once, whichever of File > Quit
    // and the window's close comes first.
    void quitSteps();

    QWidget* canvas_ = nullptr; // holds every control; its size is the window's Width x Height
    QMenuBar* menubar_ = nullptr;
    // Looks at a running download every half second, so a stall shows (mainwin_download.cpp).
    QTimer* downloadWatch_ = nullptr;
    quorel::ConfigMirror uconfig_{};
    quorel::ConfigMirror iconfig_{};
    quorel::ConfigMirror mconfig_{};
    bool quitStepsDone_ = false;
};

// One row of the selector table: which entry a selector shows and how it is set up.
struct SelectorRow {
    const char* name;
    mselect* main::*control;
    const char* caption;
    std::vector<const char*> options;
    uint8_t block;  // its Type
    uint8_t offset; // its offset
    quorel::ConfigMirror& (main::*mirror)();
    uint8_t entry;  // mirror entry shown
    enum class Width { none, desc, w100 } width;
    bool index0;    // start-up chooses row 0
};
// The 17 selectors in the order start-up sets them up.
const std::vector<SelectorRow>& selectorTable();

// Sets a selector's chosen row to value; a value with no row chooses none.
void setListIndex(mselect& selector, int value);

// The open main window, made and opened when none is open.
main& instance();
bool isOpen();
// Closes the main window when one is open; makes none.
void closeWindow();

// Fills the main-window fields of the protocol core's hooks.
void fillMainHooks(quorel::WindowHooks& hooks);
// Installs the hooks of both windows, as the program runs.
void installWindowHooks();

} // namespace mainwindow
