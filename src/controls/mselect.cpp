#include "controls/mselect.h"

#include <QComboBox>
#include <QEvent>
#include <QGroupBox>

#include "controls/controlfont.h"
#include "protocol/midisr.h"

mselect::mselect(QWidget* parent) : QWidget(parent) {
    setGeometry(32, 32, 100, 40);
    setFocusPolicy(Qt::NoFocus);

    GB1 = new QGroupBox(QStringLiteral("Untitled"), this);
    GB1->setGeometry(0, 0, 100, 40);
    GB1->setFont(controls::controlfont("System", 12));
    GB1->setStyleSheet(controls::groupboxstyle());

    Cb1 = new QComboBox(GB1);
    Cb1->setGeometry(2, 15, 92, 16);
    Cb1->setFont(controls::controlfont("System", 12));
    Cb1->setEditable(false);
    Cb1->installEventFilter(this);

    // Bound after the design properties, so building the list raises no change.
    connect(Cb1, &QComboBox::currentIndexChanged, this, [this](int) { Cb1_Change(); });
}

void mselect::Cb1_Change() {
    const int index = Cb1->currentIndex();
    // With no row chosen there is no option to write.
    if (index >= 0) midisr::setconfig(Type, offset, static_cast<uint8_t>(index & 0xFF));
    if (action1) action1();
}

void mselect::Event_Open() {}

void mselect::setwidth(int32_t w) {
    resize(w, height());
    GB1->resize(width(), GB1->height());
    Cb1->resize(GB1->width() - 8, Cb1->height());
    resize(width(), 40);
    GB1->setGeometry(0, 0, GB1->width(), height());
    GB1->setFont(controls::controlfont("System", 12));
    Cb1->setGeometry(4, 15, Cb1->width(), 16);
    Cb1->setFont(controls::controlfont("System", 12));
}

void mselect::setenabled(bool e) {
    Cb1->setEnabled(e);
}

bool mselect::eventFilter(QObject* watched, QEvent* e) {
    // Scrolling past a selector would otherwise rewrite the box's configuration.
    if (watched == Cb1 && e->type() == QEvent::Wheel) return true;
    return QWidget::eventFilter(watched, e);
}
