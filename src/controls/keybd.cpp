#include "controls/keybd.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QPushButton>

#include "controls/controlfont.h"
#include "controls/kelkey.h"
#include "controls/screenplace.h"
#include "controls/textfit.h"
#include "protocol/kelsr.h"

namespace {

constexpr const char* kReset = "00:00:00:00";

QPushButton* bevelbutton(QWidget* parent, int x, int y, int w, int h, const char* text,
                         int textsize, bool bold) {
    auto* b = new QPushButton(QString::fromLatin1(text), parent);
    b->setGeometry(x, y, w, h);
    b->setFont(controls::controlfont("System", textsize, bold));
    b->setFocusPolicy(Qt::NoFocus);
    b->setAutoDefault(false);
    return b;
}

kelkey* designkey(QWidget* parent, int x, int y, int w, int h) {
    auto* k = new kelkey(parent);
    k->setGeometry(x, y, w, h);
    k->layoutdesign(0);
    return k;
}

} // namespace

QPointer<keybd>& keybd::current() {
    static QPointer<keybd> w;
    return w;
}

keybd& keybd::instance() {
    QPointer<keybd>& w = current();
    if (!w) {
        w = new keybd();
        w->Event_Open();
    }
    return *w;
}

bool keybd::isOpen() {
    return !current().isNull();
}

void keybd::closeAtQuit() {
    if (!isOpen()) return;
    keybd* w = current();
    w->quitting_ = true;
    w->close();
}

keybd::keybd() : QWidget(nullptr) {
    // Title bar only: no close, minimise or zoom box; a fixed size.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Keyboard"));
    setFixedSize(182, 257);
    CreateControls();
    controls::fittexts(*this);
    AddMenuHandlers();
}

keybd::~keybd() {
    if (current() == this) current() = nullptr;
    // A keypad that vanishes while shown must not leave its caller waiting.
    if (modal_) modal_->quit();
}

void keybd::CreateControls() {
    poz = designkey(this, 40, 10, 103, 28);
    poz->setFocusPolicy(Qt::StrongFocus);

    static constexpr std::array<std::array<int, 2>, 10> numkplace{{
        {67, 217},
        {10, 176},
        {67, 176},
        {125, 176},
        {10, 134},
        {68, 134},
        {125, 134},
        {10, 92},
        {67, 92},
        {125, 92},
    }};
    for (int i = 0; i < 10; ++i) {
        numk[i] = bevelbutton(this, numkplace[i][0], numkplace[i][1], 45, 30, "0", 0, false);
        connect(numk[i], &QPushButton::clicked, this, [this, i] { numk_Action(i); });
    }
    decpoz = bevelbutton(this, 10, 50, 35, 30, "-", 20, true);
    connect(decpoz, &QPushButton::clicked, this, [this] { decpoz_Action(); });
    BevelButton4 = bevelbutton(this, 54, 50, 75, 30, "Reset", 0, false);
    connect(BevelButton4, &QPushButton::clicked, this, [this] { BevelButton4_Action(); });
    incpoz = bevelbutton(this, 138, 50, 35, 30, "+", 20, true);
    connect(incpoz, &QPushButton::clicked, this, [this] { incpoz_Action(); });
    BevelButton6 = bevelbutton(this, 10, 10, 25, 28, "<", 20, true);
    connect(BevelButton6, &QPushButton::clicked, this, [this] { BevelButton6_Action(); });
    BevelButton7 = bevelbutton(this, 148, 10, 25, 28, ">", 20, true);
    connect(BevelButton7, &QPushButton::clicked, this, [this] { BevelButton7_Action(); });

    kabort = designkey(this, 10, 217, 45, 30);
    kabort->MouseDown = [this](int32_t x, int32_t y) { return kabort_MouseDown(x, y); };
    kok = designkey(this, 125, 217, 45, 30);
    kok->MouseDown = [this](int32_t x, int32_t y) { return kok_MouseDown(x, y); };

    QWidget* order[] = {poz,          numk[0], numk[1],      numk[2],      numk[3], numk[4],
                        numk[5],      numk[6], numk[7],      numk[8],      numk[9], decpoz,
                        BevelButton4, incpoz,  BevelButton6, BevelButton7, kabort,  kok};
    for (std::size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);

    // The keys that have a KeyDown handler; only poz takes the focus in practice.
    poz->installEventFilter(this);
    for (QPushButton* b : numk)
        b->installEventFilter(this);
    decpoz->installEventFilter(this);
    BevelButton4->installEventFilter(this);
    incpoz->installEventFilter(this);
    kabort->installEventFilter(this);

    // The keys open before the window does.
    poz->Event_Open();
    kabort->Event_Open();
    kok->Event_Open();
}

