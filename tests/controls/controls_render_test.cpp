// Renders the controls in their main states to PNG files for a person to look at, and checks in
// each render what a window shows of them: a key's face, corners and outline where it was
// placed, its caption, and the lamps of a row.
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

const QRgb kBackground = qRgb(0xEC, 0xEC, 0xEC);
const QPoint kMargin(4, 4);

// Draws a widget on a light window background and saves it 3x enlarged, so the pixels can be
// seen; returns the picture at its own size, the widget at kMargin.
QImage save(QWidget& w, const QString& name) {
    QImage img(w.size() + QSize(8, 8), QImage::Format_RGB32);
    img.fill(kBackground);
    QPainter p(&img);
    w.render(&p, kMargin);
    p.end();
    const QImage big = img.scaled(img.size() * 3, Qt::KeepAspectRatio, Qt::FastTransformation);
    EXPECT_TRUE(big.save(outFile(name))) << name.toStdString();
    return img;
}

// What the render shows of a key placed on board: the key's own rules (kelkey.cpp) say its
// face fills the rows between the outline, the outermost corner pixel and the last column show
// what lies around the key, and the top row is outline.
struct ShownKey {
    QImage img; // shared, not copied
    QRect r;    // the key in img

    ShownKey(const QImage& shot, const QWidget& board, const kelkey& k)
        : img(shot), r(QRect(k.mapTo(&board, QPoint(0, 0)) + kMargin, k.size())) {}
    QRgb at(int x, int y) const { return img.pixel(r.topLeft() + QPoint(x, y)); }
    // Above the caption's reach, and clear of the outline.
    QRgb face() const { return at(2, 2); }
    // Whether a pixel of the colour lies inside the outline.
    bool inside(QRgb c) const {
        for (int y = 1; y < r.height() - 2; ++y)
            for (int x = 2; x < r.width() - 3; ++x)
                if (at(x, y) == c) return true;
        return false;
    }
};

void expectKeyShape(const ShownKey& k, const QWidget& board, const char* what) {
    SCOPED_TRACE(what);
    const QRgb around = board.palette().color(QPalette::Window).rgb();
    EXPECT_EQ(k.at(0, 0), around) << "the rounded corner";
    EXPECT_EQ(k.at(k.r.width() - 1, k.r.height() / 2), around) << "the last column";
    EXPECT_EQ(k.at(k.r.width() / 2, 0), qRgb(0, 0, 0)) << "the outline";
    EXPECT_EQ(k.at(0, k.r.height() / 2), qRgb(0, 0, 0)) << "the outline";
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
    auto* locate = placedKey(&board, {0, 0, 60, 28}, "Locate");
    auto* play = placedKey(&board, {64, 0, 40, 28}, ">");
    play->setlit(true);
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
    auto* blank = placedKey(&board, {0, 40, 60, 28}, "");
    auto* open = placedKey(&board, {64, 40, 60, 28}, "open");
    open->setlit(true);
    const QImage shot = save(board, "kelkey_states.png");

    const QRgb green = qRgb(0x80, 0xFF, 0x80), grey = qRgb(0xD0, 0xD0, 0xD0);
    const QRgb black = qRgb(0, 0, 0), white = qRgb(0xFF, 0xFF, 0xFF);
    // kelkey has no meta-object of its own: findChildren<kelkey*> would list every widget.
    for (QWidget* child : board.findChildren<QWidget*>()) {
        const auto* k = dynamic_cast<const kelkey*>(child);
        ASSERT_TRUE(k);
        expectKeyShape(ShownKey(shot, board, *k), board, k->caption.c_str());
    }

    const ShownKey unlitKey(shot, board, *locate), litKey(shot, board, *play);
    EXPECT_EQ(unlitKey.face(), grey);
    EXPECT_TRUE(unlitKey.inside(black)) << "the caption";
    EXPECT_EQ(litKey.face(), green);
    EXPECT_TRUE(litKey.inside(black)) << "the caption";
    const ShownKey abort(shot, board, *red);
    EXPECT_EQ(abort.face(), qRgb(0xFF, 0, 0));
    EXPECT_TRUE(abort.inside(white)) << "a red key's caption is white";
    const ShownKey empty(shot, board, *blank);
    EXPECT_EQ(empty.face(), grey);
    EXPECT_FALSE(empty.inside(black)) << "no caption, no text";
    // The cursor block is drawn in the colour the face is not.
    const ShownKey entry(shot, board, *poz), shown(shot, board, *lit);
    EXPECT_EQ(entry.face(), white);
    EXPECT_TRUE(entry.inside(green)) << "the cursor block";
    EXPECT_EQ(shown.face(), green);
    EXPECT_TRUE(shown.inside(grey)) << "the cursor block";
}

TEST(ControlsRender, PositionDisplay) {
    QWidget board;
    board.resize(150, 34);
    auto* t = new tckey(&board);
    t->setGeometry(0, 0, 150, 34);
    t->litcolor = QColor(0x80, 0xFF, 0x80);
    t->Textfont = "System";
    t->Event_Open();
    t->init();
    t->setpoz("10:59:59:24");
    const ShownKey shown(save(board, "tckey.png"), board, *t);
    expectKeyShape(shown, board, "position");
    EXPECT_EQ(shown.face(), qRgb(0x80, 0xFF, 0x80)) << "the display is lit";
    EXPECT_TRUE(shown.inside(qRgb(0, 0, 0))) << "the position";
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
    const QImage shot = save(board, "led8h_mselect.png");

    // Each lamp lit exactly when its bit is set; the selectors are Qt's own widgets, drawn by
    // the style: of them the picture is for a person to look at.
    for (auto [row, byte] : {std::pair{out, 0xA5}, {in, 0x0F}})
        for (int bit = 0; bit < 8; ++bit) {
            const ShownKey lamp(shot, board, *row->bit[bit]);
            expectKeyShape(lamp, board, row->gb->title().toUtf8().constData());
            EXPECT_EQ(lamp.face(),
                      (byte >> bit) & 1 ? qRgb(0x80, 0xFF, 0x80) : qRgb(0xD0, 0xD0, 0xD0))
                << row->gb->title().toStdString() << ", lamp " << bit;
            EXPECT_TRUE(lamp.inside(qRgb(0, 0, 0))) << "its number";
        }
}
