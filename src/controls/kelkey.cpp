#include "controls/kelkey.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cstdint>
#include <iterator>

#include "controls/controlfont.h"
#include "controls/textfit.h"
#include "platform/realtoint.h"
#include "protocol/kelsr.h"

namespace {

// A corner arc 6 wide and 6 high (a radius of 3) in whole pixels: the rows nearest the top or
// bottom edge start this many pixels in from the side, the others at the side. One table
// serves all four corners of a face, an outline and a cursor block, so the corners are mirror
// images of one another.
constexpr int kArc[] = {2, 1};

// How far row y of a rounded rectangle `rows` high and `cols` wide starts in from each side;
// a narrow one keeps at least its middle column.
int arcInset(int y, int rows, int cols) {
    const int fromEdge = std::min(y, rows - 1 - y);
    const int in = fromEdge < static_cast<int>(std::size(kArc)) ? kArc[fromEdge] : 0;
    return std::min(in, (cols - 1) / 2);
}

// Fills columns first to last of row y; nothing when first lies past last (in 64 bits for a
// cursor block far off the key, whose span is empty then).
void fillSpan(QPainter& p, int64_t first, int64_t last, int y, const QColor& c) {
    if (first > last) return;
    p.fillRect(QRect(static_cast<int>(first), y, static_cast<int>(last - first + 1), 1), c);
}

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

        // Face, cursor block and outline are drawn a row of whole pixels at a time on the
        // same rounded rectangle, so nothing shows outside the outline and every corner is the
        // same arc mirrored. The last column and row are left out.
        const int w = W - 1, h = H - 1;
        QPainter p(&img);
        const QColor face = lit ? litcolor : offcolor;
        for (int y = 0; y < h; ++y) {
            const int in = arcInset(y, h, w);
            fillSpan(p, in, w - 1 - in, y, face);
        }

        if (highlight) {
            const int32_t bw = (textsize * 9) / 16;
            int32_t x0 = platform::toint(W / 2.0 - (21.0 * bw) / 4.0);
            if (x0 < 0) x0 = 0;
            // In 64 bits: an odd kursor must not overflow the position.
            int64_t x = x0 + int64_t{kursor} * bw;
            if (kursor > 5) x -= bw / 2;
            // Only over the face: a block at either end keeps to the key's corners.
            const QColor block = lit ? offcolor : litcolor;
            for (int y = 0; y < h && bw > 0; ++y) {
                const int in = arcInset(y, h, w), bin = arcInset(y, h, bw);
                fillSpan(p, std::max<int64_t>(x + bin, in),
                         std::min<int64_t>(x + bw - 1 - bin, w - 1 - in), y, block);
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

        // The outline: every pixel of the face with a side outside it. Along the top and
        // bottom rows that is the whole row; elsewhere the side pixels, widened where the
        // row above or below starts further in.
        const QColor black(0, 0, 0);
        for (int y = 0; y < h; ++y) {
            const int in = arcInset(y, h, w);
            const int next =
                (y == 0 || y == h - 1) ? w : std::max(arcInset(y - 1, h, w), arcInset(y + 1, h, w));
            const int end = std::min(w - 1 - in, std::max(in, next - 1));
            fillSpan(p, in, end, y, black);
            fillSpan(p, w - 1 - end, w - 1 - in, y, black);
        }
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
