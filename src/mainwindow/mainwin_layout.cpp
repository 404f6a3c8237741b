// The main window's 42 controls, made in design order. Each line is one control at its
// place in window coordinates; a control inside a group box becomes that box's child.

#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include "controls/controlfont.h"
#include "controls/led8h.h"
#include "controls/mselect.h"
#include "controls/tckey.h"
#include "mainwindow/mainwin.h"

namespace mainwindow {
namespace {

QFont systemFont(int size, bool bold = false) { return controls::controlfont("System", size, bold); }

} // namespace

// Order matters here: a control placed in a group box needs that box already made and placed,
// since place reads the box's window rect to turn window coordinates into the box's own. Example:
// GroupBox1 sits at (4, 237), so locatek, given (130, 306), lands at (126, 69) inside it. Nesting
// works the same way: modebox at (12, 66) lies inside gb1 at (3, 6).
void main::buildControls() {
    // Makes a control of type T as a child of group (the window when none) at the window
    // coordinates left, top with size width x height.
    auto place = [this](QWidget* w, QWidget* group, int left, int top, int width, int height) {
        w->setParent(group ? group : canvas_);
        // A control with no group goes on canvas_, whose origin is the window's, so nothing is
        // subtracted.
        const QPoint origin = group ? windowRect(group).topLeft() : QPoint(0, 0);
        w->setGeometry(left - origin.x(), top - origin.y(), width, height);
        // A child added after its parent is already showing stays hidden in Qt until it is shown.
        w->show();
    };
    // The box is made by the caller, so a subclass such as ClickGroupBox can go through the same
    // set-up.
    auto groupBox = [&](QGroupBox* g, QWidget* group, int l, int t, int w, int h,
                        const char* title, int size) {
        g->setTitle(QString::fromUtf8(title));
        g->setFont(systemFont(size));
        // The frame runs through the title, as on the selectors and LED rows: the layout
        // puts controls (the revision lines) a few pixels below a group's top edge.
        g->setStyleSheet(controls::groupboxstyle());
        place(g, group, l, t, w, h);
        return g;
    };
    auto pushButton = [&](QWidget* group, int l, int t, int w, int h, const char* text,
                          int size) {
        auto* b = new QPushButton(QString::fromUtf8(text));
        b->setFont(systemFont(size));
        b->setAutoDefault(false);
        place(b, group, l, t, w, h);
        return b;
    };
    auto staticText = [&](QWidget* group, int l, int t, int w, int h, const char* text,
                          int size, Qt::Alignment align) {
        auto* s = new QLabel(QString::fromUtf8(text));
        s->setFont(systemFont(size));
        // Whatever horizontal alignment is asked for, the text is centred vertically in its
        // height.
        s->setAlignment(align | Qt::AlignVCenter);
        s->setWordWrap(false);
        QPalette p = s->palette();
        // Static texts stay black whatever palette the style or parent would give them.
        p.setColor(QPalette::WindowText, Qt::black);
        s->setPalette(p);
        place(s, group, l, t, w, h);
        return s;
    };
    // Widths and tops given here are only a first place: setupSelectors sets most widths and
    // restacks the USB and RS-422 columns one selector height apart from midiid.
    auto selector = [&](QWidget* group, int l, int t, int w, int h) {
        auto* s = new mselect;
        // Selectors take no keyboard focus here: a key would change and write the entry.
        s->Cb1->setFocusPolicy(Qt::NoFocus);
        place(s, group, l, t, w, h);
        return s;
    };
    auto ledRow = [&](int l, int t, int w, int h) {
        auto* r = new led8h;
        r->mousenab = true;
        place(r, nullptr, l, t, w, h);
        return r;
    };
    auto modeButton = [&](int index, int l, int t, const char* text) {
        // It is made without a parent; place then puts it inside modebox, where the three radios
        // share one parent and so exclude each other.
        auto* m = new Mode_t(index, nullptr);
        m->setText(QString::fromUtf8(text));
        m->setFont(systemFont(12));
        // Qt emits clicked only for user clicks, not for setChecked, so this sets no mode and runs
        // no mode logic.
        m->setChecked(false);
        place(m, modebox, l, t, 142, 16);
        // Only a click reaches Mode_Action, which records umode and sets the selectors that the
        // mode implies.
        QObject::connect(m, &QRadioButton::clicked, this, [this, m] { Mode_Action(*m); });
        return m;
    };
    auto transportKey = [&](int index, int l) {
        auto* k = new kcmd_t(index, nullptr);
        k->layoutdesign(14);
        // Both transport keys sit on one row of GroupBox1: index 1 (Stop) at left 15 and index 0
        // (Play) at left 75.
        place(k, GroupBox1, l, 306, 39, 22);
        // kcmd_MouseDown sends the transport command and returns false.
        k->MouseDown = [this, k](int32_t x, int32_t y) { return kcmd_MouseDown(*k, x, y); };
        return k;
    };

    /* 1 */ showmidiio = pushButton(nullptr, 4, 398, 123, 20, "Select Midi Ports", 0);
    QObject::connect(showmidiio, &QPushButton::clicked, this, [this] { showmidiio_Action(); });
    /* 2 */ GroupBox1 = groupBox(new QGroupBox, nullptr, 4, 237, 180, 98, "Midi Machine Control", 0);
    /* 3 */ locatek = new kelkey;
    locatek->layoutdesign(14);
    place(locatek, GroupBox1, 130, 306, 45, 22);
    // The keypad opens modally from this press; its handler returns true.
    locatek->MouseDown = [this](int32_t x, int32_t y) { return locatek_MouseDown(x, y); };
    /* 4 */ mpoz = new tckey;
    mpoz->layoutdesign(0);
    mpoz->tallychange = true;
    mpoz->statuschange = true;
    mpoz->statstr = "\"\"\"\"";
    place(mpoz, GroupBox1, 23, 262, 140, 34);
    /* 5 */ kcmd[0] = transportKey(0, 75);
    /* 6 */ kcmd[1] = transportKey(1, 15);
    /* 7 */ revbox = new ClickGroupBox;
    // revbox gets no new box, because it must be the ClickGroupBox just made so that its MouseDown
    // can be set.
    groupBox(revbox, nullptr, 4, 340, 180, 44, "Revision", 0);
    // Presses on the revision texts inside also reach this handler and ask the box for its
    // revision.
    revbox->MouseDown = [this](int32_t x, int32_t y) { return revbox_MouseDown(x, y); };
    /* 8 */ mainrev = staticText(revbox, 9, 368, 166, 16, "mainrev", 11, Qt::AlignLeft);
    /* 9 */ corerev = staticText(revbox, 9, 354, 166, 16, "corerev", 11, Qt::AlignLeft);
    /* 10 */ gb1 = groupBox(new QGroupBox, nullptr, 3, 6, 180, 224, "Quorel Config", 0);
    /* 11 */ modebox = groupBox(new QGroupBox, gb1, 12, 66, 160, 70, "Mode", 12);
    /* 12 */ Mode[0] = modeButton(0, 17, 83, "Virtual Machine");
    /* 13 */ Mode[1] = modeButton(1, 18, 101, "Untitled");
    /* 14 */ Mode[2] = modeButton(2, 18, 118, "LTC->MTC(USB)");
    /* 15 */ Desc = new QListWidget;
    Desc->setFont(systemFont(10));
    Desc->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    Desc->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // At most one row of the description can be selected, and it cannot be dragged.
    Desc->setSelectionMode(QAbstractItemView::SingleSelection);
    Desc->setDragEnabled(false);
    place(Desc, gb1, 12, 138, 162, 88);
    /* 16 */ rs422dir = selector(gb1, 12, 27, 100, 40);
    // A new RS-422 direction reruns the mode logic, which may set tcsource, ireccmd or mreccmd and
    // then rebuilds the description.
    rs422dir->action1 = [this] { rs422dir_action1(); };
    /* 17 */ usbbox = groupBox(new QGroupBox, nullptr, 197, 119, 110, 304, "USB Midi", 0);
    /* 18 */ midiid = selector(usbbox, 202, 136, 100, 40);
    /* 19 */ onpoz = selector(usbbox, 203, 176, 100, 40);
    /* 20 */ miditc = selector(usbbox, 203, 216, 100, 40);
    /* 21 */ tallyrq = selector(usbbox, 203, 256, 100, 40);
    /* 22 */ rxlocate = selector(usbbox, 202, 296, 100, 40);
    /* 23 */ mreccmd = selector(usbbox, 202, 336, 100, 40);
    /* 24 */ mmididrv = selector(usbbox, 202, 376, 96, 40);
    /* 25 */ rs422box = groupBox(new QGroupBox, nullptr, 316, 119, 113, 304, "RS-422", 0);
    /* 26 */ connector = selector(rs422box, 322, 134, 100, 40);
    /* 27 */ devid = selector(rs422box, 322, 190, 100, 40);
    /* 28 */ ireccmd = selector(rs422box, 316, 238, 100, 40);
    /* 29 */ ireclen = selector(rs422box, 316, 276, 100, 40);
    /* 30 */ stopcmd = selector(rs422box, 316, 315, 100, 40);
    /* 31 */ dlbox = groupBox(new QGroupBox, nullptr, 197, 446, 232, 87, "Download", 16);
    /* 32 */ Download = pushButton(dlbox, 211, 474, 80, 22, "Enable", 16);
    QObject::connect(Download, &QPushButton::clicked, this, [this] { Download_Action(); });
    /* 33 */ Firmware = pushButton(dlbox, 311, 474, 98, 22, "Select File", 16);
    // The window opens with the download keys Locked; only "Enable" turns "Select File" on.
    Firmware->setEnabled(false);
    QObject::connect(Firmware, &QPushButton::clicked, this, [this] { Firmware_Action(); });
    /* 34 */ KReset = pushButton(dlbox, 211, 508, 80, 22, "Reset", 16);
    QObject::connect(KReset, &QPushButton::clicked, this, [this] { KReset_Action(); });
    /* 35 */ DCount = staticText(dlbox, 311, 508, 98, 20, "", 16, Qt::AlignRight);
    /* 36 */ gpout = ledRow(3, 430, 191, 46);
    // A change on the output LED row is sent to the box while the ports window's output is open.
    // gpin gets no action and only shows what gpinDisplay reports.
    gpout->action = [this](uint8_t value) { gpout_action(value); };
    /* 37 */ gpin = ledRow(4, 481, 191, 52);
    /* 38 */ masterbox = groupBox(new QGroupBox, nullptr, 197, 6, 232, 100, "Master", 0);
    /* 39 */ reference = selector(masterbox, 202, 24, 96, 40);
    /* 40 */ tcgstd = selector(masterbox, 322, 24, 96, 40);
    /* 41 */ tcsource = selector(masterbox, 202, 64, 96, 35);
    /* 42 */ vidrate1 = selector(masterbox, 322, 64, 96, 40);
}

} // namespace mainwindow