void keybd::AddMenuHandlers() {
    menuHandlers["Untitled1"] = [this] { return _Untitled1_Action(); };
    menuHandlers["Untitled"] = [this] { return _Untitled_Action(); };
}

bool keybd::_Untitled1_Action() {
    return true;
}
bool keybd::_Untitled_Action() {
    return true;
}

void keybd::Event_Open() {
    config::getwindowpoz(*this);
    for (int i = 0; i < 10; ++i)
        numk[i]->setText(QString(QChar(48 + i)));
    poz->highlight = true;
    poz->offcolor = QColor(0xFF, 0xFF, 0xFF);
    kabort->setcolor("red");
    kabort->lit = true;
    kok->lit = true;
    kok->textsize = 12;
    kabort->textsize = 12;
    kabort->setcaption("Abort");
    kok->setcaption("OK");
    poz->setcaption(kReset);
}

void keybd::Event_Activate() {
    kvalid = false;
    cursor = 3;
    poz->setkursor(3);
    poz->setFocus(Qt::ActiveWindowFocusReason);
}

void keybd::Event_Close() {
    config::putwindowpoz(*this);
}

void keybd::ShowModal() {
    QPointer<keybd> self(this);
    QEventLoop loop;
    setWindowModality(Qt::ApplicationModal);
    modal_ = &loop;
    // Application-modal where nobody can see it, the keypad would hold every window: a stored
    // place off every screen (a monitor unplugged since, a hand-edited file) is moved first,
    // and again once the window manager has framed it and the frame's size is known (event()).
    requested_ = pos();
    placeOnScreen();
    show();
    placeOnScreen();
    framePending_ = controls::ownFrame(*this).isNull();
    activateWindow();
    // Hiding ends the loop; a keypad hidden while it was being shown never enters it.
    if (isVisible()) loop.exec();
    if (self) modal_ = nullptr;
}

void keybd::placeOnScreen() {
    placedWith_ = controls::windowFrame(*this);
    // From the place asked for, not from a placement with a frame presumed wrongly: moved no
    // further than the real frame needs.
    controls::moveOntoNearestScreen(*this, requested_, placedWith_);
}

bool keybd::event(QEvent* e) {
    // The window manager frames the window after it is shown; its frame moves the keypad's
    // client area, and Qt learns the frame then.
    if (framePending_ && (e->type() == QEvent::Move || e->type() == QEvent::Resize ||
                          e->type() == QEvent::WindowActivate)) {
        if (const QMargins frame = controls::ownFrame(*this); !frame.isNull()) {
            framePending_ = false;
            if (frame != placedWith_) placeOnScreen();
        }
    }
    if (e->type() == QEvent::WindowActivate) {
        Event_Activate();
    } else if (e->type() == QEvent::WindowStateChange) {
        // A window manager may hand a restored window back without taking its activation
        // first, so no activation comes; coming back is coming back to the keypad all the same.
        const auto* change = static_cast<QWindowStateChangeEvent*>(e);
        if ((change->oldState() & Qt::WindowMinimized) && !isMinimized()) Event_Activate();
    }
    return QWidget::event(e);
}

void keybd::closeEvent(QCloseEvent* e) {
    if (!quitting_) {
        // Only the application's end closes the keypad; anyone else asking is abandoning
        // the entry, and the caller finds this same keypad, hidden, saying Abort.
        e->ignore();
        kvalid = false;
        hide();
        return;
    }
    Event_Close();
    // A closed keypad is gone: the next use makes a new one.
    if (current() == this) current() = nullptr;
    e->accept();
}

void keybd::hideEvent(QHideEvent* e) {
    QWidget::hideEvent(e);
    if (!e->spontaneous()) framePending_ = false;
    // Minimising (or showing the desktop) hides the window spontaneously: the entry goes on,
    // and the keypad's own hide after OK or Abort is what ends the modal show.
    if (modal_ && !e->spontaneous()) modal_->quit();
}

