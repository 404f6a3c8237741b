#pragma once
// The timecode keypad "Keyboard": enters or steps a locate position on the key poz, whose
// cursor block marks the character the next digit replaces. OK / Return and Abort / Escape
// hide the window (never close it) and leave the choice in kvalid. Any other way out (a close
// request from the window manager) counts as Abort; only the application's end closes it.
//
// Use (the Locate key): keybd::instance().poz->setcaption(last); keybd::instance().ShowModal();
// then, when kvalid, read poz->caption.

#include <QMargins>
#include <QPointer>
#include <QWidget>
#include <array>
#include <cstdint>
#include <string>

#include "platform/menubar.h"
#include "protocol/config.h"

class QEventLoop;
class QPushButton;
class kelkey;

class keybd : public QWidget, public config::WindowPlace {
  public:
    // The keypad window, created (and opened, hidden) when none exists; a hidden keypad is
    // returned unchanged.
    static keybd& instance();
    // Whether a keypad window exists; never creates one.
    static bool isOpen();
    // The application's end: closes the keypad when one exists, so its Close handler puts
    // its place into the settings table before they are written.
    static void closeAtQuit();

    ~keybd() override;

    bool kvalid = true; // left with OK or Return; false at every activation
    int32_t cursor = 0; // character of poz's caption the next digit replaces; never 2, 5, 8
    uint8_t tcstd = 0;  // timecode standard of the one-frame steps

    kelkey* poz = nullptr;
    std::array<QPushButton*, 10> numk{};
    QPushButton* decpoz = nullptr;       // "-"
    QPushButton* BevelButton4 = nullptr; // "Reset"
    QPushButton* incpoz = nullptr;       // "+"
    QPushButton* BevelButton6 = nullptr; // "<"
    QPushButton* BevelButton7 = nullptr; // ">"
    kelkey* kabort = nullptr;
    kelkey* kok = nullptr;

    // Menu items the keypad answers (by name); it shows no menu bar.
    platform::MenuHandlers menuHandlers;

    // Shows the keypad application-modal and returns once it is hidden.
    void ShowModal();

    // Handlers. A KeyDown handler gets the key's text as a key press delivers it (Return
    // "\r", Escape "\x1B", the arrows left, right, up, down "\x1C" to "\x1F") and never
    // consumes the key.
    bool poz_KeyDown(const std::string& key);
    void numk_Action(int32_t index);
    bool numk_KeyDown(int32_t index, const std::string& key);
    void decpoz_Action();
    bool decpoz_KeyDown(const std::string& key);
    void BevelButton4_Action();
    bool BevelButton4_KeyDown(const std::string& key);
    void incpoz_Action();
    bool incpoz_KeyDown(const std::string& key);
    void BevelButton6_Action();
    void BevelButton7_Action();
    bool kabort_MouseDown(int32_t x, int32_t y);
    bool kabort_KeyDown(const std::string& key);
    bool kok_MouseDown(int32_t x, int32_t y);
    void AddMenuHandlers();
    void Event_Open();
    void Event_Activate();
    void Event_Close();
    bool _Untitled1_Action();
    bool _Untitled_Action();

    void inckursor();
    void deckursor();
    void addkey(const std::string& d);
    void decpoz1();
    void incpoz1();
    void kdown(const std::string& k);

    // The key text of a key press, as kdown reads it.
    static std::string keytext(int qtkey, const QString& text);

    // config::WindowPlace
    std::string title() const override;
    int32_t left() const override;
    int32_t top() const override;
    void setLeft(int32_t left) override;
    void setTop(int32_t top) override;

  protected:
    bool event(QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void hideEvent(QHideEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

  private:
    keybd();
    void CreateControls();

    static QPointer<keybd>& current();
    // Onto the screen with the frame known or presumed now (controls::windowFrame).
    void placeOnScreen();
    QEventLoop* modal_ = nullptr;
    QPoint requested_;          // where the keypad was to stand when last shown
    QMargins placedWith_;       // the frame the last placement reckoned with
    bool framePending_ = false; // shown, and the window manager has not framed it yet
    bool quitting_ = false; // closeAtQuit is closing it: the close goes through
};
