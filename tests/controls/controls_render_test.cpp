// Renders the controls in their main states to PNG files for a person to look at.
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QPainter>
#include <gtest/gtest.h>

#include "controls/kelkey.h"
#include "controls/led8h.h"
#include "controls/mselect.h"
#include "controls/tckey.h"
#include "support/fakes.h"

namespace {

QString outFile(const QString& name) {
    return QDir(QString::fromStdString(testsupport::outputFolder())).filePath(name);
}

// Draws a widget on a light window background, 3x enlarged so the pixels can be seen.
void save(QWidget& w, const QString& name) {
    QImage img(w.size() + QSize(8, 8), QImage::Format_ARGB32);
    img.fill(QColor(0xEC, 0xEC, 0xEC));
    QPainter p(&img);
    w.render(&p, QPoint(4, 4));
    p.end();
    const QImage big = img.scaled(img.size() * 3, Qt::KeepAspectRatio, Qt::FastTransformation);
    ASSERT_TRUE(big.save(outFile(name))) << name.toStdString();
}

kelkey* placedKey(QWidget* parent, QRect g, const std::string& caption) {
    auto* k = new kelkey(parent);
    k->setGeometry(g);
    k->litcolor = QColor(0x80, 0xFF, 0x80);
    k->Textfont = "System";
    k->textsize = 0;
    k->Event_Open();
    k->setcaption(caption);
    return k;
}

} // namespace

TEST(ControlsRender, KeysInTheirStates) {
    QWidget board;
    board.resize(380, 80);
    placedKey(&board, {0, 0, 60, 28}, "Locate");
    placedKey(&board, {64, 0, 40, 28}, ">")->setlit(true);
    placedKey(&board, {108, 0, 40, 28}, "[]");
    auto* red = placedKey(&board, {152, 0, 45, 30}, "Abort");
    red->setcolor("red");
    red->setlit(true);
    auto* poz = placedKey(&board, {200, 0, 103, 28}, "00:00:00:00");
    poz->highlight = true;
    poz->offcolor = QColor(0xFF, 0xFF, 0xFF);
    poz->setkursor(3);
    auto* lit = placedKey(&board, {200, 40, 103, 28}, "01:23:45:12");
    lit->highlight = true;
    lit->setlit(true);
    lit->setkursor(7);
    placedKey(&board, {0, 40, 60, 28}, "");
    auto* open = placedKey(&board, {64, 40, 60, 28}, "open");
    open->setlit(true);
    save(board, "kelkey_states.png");
}

TEST(ControlsRender, PositionDisplay) {
    tckey t;
    t.setGeometry(0, 0, 150, 34);
    t.litcolor = QColor(0x80, 0xFF, 0x80);
    t.Textfont = "System";
    t.Event_Open();
    t.init();
    t.setpoz("10:59:59:24");
    save(t, "tckey.png");
}

TEST(ControlsRender, LedRowsAndSelector) {
    testsupport::FakeWindows w;
    QWidget board;
    board.resize(400, 120);
    auto* out = new led8h(&board);
    out->setGeometry(0, 0, 191, 46);
    out->Event_Open();
    out->setcaption("GPIO Output");
    out->display(0xA5);
    auto* in = new led8h(&board);
    in->setGeometry(0, 60, 191, 52);
    in->Event_Open();
    in->setcaption("GPIO Input");
    in->display(0x0F);

    auto* s = new mselect(&board);
    s->move(200, 0);
    s->GB1->setTitle("RS-422 Direction");
    s->Cb1->addItem("Master");
    s->Cb1->addItem("Slave");
    s->setwidth(150);
    auto* d = new mselect(&board);
    d->move(200, 50);
    d->GB1->setTitle("Disabled");
    d->Cb1->addItem("Off");
    d->setenabled(false);
    save(board, "led8h_mselect.png");
}
