/*
 * Builds eight lamps inside a group box, sizes them from the row's width, and keeps lamps, title
 * and databyte in step through display. A lamp click, setcaption and testout all end in display. A
 * click flips one lamp, then rebuilds the byte from all eight lit states rather than from
 * databyte.
 */
#include "controls/led8h.h"

#include <QGroupBox>

#include "controls/controlfont.h"
#include "controls/kelkey.h"
#include "platform/realtoint.h"

led8h::led8h(QWidget* parent) : QWidget(parent) {
    setGeometry(32, 32, 284, 76);
    setFocusPolicy(Qt::NoFocus);

    gb = new QGroupBox(QStringLiteral("Untitled"), this);
    gb->setGeometry(0, 0, 206, 56);
    gb->setFont(controls::controlfont("System", 0));
    gb->setStyleSheet(controls::groupboxstyle());

    // Design left edges, indexed by lamp. Lamps are created in the order given, but each is stored
    // at bit[i], so bit[] stays in bit order; Event_Open moves them all anyway.
    static constexpr std::array<int, 8> lefts{6, 30, 52, 78, 102, 127, 153, 171};
    static constexpr std::array<int, 8> order{0, 1, 2, 4, 5, 3, 6, 7};
    for (int i : order) {
        auto* k = new kelkey(gb);
        k->setGeometry(lefts[i], 27, 21, 21);
        k->layoutdesign(0);
        k->MouseDown = [this, i](int32_t x, int32_t y) { return bit_MouseDown(i, x, y); };
        bit[i] = k;
    }
    // The lamps open before the row does.
    for (kelkey* k : bit)
        k->Event_Open();
}

void led8h::Event_Open() {
    // Eight lamps with two-pixel gaps and margins fill the width. At the design width of 284: (284
    // - 27) / 8 = 32.125, so b = 32.
    const int32_t b = platform::toint((width() - 5 - 8 - 7 * 2) / 8.0);
    for (int i = 0; i < 8; ++i) {
        bit[i]->setcaption(std::to_string(i));
        bit[i]->resize(b, b);
        bit[i]->move(5 + i * (b + 2), 22);
    }
    // Height first, then width: 22 + 32 + 5 = 59 high, and 1 + 8 + 14 + 256 = 279 wide for b = 32.
    resize(width(), 22 + b + 5);
    resize(1 + 8 + 7 * 2 + 8 * b, height());
    gb->resize(gb->width(), height());
    gb->resize(width(), gb->height());
}

void led8h::display(uint8_t v) {
    for (int k = 0; k < 8; ++k)
        bit[k]->setlit((v & (1u << k)) != 0);
    // Hex without padding: 0xA5 shows "A5", but 0x05 shows "5".
    gb->setTitle(QString::fromStdString(caption) + QString::number(v, 16).toUpper());
    databyte = v;
    if (action) action(v);
}

bool led8h::bit_MouseDown(int32_t index, int32_t, int32_t) {
    if (!mousenab || index < 0 || index > 7) return false;
    // The byte is rebuilt from every lamp, so lamps lit by other means count as well.
    bit[index]->setlit(!bit[index]->lit);
    uint8_t v = 0;
    for (int k = 0; k < 8; ++k)
        if (bit[k]->lit) v |= static_cast<uint8_t>(1u << k);
    display(v);
    return false;
}

void led8h::setcaption(const std::string& t) {
    caption = t + " = $";
    display(0);
}

bool led8h::testout() {
    // Walks a single bit 1, 2, 4 … 128; doubling 128 gives 256 % 256 = 0, which returns true, and
    // the next call starts again at 1.
    databyte = databyte == 0 ? 1 : static_cast<uint8_t>((databyte * 2) % 256);
    display(databyte);
    return databyte == 0;
}
