/*
 * The ports window: one main window, reached through current, that lays its controls out at fixed
 * design coordinates, picks a MIDI back-end (the core kit first, then the device kit, else the
 * program quits) and passes the open keys, the sends and the link questions to the Ports object of
 * that back-end. instance() builds it, the constructor lays it out and makes its controls, and
 * Event_Open lists the ports and, with the device back-end, reopens the remembered ones. Only
 * closeWindow closes it: closeEvent stops the pump, lets a running save end or gives it up, then
 * releases the MIDI objects before Qt deletes the widgets. Saving the two logs runs on a
 * LogFileSave of its own, with a timer that shows its progress on the key.
 */
#include "midiports/midiio.h"

#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include "controls/controlfont.h"
#include "controls/kelkey.h"
#include "controls/textfit.h"
#include "midiports/midithread.h"
#include "midiports/trafficlog.h"
#include "platform/desktop.h"
#include "platform/menubar.h"
#include "platform/midikit/kit.h"
#include "platform/quitsignals.h"
#include "protocol/config.h"
#include "protocol/kelsr.h"
#include "protocol/midisr.h"
#include "protocol/quorelmenu.h"

namespace {

// The one live window: the constructor sets it, and closeEvent or the destructor clears it, so
// instance(), isOpen() and the hooks never reach a window that has closed.
midiio* current = nullptr;

// A function-local static, so a request set before any window exists is kept; the device
// back-end's callback reads it at each call and falls back to midisr::rqallconfig while it is
// empty.
std::function<void()>& configurationRequest() {
    static std::function<void()> request;
    return request;
}

} // namespace

namespace {

// The coordinates every place() call is given; the menu bar's height is added to the height when
// the window is sized.
constexpr int kDesignWidth = 584;
constexpr int kDesignHeight = 442;

// Places a control by window coordinates, also when it sits inside a group box.
void place(QWidget* w, int left, int top, int width, int height) {
    // Sums the positions of the ancestors up to the content widget or the window, so a list at
    // window x 20 inside GroupBox1 at x 5 gets a local x of 15.
    QPoint origin;
    for (QWidget* p = w->parentWidget(); p && p->parentWidget() && !p->isWindow();
         p = p->parentWidget()) {
        if (p->objectName() == QLatin1String("content")) break;
        origin += p->pos();
    }
    w->setGeometry(left - origin.x(), top - origin.y(), width, height);
}

QPushButton* pushButton(QWidget* parent, const char* name, const char* caption) {
    auto* b = new QPushButton(QString::fromLatin1(caption), parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setFont(controls::controlfont("System", 0));
    // Neither auto-default nor default, so pressing Return in a port list presses no key.
    b->setAutoDefault(false);
    b->setDefault(false);
    return b;
}

QGroupBox* groupBox(QWidget* parent, const char* name, const char* caption, int textSize) {
    auto* g = new QGroupBox(QString::fromLatin1(caption), parent);
    g->setObjectName(QString::fromLatin1(name));
    g->setFont(controls::controlfont("System", textSize));
    return g;
}

QComboBox* portList(QWidget* parent, const char* name) {
    auto* c = new QComboBox(parent);
    c->setObjectName(QString::fromLatin1(name));
    c->setFont(controls::controlfont("System", 0));
    // Editable without a completer or insertion, so a name can be shown in the edit field without
    // becoming a row; the lone "None" row stays until a back-end fills the list.
    c->setEditable(true);
    c->setCompleter(nullptr);
    c->setInsertPolicy(QComboBox::NoInsert);
    c->addItem(QStringLiteral("None"));
    c->setCurrentIndex(0);
    return c;
}

kelkey* openKey(QWidget* parent, const char* name) {
    auto* k = new kelkey(parent);
    k->setObjectName(QString::fromLatin1(name));
    k->textsize = 14;
    k->Textfont = "System";
    k->Bold = true;
    k->litcolor = QColor(0x80, 0xFF, 0x80);
    k->deltay = -5;
    // Without focus, a click on the key leaves the keyboard focus where it was.
    k->setFocusPolicy(Qt::NoFocus);
    return k;
}

} // namespace

midiio& midiio::instance() {
    // An open window is returned as it is; a new one is opened (lists filled, remembered ports
    // reopened) before it is shown, and WA_DeleteOnClose frees it after it closes.
    if (current) return *current;
    auto* w = new midiio();
    w->Event_Open();
    w->show();
    return *w;
}

bool midiio::isOpen() {
    return current != nullptr;
}

void midiio::fillHooks(quorel::WindowHooks& hooks) {
    // Each hook reads current at call time: once the window has closed, killing the thread and
    // closing do nothing, while asking for the window opens a new one.
    hooks.midiio = []() -> quorel::PortsWindowApi& { return instance(); };
    hooks.midiioIsOpen = [] { return isOpen(); };
    hooks.midiioKillThread = [] {
        if (current) current->killMidithread();
    };
    hooks.midiioClose = [] {
        if (current) current->closeWindow();
    };
}

void midiio::setConfigurationRequest(std::function<void()> request) {
    configurationRequest() = std::move(request);
}

midiio::midiio() {
    // current is set before any control exists, and fittexts runs last, once every control has
    // been made.
    current = this;
    setAttribute(Qt::WA_DeleteOnClose);
    Layout();
    CreateControls();
    controls::fittexts(*this);
}

midiio::~midiio() {
    if (current == this) current = nullptr;
}

void midiio::Layout() {
    std::map<std::string, std::function<bool()>> handlers;
    handlers["HelpManuals"] = [this] { return _HelpManuals_Action(); };
    setMenuBar(platform::buildMenuBar(quorel::quorelMenu(), handlers, this));

    setWindowTitle(QStringLiteral("Select Midi Input and Output Ports"));
    // A title bar and a minimize box; no close box (Hide hides the window) and no zoom box.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowMinimizeButtonHint);
    content_ = new QWidget(this);
    content_->setObjectName(QStringLiteral("content"));
    setCentralWidget(content_);
    // The menu bar's height is added so the content keeps its design height of 442 below it; the
    // window is then centred on the primary screen's free area.
    const int bar = menuBar()->sizeHint().height();
    setMinimumSize(64, 64);
    setMaximumSize(32000, 32000);
    resize(kDesignWidth, kDesignHeight + bar);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() -
             QPoint(kDesignWidth / 2, (kDesignHeight + bar) / 2));
}