std::string keybd::keytext(int qtkey, const QString& text) {
    switch (qtkey) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return "\r";
    case Qt::Key_Escape:
        return "\x1B";
    case Qt::Key_Left:
        return "\x1C";
    case Qt::Key_Right:
        return "\x1D";
    case Qt::Key_Up:
        return "\x1E";
    case Qt::Key_Down:
        return "\x1F";
    default:
        return text.toStdString();
    }
}

bool keybd::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, e);
    const auto* ke = static_cast<QKeyEvent*>(e);
    const std::string k = keytext(ke->key(), ke->text());
    // No handler consumes the key.
    if (watched == poz) return poz_KeyDown(k);
    for (int i = 0; i < 10; ++i)
        if (watched == numk[i]) return numk_KeyDown(i, k);
    if (watched == decpoz) return decpoz_KeyDown(k);
    if (watched == BevelButton4) return BevelButton4_KeyDown(k);
    if (watched == incpoz) return incpoz_KeyDown(k);
    if (watched == kabort) return kabort_KeyDown(k);
    return false;
}

bool keybd::poz_KeyDown(const std::string& key) {
    kdown(key);
    return false;
}

void keybd::numk_Action(int32_t index) {
    addkey(std::string(1, static_cast<char>(48 + index)));
}

bool keybd::numk_KeyDown(int32_t, const std::string& key) {
    kdown(key);
    return false;
}

void keybd::decpoz_Action() {
    decpoz1();
}

bool keybd::decpoz_KeyDown(const std::string& key) {
    kdown(key);
    return false;
}

void keybd::BevelButton4_Action() {
    cursor = 0;
    poz->kursor = 0;
    poz->setcaption(kReset);
}

bool keybd::BevelButton4_KeyDown(const std::string& key) {
    kdown(key);
    return false;
}

void keybd::incpoz_Action() {
    incpoz1();
}

bool keybd::incpoz_KeyDown(const std::string& key) {
    kdown(key);
    return false;
}

void keybd::BevelButton6_Action() {
    deckursor();
    poz->redraw();
}

void keybd::BevelButton7_Action() {
    inckursor();
}

bool keybd::kabort_MouseDown(int32_t, int32_t) {
    kvalid = false;
    instance().hide();
    return false;
}

bool keybd::kabort_KeyDown(const std::string& key) {
    kdown(key);
    return false;
}

bool keybd::kok_MouseDown(int32_t, int32_t) {
    kvalid = true;
    instance().hide();
    return false;
}

void keybd::inckursor() {
    ++cursor;
    if (cursor == 2 || cursor == 5 || cursor == 8)
        ++cursor;
    else if (cursor == 11)
        cursor = 10;
    poz->setkursor(cursor);
}

void keybd::deckursor() {
    --cursor;
    if (cursor == -1)
        cursor = 0;
    else if (cursor == 2 || cursor == 5 || cursor == 8)
        --cursor;
    poz->setkursor(cursor);
}

void keybd::addkey(const std::string& d) {
    const QString t = QString::fromStdString(poz->caption);
    const QString n = t.left(cursor) + QString::fromStdString(d) + t.mid(cursor + 1, 11);
    poz->setcaption(n.toStdString());
    inckursor();
}

void keybd::incpoz1() {
    poz->setcaption(kelsr::inctcstr(poz->caption, tcstd));
}

void keybd::decpoz1() {
    poz->setcaption(kelsr::dectcstr(poz->caption, tcstd));
}

void keybd::kdown(const std::string& k) {
    if (k.empty()) return;
    const auto c = static_cast<unsigned char>(k[0]);
    switch (c) {
    case 13:
        kvalid = true;
        instance().hide();
        break;
    case 27:
        kvalid = false;
        instance().hide();
        break;
    case 28:
        deckursor();
        break;
    case 29:
        inckursor();
        break;
    case 30:
        incpoz1();
        break;
    case 31:
        decpoz1();
        break;
    default:
        if (c >= '0' && c <= '9') addkey(k);
        break;
    }
}

std::string keybd::title() const {
    return windowTitle().toStdString();
}
int32_t keybd::left() const {
    return x();
}
int32_t keybd::top() const {
    return y();
}
void keybd::setLeft(int32_t left) {
    move(left, y());
}
void keybd::setTop(int32_t top) {
    move(x(), top);
}
