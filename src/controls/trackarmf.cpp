#include "controls/trackarmf.h"

#include <QCloseEvent>
#include <QMenuBar>

#include "controls/recpanel.h"
#include "controls/textfit.h"
#include "platform/menubar.h"
#include "protocol/quorelmenu.h"

QPointer<trackarmf>& trackarmf::current() {
    static QPointer<trackarmf> w;
    return w;
}

trackarmf& trackarmf::instance() {
    QPointer<trackarmf>& w = current();
    if (!w) w = new trackarmf();
    return *w;
}

bool trackarmf::isOpen() {
    return !current().isNull();
}

trackarmf::trackarmf() : QWidget(nullptr) {
    // Close and minimise boxes; no zoom box, not resizable.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("TrackArm Cmds"));
    setFixedSize(228, 281);
    CreateControls();
    controls::fittexts(*this);
}

trackarmf::~trackarmf() {
    if (current() == this) current() = nullptr;
}

void trackarmf::CreateControls() {
    // Every item disabled: no handler of this window answers a menu command.
    menubar = platform::buildMenuBar(quorel::quorelMenu(), {}, this);

    recpanel1 = new recpanel(this);
    recpanel1->setObjectName(QStringLiteral("recpanel1"));
    recpanel1->setGeometry(4, 26, 220, 116);
    recpanel1->showarec = true;
    recpanel1->showonoff = true;
    recpanel1->trackwidth = 48;
    recpanel1->Event_Open();
}

void trackarmf::closeEvent(QCloseEvent* e) {
    // Gone at once for the accessor, even before Qt deletes the widget.
    if (current() == this) current() = nullptr;
    e->accept();
}