void midiio::CreateControls() {
    QWidget* w = content_;
    GroupBox1 = groupBox(w, "GroupBox1", "Midi Input", 12);
    place(GroupBox1, 5, 0, 231, 79);
    midiin = portList(GroupBox1, "midiin");
    place(midiin, 20, 22, 210, 20);
    minopen = openKey(GroupBox1, "minopen");
    place(minopen, 20, 52, 80, 21);

    GroupBox2 = groupBox(w, "GroupBox2", "Midi Output", 12);
    place(GroupBox2, 248, 0, 231, 79);
    MidiOut = portList(GroupBox2, "MidiOut");
    place(MidiOut, 263, 22, 210, 20);
    moutopen = openKey(GroupBox2, "moutopen");
    place(moutopen, 263, 52, 65, 21);

    // Made before the first Event_Open, since device() hands midithread1 to the device back-end
    // when it is first built.
    makeMidithread();

    krefresk = pushButton(w, "krefresk", "Refresh");
    place(krefresk, 494, 7, 80, 20);
    khide = pushButton(w, "khide", "Hide");
    place(khide, 484, 414, 80, 20);

    inLog_ = new midiports::TrafficLog(QStringLiteral("Input Events"), this);
    eListin = new midiports::TrafficLogView(w);
    eListin->setObjectName(QStringLiteral("eListin"));
    eListin->setModel(inLog_);
    place(eListin, 5, 94, 572, 152);
    outLog_ = new midiports::TrafficLog(QStringLiteral("Output Events"), this);
    eListout = new midiports::TrafficLogView(w);
    eListout->setObjectName(QStringLiteral("eListout"));
    eListout->setModel(outLog_);
    place(eListout, 5, 258, 572, 152);

    kclear = pushButton(w, "kclear", "Clear");
    place(kclear, 216, 414, 80, 20);
    kinfo = pushButton(w, "kinfo", "Info");
    place(kinfo, 372, 414, 75, 20);

    GroupBox3 = groupBox(w, "GroupBox3", "mtc", 0);
    place(GroupBox3, 494, 39, 80, 43);
    mtcstr = new QLabel(QStringLiteral(" "), GroupBox3);
    mtcstr->setObjectName(QStringLiteral("mtcstr"));
    mtcstr->setFont(controls::controlfont("System", 0));
    mtcstr->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    mtcstr->setStyleSheet(QStringLiteral("color: black"));
    place(mtcstr, 504, 60, 60, 13);

    PushButton1 = pushButton(w, "PushButton1", "Save to midiio.txt");
    place(PushButton1, 29, 414, 161, 20);

    // Each press handler returns true, so the key takes the press as handled.
    minopen->MouseDown = [this](int32_t x, int32_t y) { return minopen_MouseDown(x, y); };
    moutopen->MouseDown = [this](int32_t x, int32_t y) { return moutopen_MouseDown(x, y); };
    connect(krefresk, &QPushButton::clicked, this, [this] { krefresk_Action(); });
    connect(khide, &QPushButton::clicked, this, [this] { khide_Action(); });
    connect(kclear, &QPushButton::clicked, this, [this] { kclear_Action(); });
    connect(kinfo, &QPushButton::clicked, this, [this] { kinfo_Action(); });
    connect(PushButton1, &QPushButton::clicked, this, [this] { PushButton1_Action(); });
    // A save that takes longer than this shows how far it has come on its key.
    saveProgress_ = new QTimer(this);
    // Four updates a second of the save key's percentage.
    saveProgress_->setInterval(250);
    connect(saveProgress_, &QTimer::timeout, this, [this] { showSaveProgress(); });

    // The keys' own Open handling comes before the window's.
    minopen->Event_Open();
    moutopen->Event_Open();
}

