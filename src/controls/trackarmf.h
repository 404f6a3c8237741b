#pragma once
// The window "TrackArm Cmds": holds the track-arm panel and nothing else. Created hidden;
// the caller shows and hides it. Closing it with its close box destroys it with its panel,
// and the next use of the accessor makes a new one.

#include <QPointer>
#include <QWidget>

class QMenuBar;
class recpanel;

class trackarmf : public QWidget {
  public:
    // The open track-arm window, created hidden when none is open. Never shows it.
    static trackarmf& instance();
    // Whether a track-arm window is open; never creates one.
    static bool isOpen();

    ~trackarmf() override;

    recpanel* recpanel1 = nullptr;
    QMenuBar* menubar = nullptr; // the program's menu bar; the window handles no item

  protected:
    void closeEvent(QCloseEvent* e) override;

  private:
    trackarmf();
    void CreateControls();

    static QPointer<trackarmf>& current();
};
