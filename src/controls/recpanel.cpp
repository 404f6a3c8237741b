/*
 * Builds the panel's 24 track keys, seven record-select keys and three wide keys, and binds each
 * click to a handler with its index. alignsize lays them out from the panel's current size. The
 * arm bitmap reccmd sits behind all keys. Clicks flip bits in reccmd and set newcmd, and
 * updrectally repaints the lamps from the bitmap. The size setters always end in alignsize, which
 * also clears bytes 0..8.
 */
#include "controls/recpanel.h"

#include "controls/kelkey.h"
#include "protocol/kelsr.h"

namespace {

constexpr int kGap = 4;
constexpr int kColumns = 8;

// A key as the panel's design places it; alignsize gives it its place, caption and colours.
kelkey* designkey(QWidget* parent) {
    auto* k = new kelkey(parent);
    k->setGeometry(0, 0, 40, 23);
    k->layoutdesign(0);
    return k;
}

} // namespace

recpanel::recpanel(QWidget* parent) : QWidget(parent) {
    resize(designWidth, designHeight);
    setFocusPolicy(Qt::NoFocus);

    for (int i = 0; i < static_cast<int>(kelk.size()); ++i) {
        kelk[i] = designkey(this);
        // The index is captured by value, so each key reports its own position in kelk.
        kelk[i]->MouseDown = [this, i](int32_t x, int32_t y) { return kelk_MouseDown(i, x, y); };
    }
    for (int k = 0; k < static_cast<int>(areck.size()); ++k) {
        areck[k] = designkey(this);
        areck[k]->MouseDown = [this, k](int32_t x, int32_t y) { return areck_MouseDown(k, x, y); };
    }
    ArmAll = designkey(this);
    ArmAll->MouseDown = [this](int32_t x, int32_t y) { return ArmAll_MouseDown(x, y); };
    Editoff = designkey(this);
    Editoff->MouseDown = [this](int32_t x, int32_t y) { return Editoff_MouseDown(x, y); };
    editon = designkey(this);
    editon->MouseDown = [this](int32_t x, int32_t y) { return editon_MouseDown(x, y); };

    // The keys open before the panel does.
    for (kelkey* k : kelk)
        k->Event_Open();
    for (kelkey* k : areck)
        k->Event_Open();
    ArmAll->Event_Open();
    Editoff->Event_Open();
    editon->Event_Open();
}

void recpanel::Event_Open() {
    alignsize();
}

void recpanel::alignsize() {
    // R counts the optional rows above the track rows. At the design size with both rows shown:
    // rows = 5, rowh = (133 - 16) / 5 = 23, keyw = (352 - 28) / 8 = 40, step = 44.
    const int R = (showarec ? 1 : 0) + (showonoff ? 1 : 0);
    const int rows = 3 + R;
    const int rowh = (height() - (rows - 1) * kGap) / rows;
    const int keyw = (width() - (kColumns - 1) * kGap) / kColumns;
    const int step = keyw + kGap;

    for (kelkey* k : {ArmAll, editon, Editoff}) {
        k->setVisible(showonoff);
        // A wide key spans two columns and the gap between them: 2 * 40 + 4 = 84 at the design
        // width.
        k->resize(2 * keyw + kGap, k->height());
        k->setheight(rowh);
    }
    ArmAll->setcolor("red");
    editon->setcolor("red");
    // Arm All over columns 0-1, Edit Off over 3-4, Edit On over 6-7.
    ArmAll->setcaption("Arm All");
    editon->setcaption("Edit On");
    Editoff->setcaption("Edit Off");
    // Edit Off is lit at every layout, whatever Edit On showed before.
    Editoff->setlit(true);
    ArmAll->move(0, 0);
    Editoff->move(3 * step, 0);
    editon->move(6 * step, 0);

    // With the top row hidden, the record-select row moves up to y = 0.
    const int arectop = showonoff ? rowh + kGap : 0;
    static constexpr std::array<const char*, 7> areccaptions{"A1", "A2", "A3", "A4", "V", "A", "I"};
    for (int k = 0; k < static_cast<int>(areck.size()); ++k) {
        kelkey* key = areck[k];
        key->resize(keyw, key->height());
        key->setheight(rowh);
        key->move(k * step, arectop);
        key->setcolor("red");
        key->setVisible(showarec);
    }
    for (int k = 0; k < static_cast<int>(areck.size()); ++k)
        areck[k]->setcaption(areccaptions[k]);

    for (int i = 0; i < static_cast<int>(kelk.size()); ++i) {
        kelkey* key = kelk[i];
        key->resize(keyw, key->height());
        key->setheight(rowh);
        // Track rows start below the R optional rows. Key 9 with both rows shown sits in column 1,
        // row 3: x = 44, y = 3 * 27 = 81 at the design size.
        key->move((i % kColumns) * step, (R + i / kColumns) * (rowh + kGap));
        // Captions are 1-based track numbers shifted by bank1: bank1 = 0 gives "1" to "24".
        key->setcaption(std::to_string(i + bank1 + 1));
        key->setcolor("red");
    }

    // Byte 9 of the bitmap is left as it is.
    for (std::size_t b = 0; b < 9; ++b)
        reccmd[b] = 0;
}