QAction* midiio::menuItem(const std::string& name) const {
    return platform::menuItem(menuBar(), name);
}

void midiio::Event_Open() {
    // The lists are filled first, so the remembered names are matched against the ports listed
    // now.
    Refreshmidi();
    minopen->setcaption("open");
    moutopen->setcaption("open");
    // Only the devices reopen what was remembered.
    if (backend_ != Backend::Device) return;
    const std::string in = config::getstring("midiin");
    // The remembered name is shown in the list only when that port was reopened; an empty setting
    // reopens nothing.
    if (!in.empty() && device().reopen(midiports::Port::Input, in))
        midiin->setEditText(QString::fromStdString(in));
    const std::string out = config::getstring("midiout");
    if (!out.empty() && device().reopen(midiports::Port::Output, out))
        MidiOut->setEditText(QString::fromStdString(out));
}

void midiio::Event_Close() {
    // Only the pump thread stops here; the MIDI objects are released later in closeEvent.
    killMidithread();
}

void midiio::Event_Resized() {
    // Layout resizes the window before CreateControls makes the lists, so a resize can arrive
    // while they are still null.
    if (!eListin) return;
    // Twelve pixels narrower than the window: at the design width of 584 this gives the lists'
    // 572.
    const int w = width() - 12;
    eListin->resize(w, eListin->height());
    eListout->resize(w, eListout->height());
}

void midiio::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    Event_Resized();
}

void midiio::closeWindow() {
    // Set before close() so closeEvent accepts this close; any close that does not come through
    // here is ignored.
    closing_ = true;
    close();
}

void midiio::closeEvent(QCloseEvent* event) {
    if (!closing_) {
        // Only the program closes this window; the user hides it with Hide.
        event->ignore();
        return;
    }
    Event_Close();
    // A running save may end first (a failure is told); one that takes too long is given up
    // and leaves the old file as it was.
    if (save_ && !save_->wait(saveGraceAtClose)) {
        // A save still running after the grace period is given up and gets one more second to
        // stop.
        save_->giveUp();
        save_->wait(std::chrono::seconds(1));
    }
    // Runs whether the save finished or was given up; it takes save_, so a later onEnded call
    // finds nothing to do.
    saveEnded();
    // The MIDI objects go now, not when Qt gets round to deleting the widgets, so no packet
    // reaches the protocol core through a window that is no longer open.
    releaseMidi();
    if (current == this) current = nullptr;
    event->accept();
}

void midiio::releaseMidi() {
    // The back-ends themselves stay until the window is deleted: one of them may be waiting
    // on a message box further up the stack.
    midithread1->setSource({});
    if (core_) core_->release();
    if (device_) device_->release();
}

midiports::PortsView midiio::view() {
    // Both back-ends get the same two lists and logs, and a callback that lights the keys from
    // whichever back-end is in use.
    return {midiin, MidiOut, inLog_, outLog_, [this] { drawState(); }};
}

midiports::CorePorts& midiio::core() {
    // Made on first use, with the window's controls as they are at that moment.
    if (!core_) core_ = std::make_unique<midiports::CorePorts>(view());
    return *core_;
}

midiports::DevicePorts& midiio::device() {
    if (!device_)
        device_ = std::make_unique<midiports::DevicePorts>(view(), midithread1, [] {
            if (configurationRequest())
                configurationRequest()();
            else
                midisr::rqallconfig();
        });
    return *device_;
}

midiports::Ports& midiio::ports() {
    // Any other back-end, None included, is answered by the core one, which is made if it does not
    // exist yet.
    if (backend_ == Backend::Device) return device();
    return core();
}

