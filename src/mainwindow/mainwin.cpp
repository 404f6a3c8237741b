// The main window's making, opening and closing, its single instance and the protocol
// core's view of it.

#include "mainwindow/mainwin.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "controls/keybd.h"
#include "controls/led8h.h"
#include "controls/mselect.h"
#include "controls/tckey.h"
#include "controls/textfit.h"
#include "midiports/midiio.h"
#include "platform/quitsignals.h"
#include "protocol/config.h"
#include "protocol/midisr.h"
#include "protocol/quorelmenu.h"

namespace mainwindow {
namespace {

main* s_window = nullptr;

} // namespace

void ClickGroupBox::mousePressEvent(QMouseEvent* event) {
    if (!MouseDown) {
        QGroupBox::mousePressEvent(event);
        return;
    }
    const QPoint p = event->position().toPoint();
    MouseDown(p.x(), p.y());
    event->accept();
}

main::main() : QWidget(nullptr) {
    setAttribute(Qt::WA_DeleteOnClose);
    Layout();
    CreateControls();
    controls::fittexts(*this);
    openControls();
}

main::~main() {
    if (s_window == this)
        s_window = nullptr;
}

void main::Layout() {
    // The menu bar first, then the window's own settings: a plain titled window with a close
    // box only, which the user cannot resize.
    menubar_ = platform::buildMenuBar(quorel::quorelMenu(), AddMenuHandlers(), this);
    setWindowTitle(QStringLiteral("Windows Midi"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::CustomizeWindowHint);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->setMenuBar(menubar_);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    canvas_ = new QWidget(this);
    canvas_->setObjectName(QStringLiteral("canvas"));
    layout->addWidget(canvas_);
    setWidth(436);
    setHeight(546);
}

void main::CreateControls() { buildControls(); }

void main::openControls() {
    // The controls' own Open handling, all of it before the window's Open handler.
    locatek->Event_Open();
    mpoz->Event_Open();
    for (kcmd_t* k : kcmd)
        k->Event_Open();
    for (mselect* s : {rs422dir, midiid, onpoz, miditc, tallyrq, rxlocate, mreccmd, mmididrv,
                       connector, devid, ireccmd, ireclen, stopcmd, reference, tcgstd, tcsource,
                       vidrate1})
        s->Event_Open();
    gpout->Event_Open();
    gpin->Event_Open();
}

int32_t main::Width() const { return canvas_->width(); }
int32_t main::Height() const { return canvas_->height(); }

void main::setWidth(int32_t w) {
    canvas_->setFixedSize(w, canvas_->height());
    // What lies beyond the right edge (the advanced column in the compact view) is hidden,
    // so none of its controls can take the focus.
    for (QWidget* c : canvas_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        c->setVisible(c->x() < w);
    if (QLayout* l = layout())
        l->activate();
}

void main::setHeight(int32_t h) {
    canvas_->setFixedSize(canvas_->width(), h);
    if (QLayout* l = layout())
        l->activate();
}

QRect main::windowRect(const QWidget* control) const {
    return QRect(control->mapTo(canvas_, QPoint(0, 0)), control->size());
}

void main::setLeftTop(QWidget* control, int32_t left, int32_t top) {
    const QWidget* parent = control->parentWidget();
    const QPoint origin = parent == canvas_ ? QPoint(0, 0) : parent->mapTo(canvas_, QPoint(0, 0));
    control->move(left - origin.x(), top - origin.y());
}

void main::Event_Open() {
    setWidth(windowRect(gb1).left() + gb1->width() + 4);
    setHeight(windowRect(gpin).top() + gpin->height() + 4);
    gpin->setcaption("GPIO Input");
    // Its action reaches the ports window, which comes to exist here, before the settings
    // are read; the output lamp of a new ports window is off, so nothing is sent.
    gpout->setcaption("GPIO Output");
    gpin->mousenab = false;
    midisr::init();
    midisr::state().update = true;
    config::initconfig("winmidi.ini");
    mpoz->init();
    locatek->setcaption("Locate");
    kcmd[0]->setcaption("Play");
    kcmd[1]->setcaption("Stop");
    setupSelectors();
    quorel::midiio().showWindow();
    const QRect ref = windowRect(reference);
    masterbox->resize(masterbox->width(),
                      ref.top() + 2 * ref.height() - windowRect(masterbox).top() + 8);
    midisr::state().update = false;
}

void main::quitSteps() {
    if (quitStepsDone_) return;
    quitStepsDone_ = true;
    // Asking whether the ports window is open makes none.
    if (quorel::midiioIsOpen()) {
        if (const auto& close = quorel::windowHooks().midiioClose)
            close();
    }
    // Its Close handler puts its place into the table that is written next.
    keybd::closeAtQuit();
    config::saveconfig();
}

void main::Event_Close() {
    // After File > Quit, which ran the steps already, this is the second half of the same quit.
    quitSteps();
    platform::requestQuit(0);
}

void main::closeEvent(QCloseEvent* event) {
    Event_Close();
    if (s_window == this)
        s_window = nullptr;
    event->accept();
}

void main::updpoz(const std::string& text) { mpoz->setcaption(text); }

void main::updrs422dir() {}

void main::setCorerev(const std::string& text) { corerev->setText(QString::fromStdString(text)); }

void main::setMainrev(const std::string& text) { mainrev->setText(QString::fromStdString(text)); }

void main::gpinDisplay(uint8_t value) { gpin->display(value); }

void main::descClear() { Desc->clear(); }

void main::descAddRow(const std::string& text) { Desc->addItem(QString::fromStdString(text)); }

void main::setDCount(const std::string& text) { DCount->setText(QString::fromStdString(text)); }

void main::setKResetEnabled(bool enabled) { KReset->setEnabled(enabled); }

void main::setDownloadShown(quorel::DownloadShown shown) {
    QString title = QStringLiteral("Download");
    if (shown == quorel::DownloadShown::Stalled) title = QStringLiteral("Download stalled");
    // Until the next download starts, so a download given up or cut short never passes for
    // one the box took.
    if (shown == quorel::DownloadShown::Unfinished) title = QStringLiteral("Download not finished");
    if (dlbox->title() != title) dlbox->setTitle(title);
}

void main::setFirmwareEnabled(bool enabled) {
    Firmware->setEnabled(enabled);
}

main& instance() {
    if (!s_window) {
        // Known as the open window before its Open handler runs, so nothing reached from
        // there makes a second one.
        s_window = new main();
        main* w = s_window;
        w->Event_Open();
        w->show();
        return *w;
    }
    return *s_window;
}

bool isOpen() { return s_window != nullptr; }

void closeWindow() {
    if (s_window)
        s_window->close();
}

void fillMainHooks(quorel::WindowHooks& hooks) {
    hooks.main = []() -> quorel::MainWindowApi& { return instance(); };
    hooks.mainIsOpen = [] { return isOpen(); };
    hooks.mainClose = [] { closeWindow(); };
}

void installWindowHooks() {
    quorel::WindowHooks h = quorel::windowHooks();
    midiio::fillHooks(h);
    fillMainHooks(h);
    quorel::setWindowHooks(std::move(h));
}

} // namespace mainwindow
