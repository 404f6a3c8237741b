#include "controls/kelkey.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>

#include "controls/controlfont.h"
#include "controls/textfit.h"
#include "platform/realtoint.h"
#include "protocol/kelsr.h"

namespace {

// Corner arcs 6 wide and 6 high: a radius of 3.
constexpr qreal kCorner = 3.0;

} // namespace

kelkey::kelkey(QWidget* parent) : QWidget(parent) {}

void kelkey::layoutdesign(int32_t size) {
    litcolor = QColor(0x80, 0xFF, 0x80);
    Textfont = "System";
    caption = "Caption";
    Bold = true;
    deltay = -5;
    textsize = size;
    setFocusPolicy(Qt::NoFocus);
}

void kelkey::Event_Open() {
    textsize = (height() * 4) / 7;
}

void kelkey::Event_Paint() {
    redraw();
}

QFont kelkey::captionfont() const {
    return controls::fitfont(controls::controlfont(Textfont, textsize, Bold, underline, Italic),
                             controls::shownTexts(*this));
}

void kelkey::redraw() {
    const int W = width();
    const int H = height();
    deltay = (-H) / 8;
    ++redraws_;

    // A fresh picture each time, so the control never shows a half-drawn key. Its last
    // column and row stay transparent: the parent's background shows there.
    const qreal dpr = devicePixelRatioF();
    QImage img;
    if (W > 0 && H > 0) {
        img = QImage(platform::toint(W * dpr), platform::toint(H * dpr),
                     QImage::Format_ARGB32_Premultiplied);
        img.setDevicePixelRatio(dpr);
        img.fill(Qt::transparent);

        // Face and outline are one rounded rectangle. A one-pixel pen on whole coordinates
        // covers the pixels right of and below the line, so the face is filled and edged
        // in its own colour on the outline's rectangle, and the outline later covers that
        // edge exactly, corners included.
        const QRectF shape(0, 0, W - 2, H - 2);
        QPainter p(&img);
        const QColor face = lit ? litcolor : offcolor;
        p.setPen(QPen(face, 0));
        p.setBrush(face);
        p.drawRoundedRect(shape, kCorner, kCorner);
        p.setPen(Qt::NoPen);

        if (highlight) {
            const int32_t w = (textsize * 9) / 16;
            int32_t x0 = platform::toint(W / 2.0 - (21.0 * w) / 4.0);
            if (x0 < 0) x0 = 0;
            // In 64 bits: an odd kursor must not overflow the position.
            int64_t x = x0 + int64_t{kursor} * w;
            if (kursor > 5) x -= w / 2;
            if (w > 0) {
                // Only over the face: a block at either end keeps to the key's corners.
                p.setCompositionMode(QPainter::CompositionMode_SourceAtop);
                p.setBrush(lit ? offcolor : litcolor);
                p.drawRoundedRect(QRectF(static_cast<qreal>(x), 0, w, H - 1), kCorner, kCorner);
                p.setCompositionMode(QPainter::CompositionMode_SourceOver);
            }
        }

        if (!caption.empty()) {
            const QString text = QString::fromStdString(caption);
            const QFont f = captionfont();
            p.setFont(f);
            p.setPen(lit ? TextLitcolor : TextOffColor);
            const qreal textwidth = QFontMetricsF(f).horizontalAdvance(text);
            const int32_t tx = platform::toint(W / 2.0 - textwidth / 2.0);
            const int32_t ty = platform::toint(H / 2.0 + textsize / 2.0);
            p.drawText(QPointF(tx, ty + deltay), text);
        }

        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(QColor(0, 0, 0), 0));
        p.drawRoundedRect(shape, kCorner, kCorner);
    }
    picture_ = img;

    // Show it now, not at the next event-loop turn; a paint in progress copies it itself.
    if (!painting_) {
        fresh_ = true;
        repaint();
        fresh_ = false;
    }
}

void kelkey::paintEvent(QPaintEvent*) {
    if (!fresh_) {
        painting_ = true;
        Event_Paint();
        painting_ = false;
    }
    if (picture_.isNull()) return;
    QPainter p(this);
    p.drawImage(QPointF(0, 0), picture_);
}

void kelkey::mousePressEvent(QMouseEvent* event) {
    if (!MouseDown) {
        event->ignore();
        return;
    }
    const QPointF pos = event->position();
    MouseDown(platform::toint(pos.x()), platform::toint(pos.y()));
    event->accept();
}

void kelkey::setcaption(const std::string& text) {
    if (kelsr::sametext(text, caption)) return;
    caption = text;
    redraw();
}

void kelkey::setlit(bool on) {
    if (on == lit) return;
    lit = on;
    redraw();
}

void kelkey::setcolor(const std::string& name) {
    if (kelsr::sametext(name, "red")) {
        litcolor = QColor(0xFF, 0x00, 0x00);
        TextLitcolor = QColor(0xFF, 0xFF, 0xFF);
    } else if (kelsr::sametext(name, "lime")) {
        litcolor = QColor(0x00, 0xFF, 0x00);
        TextLitcolor = QColor(0x00, 0x00, 0x00);
    }
    redraw();
}

void kelkey::setkursor(int32_t index) {
    if (index == kursor) return;
    kursor = index;
    redraw();
}

void kelkey::setheight(int32_t h) {
    resize(width(), h);
    textsize = (height() * 4) / 7;
}

void kelkey::tag2caption() {
    setcaption(kelsr::cmd2caption(Tag));
    if (Tag == 18)
        setcolor("Red");
    else if (Tag == 19)
        setlit(true);
}

void kelkey::settag(int32_t code) {
    if (code == Tag) return;
    Tag = code;
    tag2caption();
}

void kelkey::settagnum(int32_t n) {
    Tag = n;
    setcaption(std::to_string(n));
}