void midiio::drawState() {
    const midiports::PortsState state = ports().state();
    minopen->setlit(state.input);
    moutopen->setlit(state.output);
}

bool midiio::minopen_MouseDown(int32_t, int32_t) {
    if (backend_ == Backend::Device)
        device().winminopen();
    else
        core().macminopen();
    return true;
}

bool midiio::moutopen_MouseDown(int32_t, int32_t) {
    if (backend_ == Backend::Device)
        device().winmoutopen();
    else
        core().macmoutopen();
    return true;
}

bool midiio::winopenmidiin(const std::string& name) {
    // False without building or asking the device back-end while another one is in use.
    return backend_ == Backend::Device && device().winopenmidiin(name);
}

bool midiio::winopenmidiout(const std::string& name) {
    return backend_ == Backend::Device && device().winopenmidiout(name);
}

std::shared_ptr<midikit::WindowsMidiKit> midiio::winmidi() const {
    // These getters return null while their back-end was never made; unlike core() and device(),
    // they make none.
    return device_ ? device_->kit() : nullptr;
}

std::shared_ptr<midikit::MidiClientKit> midiio::client() const {
    return core_ ? core_->client() : nullptr;
}

std::shared_ptr<midikit::MidiEndpointKit> midiio::maccurrentsource() const {
    return core_ ? core_->currentSource() : nullptr;
}

std::shared_ptr<midikit::MidiEndpointKit> midiio::currentDestination() const {
    return core_ ? core_->currentDestination() : nullptr;
}

std::shared_ptr<mymacmidiport> midiio::macinport() const {
    return core_ ? core_->inputPort() : nullptr;
}

void midiio::krefresk_Action() {
    Refreshmidi();
}

void midiio::khide_Action() {
    hide();
}

bool midiio::_HelpManuals_Action() {
    kelsr::openpdffile();
    return true;
}

// Send entry points and traffic logs.

void midiio::chooseBackend() {
    // The core kit is preferred whenever both kits are available.
    if (midikit::coreKitAvailable())
        backend_ = Backend::Core;
    else if (midikit::deviceKitAvailable())
        backend_ = Backend::Device;
    else
        backend_ = Backend::None;
}

void midiio::Refreshmidi() {
    // A back-end is chosen only while none is: once Core or Device, it stays for the window's
    // life.
    if (backend_ == Backend::None) chooseBackend();
    switch (backend_) {
    case Backend::Core:
    case Backend::Device:
        ports().refresh();
        break;
    case Backend::None:
        platform::desktop().messageBox("Couldn't create a MIDI Client...");
        platform::requestQuit(1);
        break;
    }
}

void midiio::logSent(const char* prefix, const MidiMessageBlock& block) {
    // Logged only while the window shows, and before the send, so a refused message still has its
    // row.
    if (isVisible())
        outLog_->insertTop(prefix + kelsr::mb2hex(block, static_cast<int32_t>(block.size())));
}

bool midiio::outlong(const platform::MemoryBlock& block) {
    logSent("Output: Long Data ", block);
    // A refusal or failure shows a modal box, which runs the event loop: nothing of this window
    // is read after the back-end has answered.
    return ports().outlong(block);
}

void midiio::outshort(const MidiMessageBlock& block) {
    logSent("Output: Short Data ", block);
    outshort0(block);
}

void midiio::outshort0(const MidiMessageBlock& block) {
    ports().outshort(block);
}

bool midiio::inputLogVisible() const {
    // The list's own flag: the layout shows it and nothing hides it, so it holds while the
    // window is hidden too.
    return eListin &&
           !(eListin->testAttribute(Qt::WA_WState_ExplicitShowHide) && eListin->isHidden());
}

void midiio::insertInputRow(const std::string& text) {
    inLog_->insertTop(text);
}

void midiio::showWindow() {
    show();
    raise();
}

bool midiio::outputOpen() const {
    // The output key's lamp, as drawState last set it from the back-end's state.
    return moutopen->lit;
}

midiports::Ports* midiio::chosen() const {
    // Null while no back-end is available; the link questions below then give their empty or
    // negative answers.
    if (backend_ == Backend::Core) return core_.get();
    if (backend_ == Backend::Device) return device_.get();
    return nullptr;
}

quorel::LinkFacts midiio::link() const {
    return chosen() ? chosen()->link() : quorel::LinkFacts{};
}

bool midiio::portWentAway(uint64_t identity) const {
    return chosen() && chosen()->portWentAway(identity);
}