bool recpanel::bitset(int32_t n) const {
    return kelsr::isbitset(reccmd, n);
}

void recpanel::updrectally() {
    for (int i = 0; i < static_cast<int>(kelk.size()); ++i)
        kelk[i]->setlit(bitset(i + bank1 + 8));
    for (int k = 0; k < static_cast<int>(areck.size()); ++k)
        areck[k]->setlit(bitset(k));
}

bool recpanel::kelk_MouseDown(int32_t index, int32_t, int32_t) {
    if (index < 0 || index >= static_cast<int32_t>(kelk.size())) return false;
    // Widened to 64 bits so a large bank1 cannot overflow the sum.
    const int64_t bit = int64_t{index} + bank1 + 8;
    // A bank that puts the key beyond the bitmap leaves it without a bit: nothing to toggle.
    if (bit < 0 || bit >= static_cast<int64_t>(bitmapBytes * 8)) return false;
    // The lamp takes the bit's new state as xorbit reports it.
    const bool b = kelsr::xorbit(reccmd, static_cast<int32_t>(bit));
    kelk[index]->setlit(b);
    newcmd = true;
    return false;
}

bool recpanel::areck_MouseDown(int32_t index, int32_t, int32_t) {
    // "I" is a lamp only.
    if (index < 0 || index >= 6) return false;
    const bool b = kelsr::xorbit(reccmd, index);
    areck[index]->setlit(b);
    newcmd = true;
    tarmf = true;
    return false;
}

bool recpanel::ArmAll_MouseDown(int32_t, int32_t) {
    ArmAll->setlit(!ArmAll->lit);
    // All nine bytes 0..8 are filled with the new state; byte 9 keeps its value.
    const uint8_t v = ArmAll->lit ? 0xFF : 0x00;
    for (std::size_t b = 0; b < 9; ++b)
        reccmd[b] = v;
    updrectally();
    newcmd = true;
    return false;
}

bool recpanel::Editoff_MouseDown(int32_t, int32_t) {
    editofff = true;
    // Edit Off marks a local change pending; Edit On does not.
    newcmd = true;
    Editoff->setlit(true);
    editon->setlit(false);
    return false;
}

bool recpanel::editon_MouseDown(int32_t, int32_t) {
    editonf = true;
    editon->setlit(true);
    Editoff->setlit(false);
    return false;
}

void recpanel::setwidth(int32_t w) {
    resize(w, height());
    alignsize();
}

void recpanel::setheight(int32_t h) {
    resize(width(), h);
    alignsize();
}

void recpanel::setwh(int32_t w, int32_t h) {
    // Width, then height, then one layout pass.
    resize(w, height());
    resize(width(), h);
    alignsize();
}