bool midiio::serviceWentAway(uint64_t identity) const {
    return chosen() && chosen()->serviceWentAway(identity);
}

bool midiio::roadSettled() {
    // With no back-end there is nothing to wait for, so the road counts as settled.
    return !chosen() || chosen()->roadSettled();
}

bool midiio::listenedFor(uint64_t number, std::chrono::milliseconds span) const {
    return chosen() && chosen()->listenedFor(number, span);
}

std::vector<std::string> midiio::otherSenders() const {
    return chosen() ? chosen()->otherSenders() : std::vector<std::string>{};
}

uint64_t midiio::longsSent() const {
    // Only the device back-end counts long sends and handovers; the core one answers 0 and
    // nothing.
    return backend_ == Backend::Device && device_ ? device_->longsSent() : 0;
}

std::optional<uint32_t> midiio::handedOver(uint64_t number) const {
    if (backend_ == Backend::Device && device_) return device_->handedOver(number);
    return {};
}

std::optional<uint32_t> midiio::heardIn() const {
    if (backend_ == Backend::Device && device_) return device_->heardIn();
    return {};
}

void midiio::setMtcText(const std::string& text) {
    mtcstr->setText(QString::fromStdString(text));
}

void midiio::kclear_Action() {
    inLog_->clear();
    outLog_->clear();
}

void midiio::kinfo_Action() {
    // The counters of the back-end in use; without its objects nothing was lost.
    std::pair<int32_t, int32_t> lost{0, 0};
    // The device back-end's counters when its kit exists, otherwise the core one's while it is in
    // use.
    if (winmidi())
        lost = device_->lost();
    else if (backend_ == Backend::Core && core_)
        lost = core_->lost();
    const auto [data, events] = lost;
    platform::desktop().messageBox(std::to_string(data) + " data blocks lost and " +
                                   std::to_string(events) + " events lost.");
}

void midiio::PushButton1_Action() {
    // One save at a time: the key stays disabled until it has ended.
    if (save_) return;
    const auto section = [](const char* header, const midiports::TrafficLog& log) {
        std::string head = header;
        // A log that dropped rows for its bounds says so under its header line.
        if (log.droppedRows()) head += "(" + log.droppedNote() + ")\n";
        // The header, a note when the log dropped rows, and a snapshot of the rows taken now.
        return midiports::LogFileSave::Section{std::move(head), log.snapshot()};
    };
    std::vector<midiports::LogFileSave::Section> sections;
    sections.push_back(section("***************** Midi In ***********************\n", *inLog_));
    sections.push_back(section("***************** Midi Out ***********************\n", *outLog_));
    // Written whole on a thread of its own from these snapshots, so the windows go on and
    // rows that arrive meanwhile change nothing in the file.
    save_ = std::make_unique<midiports::LogFileSave>(platform::programFile("midiio.txt"),
                                                     std::move(sections));
    save_->onEnded(this, [this] { saveEnded(); });
    // Disabled until saveEnded, which also puts the caption back.
    PushButton1->setEnabled(false);
    saveProgress_->start();
}

void midiio::showSaveProgress() {
    if (!save_) return;
    // At least 1, so an empty save divides by no zero; 300 of 1200 bytes shows 25%, and the
    // percentage never exceeds 100.
    const uint64_t total = std::max<uint64_t>(1, save_->totalBytes());
    const uint64_t percent = std::min<uint64_t>(100, save_->writtenBytes() * 100 / total);
    PushButton1->setText(QStringLiteral("Saving... %1%").arg(percent));
}

void midiio::saveEnded() {
    if (!save_) return;
    // save_ is moved out before anything else, so a second call (from closeEvent and from onEnded)
    // finds it empty, as does anything the message box lets run.
    const std::unique_ptr<midiports::LogFileSave> save = std::move(save_);
    saveProgress_->stop();
    PushButton1->setText(QStringLiteral("Save to midiio.txt"));
    PushButton1->setEnabled(true);
    // Only a failed save is told; one that finished or was given up ends silently.
    if (save->outcome() == midiports::LogFileSave::Outcome::Failed)
        platform::desktop().messageBox("Couldn't save " + save->path() + ": " + save->failure());
}

void midiio::makeMidithread() {
    // Parented to the window, so it is deleted with it.
    midithread1 = new midithread(this);
    // Only the device back-end has an object for the pump; it is read on every pass.
    midithread1->setSource([this] { return winmidi(); });
}

void midiio::killMidithread() {
    // Called on close and from the hook; the thread may not exist yet if a hook fires during
    // construction.
    if (midithread1) midithread1->Kill();
}
