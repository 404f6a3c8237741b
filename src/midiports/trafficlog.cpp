/*
 * Keeps the ports window's traffic logs, shows them and saves them. RowStore packs each row as a
 * length prefix and its bytes into shared blocks, counting live rows per block so a block goes
 * once all its rows are released. TrafficLog is a list model over two deques, rows put on top and
 * rows appended below, and drops the oldest rows in batches at a row or byte cap. TrafficLogView
 * draws the model with one fixed row height, its scroll bar counting rows. LogFileSave writes
 * snapshots on a thread of its own; a snapshot holds the blocks, so the log may change meanwhile.
 */
#include "midiports/trafficlog.h"

#include <QHeaderView>
#include <QIODevice>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "platform/wholefilewriter.h"

namespace midiports {

namespace {

// Shared blocks are this size, so small rows cost one allocation per block rather than one each.
constexpr std::size_t kBlockSize = 256 * 1024;
// Rows longer than this get a block of their own, so a long SysEx dump never wastes the rest
// of a shared block.
constexpr std::size_t kOwnBlock = kBlockSize / 8;

// Bytes of the length prefix: one per 7 bits of n, at least one. For n = 200, 200 >= 0x80, so n
// becomes 1 and the length is 2; for n = 0 it is 1.
std::size_t prefixLength(std::size_t n) {
    std::size_t len = 1;
    while (n >= 0x80) {
        n >>= 7;
        ++len;
    }
    return len;
}

// Hands the style a row's text only as far as the row can show it: laying out a whole 16 KiB
// SysEx dump (some 49,000 characters) for each row in view made one paint cost a quarter of a
// second, so a flood of them left the user-interface thread painting.
class RowDelegate final : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

  protected:
    // Measures the narrowest printable ASCII advance once per font, then cuts the text to what the
    // row's width can show plus a margin: a 400-pixel row in a font whose narrowest character is 6
    // pixels keeps 2 * 400 / 6 + 16 = 149 characters.
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        // Measured again only when the font changes; the cache is mutable because this override is
        // const.
        if (narrowest_ < 0 || option->font != font_) {
            font_ = option->font;
            narrowest_ = INT_MAX;
            for (char16_t c = 0x20; c < 0x7F; ++c)
                narrowest_ = std::min(narrowest_, option->fontMetrics.horizontalAdvance(QChar(c)));
        }
        // A font with a zero-width printable character gives no bound, so the text stays whole;
        // this also keeps the division below from dividing by zero.
        if (narrowest_ <= 0) return;
        // Twice what fits side by side, since kerning may set a run tighter than its
        // characters one by one.
        const qsizetype keep = 2 * qsizetype(std::max(0, option->rect.width())) / narrowest_ + 16;
        if (option->text.size() <= keep) return;
        // Only ASCII is known to be no narrower than narrowest_; other text is drawn whole.
        for (qsizetype i = 0; i < keep; ++i)
            if (option->text[i].unicode() >= 0x80) return;
        option->text.truncate(keep);
    }

  private:
    mutable QFont font_;
    mutable int narrowest_ = -1; // not measured yet
};

} // namespace

// Places the row and writes its length prefix, lowest 7 bits first with the top bit set on every
// byte but the last, then the text with no terminator. The returned pointer is the row's handle
// for text and release. A row needing more than kOwnBlock bytes gets an exact-size block holding
// that one live row.
const char* RowStore::add(std::string_view text) {
    const std::size_t need = prefixLength(text.size()) + text.size();
    char* at;
    if (need > kOwnBlock) {
        blocks_.push_back({std::make_shared_for_overwrite<char[]>(need), need, 1});
        allocated_ += need;
        at = blocks_.back().data.get();
    } else {
        // The current shared block cannot hold the row: its tail stays unused and a fresh block
        // takes new rows. Pushing onto a deque leaves existing elements in place, so shared_ and
        // other blocks stay valid.
        if (need > left_) {
            Block* old = shared_;
            blocks_.push_back({std::make_shared_for_overwrite<char[]>(kBlockSize), kBlockSize, 0});
            allocated_ += kBlockSize;
            shared_ = &blocks_.back();
            free_ = shared_->data.get();
            left_ = kBlockSize;
            // The block given up may hold no row any more.
            if (old && old->live == 0) freeBlock(*old);
        }
        // live counts the rows in the block; release lowers it, and the block is freed at zero
        // unless rows still go into it.
        ++shared_->live;
        at = free_;
        free_ += need;
        left_ -= need;
    }
    char* p = at;
    std::size_t n = text.size();
    // For 200 bytes of text this writes 0xC8 (the low 7 bits, 72, with the top bit) and then 0x01.
    while (n >= 0x80) {
        *p++ = static_cast<char>((n & 0x7F) | 0x80);
        n >>= 7;
    }
    *p++ = static_cast<char>(n);
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
    return at;
}

// Reads the prefix back: each byte with its top bit set gives 7 more bits, lowest first, and the
// first byte without it ends the length. 0xC8 0x01 gives 72 | 1 << 7 = 200.
std::string_view RowStore::text(const char* row) {
    std::size_t n = 0;
    int shift = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(row);
    while (*p & 0x80) {
        n |= static_cast<std::size_t>(*p++ & 0x7F) << shift;
        shift += 7;
    }
    n |= static_cast<std::size_t>(*p++) << shift;
    return {reinterpret_cast<const char*>(p), n};
}

// Finds the block holding the row by its address and counts the row out of it; a row lying in no
// live block changes nothing.
void RowStore::release(const char* row) {
    // std::less gives a total order on all pointers, whereas < on pointers into different arrays
    // is not specified.
    const std::less<const char*> before;
    // Rows go oldest first, so the row's block is among the first few.
    for (Block& b : blocks_) {
        const char* start = b.data.get();
        if (!start || before(row, start) || !before(row, start + b.size)) continue;
        // The current shared block stays even when empty, since new rows still go into it; add
        // frees it once it has been left behind.
        if (--b.live == 0 && &b != shared_) freeBlock(b);
        return;
    }
}

// Freed entries are popped only from the front, so the later blocks, shared_ among them, keep
// their addresses; a freed block further back stays as an empty entry until those before it go,
// which with rows released oldest first is soon.
void RowStore::freeBlock(Block& b) {
    b.data.reset();
    allocated_ -= b.size;
    while (!blocks_.empty() && !blocks_.front().data)
        blocks_.pop_front();
}

// Hands out owning pointers to every live block, so the rows a snapshot points into outlive any
// later release or clear of this store.
std::vector<std::shared_ptr<const char[]>> RowStore::shareBlocks() const {
    std::vector<std::shared_ptr<const char[]>> out;
    out.reserve(blocks_.size());
    for (const Block& b : blocks_)
        if (b.data) out.emplace_back(b.data);
    return out;
}

// Drops every block at once, the shared one too, and hands the deque's memory back; no handle from
// add may be read after this.
void RowStore::clear() {
    std::deque<Block>().swap(blocks_);
    shared_ = nullptr;
    free_ = nullptr;
    left_ = 0;
    allocated_ = 0;
}

TrafficLog::TrafficLog(QString heading, QObject* parent)
    : QAbstractListModel(parent), heading_(std::move(heading)) {}

// A cap below the rows held drops the oldest at once, keeping the byte cap as the byte goal; a cap
// of 0 becomes 1.
void TrafficLog::setRowCap(std::size_t cap) {
    // A Qt model counts its rows in an int.
    cap_ = std::clamp<std::size_t>(cap, 1, INT_MAX);
    const std::size_t n = top_.size() + bottom_.size();
    if (n > cap_) dropOldest(n - cap_, byteCap_);
}

// A lower byte cap drops the oldest rows, with no row count, until heldBytes is within it.
void TrafficLog::setByteCap(std::size_t cap) {
    byteCap_ = cap;
    if (heldBytes() > byteCap_) dropOldest(0, byteCap_);
}

// An estimate of the log's memory: text bytes plus a fixed rowBookkeepingBytes per row, not what
// the blocks actually allocate.
std::size_t TrafficLog::heldBytes() const {
    return textBytes_ + (top_.size() + bottom_.size()) * rowBookkeepingBytes;
}

// Called before a row of need bytes goes in and outside any insert notification, since dropping
// sends remove notifications of its own.
void TrafficLog::makeRoom(std::size_t need) {
    const std::size_t n = top_.size() + bottom_.size();
    const bool rowsFull = n >= cap_;
    const bool bytesFull = heldBytes() + need > byteCap_;
    if (!rowsFull && !bytesFull) return;
    // Dropping in batches keeps the cost of a drop off every row under a flood of small rows;
    // large rows each take the place of a few old ones.
    std::size_t rows = 0;
    // With cap_ 100000 and 100000 rows held, rows = 0 + 97: 97 rows go now and the next 96 inserts
    // drop nothing. A cap under 1024 drops one row per insert.
    if (rowsFull) rows = std::min(n, n - cap_ + std::max<std::size_t>(1, cap_ / 1024));
    // Byte pressure drops at least a 1024th of the rows, and dropOldest goes on past that until
    // the bytes fit too.
    if (bytesFull) rows = std::max(rows, std::max<std::size_t>(1, n / 1024));
    // The goal leaves room for the new row; a row larger than the whole byte cap gives a goal of 0
    // and empties the log.
    const std::size_t goal = byteCap_ > need ? byteCap_ - need : 0;
    dropOldest(rows, goal);
}

std::size_t TrafficLog::rowBytes(const char* row) {
    return RowStore::text(row).size() + rowBookkeepingBytes;
}

// Drops oldest rows until n have gone and the held bytes are at most bytesGoal, whichever takes
// more. The two oldest candidates are top_.front(), shown just above the first appended row, and
// bottom_.front(); each round takes a run from one of them and announces it as a single contiguous
// removal.
void TrafficLog::dropOldest(std::size_t n, std::size_t bytesGoal) {
    const uint64_t droppedBefore = dropped_;
    std::size_t held = heldBytes();
    // Whether the next oldest row must go too.
    const auto more = [&](std::size_t k) { return k < n || held > bytesGoal; };
    while (more(0) && !(top_.empty() && bottom_.empty())) {
        // A bottom row is older than every top row left once the top rows that went in before
        // it are all gone.
        const bool bottomFirst =
            !bottom_.empty() && (top_.empty() || bottom_.front().topBefore <= topDropped_);
        std::size_t k = 0;
        if (bottomFirst) {
            // The appended rows older than every remaining top row sit from display row
            // top_.size() on, so the run is contiguous there.
            while (more(k) && k < bottom_.size() &&
                   (top_.empty() || bottom_[k].topBefore <= topDropped_))
                held -= rowBytes(bottom_[k++].row);
            const int first = static_cast<int>(top_.size());
            beginRemoveRows({}, first, first + static_cast<int>(k) - 1);
            for (std::size_t i = 0; i < k; ++i) {
                textBytes_ -= RowStore::text(bottom_.front().row).size();
                store_.release(bottom_.front().row);
                bottom_.pop_front();
            }
        } else {
            // Only the top rows that went in before the oldest appended row may go first;
            // topBefore - topDropped_ counts those still held. With topBefore 5 and 3 top rows
            // dropped, 2 more top rows go before that appended row.
            std::size_t limit = top_.size();
            if (!bottom_.empty())
                limit = std::min<std::size_t>(limit, bottom_.front().topBefore - topDropped_);
            while (more(k) && k < limit)
                held -= rowBytes(top_[k++]);
            // The oldest top rows are shown lowest in the top part, so dropping k from the front
            // removes display rows last - k + 1 to last.
            const int last = static_cast<int>(top_.size()) - 1;
            beginRemoveRows({}, last - static_cast<int>(k) + 1, last);
            for (std::size_t i = 0; i < k; ++i) {
                textBytes_ -= RowStore::text(top_.front()).size();
                store_.release(top_.front());
                top_.pop_front();
            }
            // topDropped_ counts every top row ever dropped and is compared with each appended
            // row's topBefore.
            topDropped_ += k;
        }
        endRemoveRows();
        n -= std::min(n, k);
        dropped_ += k;
    }
    // The heading shows the dropped count, so it is refreshed once per call, not once per batch.
    if (dropped_ != droppedBefore) emit headerDataChanged(Qt::Horizontal, 0, 0);
}

std::string TrafficLog::droppedNote() const {
    if (dropped_ == 0) return {};
    return std::to_string(dropped_) + " older rows dropped";
}

// A row put on top shows at display row 0; top_ keeps such rows oldest first so the oldest leave
// by pop_front.
void TrafficLog::insertTop(std::string_view text) {
    makeRoom(text.size() + rowBookkeepingBytes);
    beginInsertRows({}, 0, 0);
    top_.push_back(store_.add(text));
    // topAdded_ falls back only on clear; each appended row records it to know which top rows are
    // older than itself.
    ++topAdded_;
    textBytes_ += text.size();
    endInsertRows();
}

void TrafficLog::append(std::string_view text) {
    makeRoom(text.size() + rowBookkeepingBytes);
    // Read after makeRoom, which may have removed rows.
    const int row = count();
    beginInsertRows({}, row, row);
    bottom_.push_back({store_.add(text), topAdded_});
    textBytes_ += text.size();
    endInsertRows();
}

// Resets the model along with the dropped count and the counters that order top rows against
// appended ones.
void TrafficLog::clear() {
    const bool hadDropped = dropped_ != 0;
    beginResetModel();
    // Swapping with empty containers hands their memory back, which clear() would not.
    std::deque<const char*>().swap(top_);
    std::deque<BottomRow>().swap(bottom_);
    store_.clear();
    textBytes_ = 0;
    topAdded_ = topDropped_ = dropped_ = 0;
    endResetModel();
    // A heading that showed a dropped count must go back to the plain heading.
    if (hadDropped) emit headerDataChanged(Qt::Horizontal, 0, 0);
#ifdef __GLIBC__
    // The freed rows lie in the heap, which the allocator keeps for later unless told.
    malloc_trim(0);
#endif
}

int TrafficLog::count() const {
    return static_cast<int>(top_.size() + bottom_.size());
}

// Display rows 0 to top_.size() - 1 are top rows, newest first: with top_ holding a, b, c oldest
// first, row 0 is c and row 2 is a. The appended rows follow in order. row must be below count().
std::string_view TrafficLog::rowText(int row) const {
    const auto r = static_cast<std::size_t>(row);
    if (r < top_.size()) return RowStore::text(top_[top_.size() - 1 - r]);
    return RowStore::text(bottom_[r - top_.size()].row);
}

bool TrafficLog::writeRows(QIODevice& out) const {
    return snapshot().writeRows(out);
}

// Copies the row handles in display order and shares the blocks, so the snapshot stays readable
// while the log drops or clears rows; lineBytes_ adds one newline a row.
LogSnapshot TrafficLog::snapshot() const {
    LogSnapshot snap;
    snap.blocks_ = store_.shareBlocks();
    snap.rows_.reserve(top_.size() + bottom_.size());
    snap.rows_.assign(top_.rbegin(), top_.rend());
    for (const BottomRow& b : bottom_)
        snap.rows_.push_back(b.row);
    snap.lineBytes_ = textBytes_ + snap.rows_.size();
    return snap;
}

// Writes each row and a newline. more, when given, is asked after each buffered write and stops
// the writing by returning false; a short write also gives false.
bool LogSnapshot::writeRows(QIODevice& out, const std::function<bool()>& more) const {
    // Rows are gathered into large writes: one write a row would cost a call a row.
    QByteArray buffer;
    constexpr qsizetype kFlush = 256 * 1024;
    buffer.reserve(kFlush + 4096);
    const auto flush = [&] {
        if (out.write(buffer) != buffer.size()) return false;
        buffer.clear();
        return !more || more();
    };
    for (const char* row : rows_) {
        const std::string_view text = RowStore::text(row);
        buffer.append(text.data(), static_cast<qsizetype>(text.size()));
        buffer.append('\n');
        if (buffer.size() >= kFlush && !flush()) return false;
    }
    // A last partial buffer is written and asked about too; with no rows, or the buffer just
    // flushed, the result is true with nothing more done.
    return buffer.isEmpty() || flush();
}

// An estimate of memory beyond the text: block space spent on length prefixes or left unused, plus
// the deques' pieces counted at 64 row entries a piece, with two extra.
std::size_t TrafficLog::overheadBytes() const {
    // The deques hold their pointers in 512-byte pieces reached through a map of pointers.
    const std::size_t rows = top_.size() + bottom_.size();
    const std::size_t pieces = rows / 64 + 2;
    return store_.allocatedBytes() - textBytes_ + pieces * (512 + 2 * sizeof(void*));
}

// A flat list: only the invisible root has rows.
int TrafficLog::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

// Only display text is served, decoded from the row's UTF-8 bytes.
QVariant TrafficLog::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= count() || index.column())
        return {};
    const std::string_view text = rowText(index.row());
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The single column's title gains the dropped count: with 12 rows dropped, the heading is followed
// by " (12 older rows dropped)".
QVariant TrafficLog::headerData(int section, Qt::Orientation orientation, int role) const {
    if (section == 0 && orientation == Qt::Horizontal && role == Qt::DisplayRole)
        return dropped_ ? heading_ + " (" + QString::fromStdString(droppedNote()) + ")" : heading_;
    return {};
}

// Every row is one text line plus 2 pixels high, so positions follow from the scroll bar value
// alone, which counts rows rather than pixels, and no row is ever measured.
TrafficLogView::TrafficLogView(QWidget* parent)
    : QAbstractItemView(parent), header_(new QHeaderView(Qt::Horizontal, this)),
      rowHeight_(fontMetrics().height() + 2) {
    header_->setStretchLastSection(true);
    header_->setSectionsClickable(false);
    header_->setSectionResizeMode(QHeaderView::Stretch);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setSelectionMode(SingleSelection);
    setSelectionBehavior(SelectRows);
    setEditTriggers(NoEditTriggers);
    setDragEnabled(false);
    setTextElideMode(Qt::ElideNone);
    setItemDelegate(new RowDelegate(this));
    // Inserted rows are laid out at most once per 30 ms (see rowsInserted).
    relayout_.setSingleShot(true);
    relayout_.setInterval(30);
    connect(&relayout_, &QTimer::timeout, this, &TrafficLogView::scheduleDelayedItemsLayout);
}

// Drops every connection from the old model to this view, ties the header to the new model, and
// makes a reset of the new model lay the view out again.
void TrafficLogView::setModel(QAbstractItemModel* model) {
    if (this->model()) disconnect(this->model(), nullptr, this, nullptr);
    QAbstractItemView::setModel(model);
    header_->setModel(model);
    if (model)
        connect(model, &QAbstractItemModel::modelReset, this,
                &TrafficLogView::scheduleDelayedItemsLayout);
    scheduleDelayedItemsLayout();
}

int TrafficLogView::rows() const {
    return model() ? model()->rowCount(rootIndex()) : 0;
}

// Whole rows only, never fewer than one: a 95-pixel viewport with 19-pixel rows shows 5.
int TrafficLogView::visibleRows() const {
    return std::max(1, viewport()->height() / rowHeight_);
}

int TrafficLogView::verticalOffset() const {
    return verticalScrollBar()->value() * rowHeight_;
}

QRect TrafficLogView::visualRect(const QModelIndex& index) const {
    if (!index.isValid() || index.column() != 0 || index.parent() != rootIndex()) return {};
    // Rows above or below the view get a rectangle outside the viewport.
    const int y = (index.row() - verticalScrollBar()->value()) * rowHeight_;
    return {0, y, viewport()->width(), rowHeight_};
}

QModelIndex TrafficLogView::indexAt(const QPoint& point) const {
    if (!model() || point.y() < 0) return {};
    // Added in 64 bits so a scroll value near the int limit plus the row offset cannot overflow.
    const qint64 row = qint64(verticalScrollBar()->value()) + point.y() / rowHeight_;
    if (row >= rows()) return {};
    return model()->index(static_cast<int>(row), 0, rootIndex());
}

// Moves the first shown row; the scroll bar keeps its value within its range, so a row near the
// start asked to show at the bottom leaves the view at row 0.
void TrafficLogView::scrollTo(const QModelIndex& index, ScrollHint hint) {
    if (!index.isValid()) return;
    const int row = index.row();
    const int first = verticalScrollBar()->value();
    const int shown = visibleRows();
    switch (hint) {
    case PositionAtTop:
        verticalScrollBar()->setValue(row);
        break;
    case PositionAtBottom:
        verticalScrollBar()->setValue(row - shown + 1);
        break;
    case PositionAtCenter:
        verticalScrollBar()->setValue(row - shown / 2);
        break;
    case EnsureVisible:
        // Scrolls only when the row lies outside the whole rows shown, and by as little as it
        // takes.
        if (row < first)
            verticalScrollBar()->setValue(row);
        else if (row >= first + shown)
            verticalScrollBar()->setValue(row - shown + 1);
        break;
    }
}

QModelIndex TrafficLogView::moveCursor(CursorAction action, Qt::KeyboardModifiers) {
    const int n = rows();
    if (n == 0) return {};
    const QModelIndex current = currentIndex();
    // With no current row, moving down selects row 0 and moving up is clamped to it.
    int row = current.isValid() ? current.row() : 0;
    switch (action) {
    case MoveUp:
    case MovePrevious:
        --row;
        break;
    case MoveDown:
    case MoveNext:
        if (current.isValid()) ++row;
        break;
    case MovePageUp:
        row -= visibleRows();
        break;
    case MovePageDown:
        row += visibleRows();
        break;
    case MoveHome:
        row = 0;
        break;
    case MoveEnd:
        row = n - 1;
        break;
    default:
        break;
    }
    return model()->index(std::clamp(row, 0, n - 1), 0, rootIndex());
}

// Turns the rectangle's pixel top and bottom into rows below the first shown one; a rectangle past
// the last row, or an empty log, selects nothing with the given command, so a command that clears
// still clears.
void TrafficLogView::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) {
    if (!model() || !selectionModel()) return;
    const int n = rows();
    const int first = verticalScrollBar()->value();
    const QRect r = rect.normalized();
    const int top = std::max(0, first + std::max(0, r.top()) / rowHeight_);
    const int bottom = std::min(n - 1, first + std::max(0, r.bottom()) / rowHeight_);
    if (top > bottom) {
        selectionModel()->select(QItemSelection(), command);
        return;
    }
    selectionModel()->select(
        QItemSelection(model()->index(top, 0, rootIndex()), model()->index(bottom, 0, rootIndex())),
        command);
}

QRegion TrafficLogView::visualRegionForSelection(const QItemSelection& selection) const {
    QRegion region;
    const int first = verticalScrollBar()->value();
    // One row past the last whole row, so a partly shown bottom row is covered.
    const int last = first + visibleRows();
    for (const QItemSelectionRange& range : selection) {
        const int top = std::max(range.top(), first);
        const int bottom = std::min(range.bottom(), last);
        if (top <= bottom)
            region += QRect(0, (top - first) * rowHeight_, viewport()->width(),
                            (bottom - top + 1) * rowHeight_);
    }
    return region;
}

// Paints only the rows the dirty rectangle crosses, each through the delegate with its own
// selected and focus state.
void TrafficLogView::paintEvent(QPaintEvent* event) {
    if (!model()) return;
    QPainter painter(viewport());
    const int n = rows();
    const int first = verticalScrollBar()->value();
    const int firstDirty = first + std::max(0, event->rect().top()) / rowHeight_;
    const int lastDirty = std::min(n - 1, first + event->rect().bottom() / rowHeight_);
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    const QModelIndex current = currentIndex();
    for (int row = firstDirty; row <= lastDirty; ++row) {
        const QModelIndex index = model()->index(row, 0, rootIndex());
        QStyleOptionViewItem o = option;
        o.rect = QRect(0, (row - first) * rowHeight_, viewport()->width(), rowHeight_);
        if (selectionModel() && selectionModel()->isSelected(index))
            o.state |= QStyle::State_Selected;
        if (index == current && hasFocus()) o.state |= QStyle::State_HasFocus;
        itemDelegateForIndex(index)->paint(&painter, o, index);
    }
}

void TrafficLogView::resizeEvent(QResizeEvent* event) {
    QAbstractItemView::resizeEvent(event);
    updateGeometries();
}

// Puts the header above the viewport and sets the scroll range so the last row can sit at the
// bottom: with 50 rows and 5 shown the range is 0 to 45.
void TrafficLogView::updateGeometries() {
    // The header's height is measured once and kept.
    if (headerHeight_ < 0) headerHeight_ = header_->sizeHint().height();
    const int headerHeight = headerHeight_;
    if (viewportMargins().top() != headerHeight) setViewportMargins(0, headerHeight, 0, 0);
    const QRect vg = viewport()->geometry();
    header_->setGeometry(vg.left(), vg.top() - headerHeight, vg.width(), headerHeight);
    const int shown = visibleRows();
    verticalScrollBar()->setSingleStep(1);
    verticalScrollBar()->setPageStep(shown);
    verticalScrollBar()->setRange(0, std::max(0, rows() - shown));
    QAbstractItemView::updateGeometries();
}

// Lays out 30 ms after the first of a run of inserts; later inserts do not push that back, so a
// steady flood still shows.
void TrafficLogView::rowsInserted(const QModelIndex&, int, int) {
    // The base class would restart a fetch-more timer per row; this model has nothing to fetch.
    if (!relayout_.isActive()) relayout_.start();
}

// The base's handling of the removal is kept; a layout is then scheduled to refit the scroll
// range.
void TrafficLogView::rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) {
    QAbstractItemView::rowsAboutToBeRemoved(parent, start, end);
    scheduleDelayedItemsLayout();
}

// Nothing is moved by pixels: painting places every row from the scroll value, so the whole
// viewport is drawn again.
void TrafficLogView::scrollContentsBy(int, int) {
    viewport()->update();
}

// Shared by the save and its writing thread, so the thread still has it after the LogFileSave is
// gone. written and giveUp are atomics read without the lock.
struct LogFileSave::State {
    std::string path;
    std::vector<Section> sections;
    uint64_t total = 0;
    std::function<void()> beforeWrite;
    std::atomic<uint64_t> written{0};
    std::atomic<bool> giveUp{false};

    mutable std::mutex m;
    std::condition_variable changed;
    Outcome outcome = Outcome::Running; // the rest under m
    std::string failure;
    QObject* context = nullptr;
    std::function<void()> ended;

    // Called with m held; it posts ended to context's thread, so the callback runs there later,
    // never on the writing thread.
    void notify() {
        if (context) QMetaObject::invokeMethod(context, ended, Qt::QueuedConnection);
    }
};

namespace {

// One hook for all saves; each save copies it as it starts, so a change later does not reach a
// running save.
std::function<void()>& beforeWriteHook() {
    static std::function<void()> hook;
    return hook;
}

} // namespace

void LogFileSave::setBeforeWrite(std::function<void()> hook) {
    beforeWriteHook() = std::move(hook);
}

// Totals the bytes the file will hold (headers, row text and newlines) for progress, then starts
// writing at once on a thread of its own.
LogFileSave::LogFileSave(std::string path, std::vector<Section> sections)
    : state_(std::make_shared<State>()) {
    state_->path = std::move(path);
    state_->sections = std::move(sections);
    for (const Section& s : state_->sections)
        state_->total += s.header.size() + s.rows.lineBytes();
    state_->beforeWrite = beforeWriteHook();
    thread_ = std::thread(run, state_);
}

// Clears the callback under the lock first, so no ended call is posted once this object is gone.
LogFileSave::~LogFileSave() {
    bool running;
    {
        std::lock_guard lock(state_->m);
        state_->context = nullptr;
        state_->ended = nullptr;
        running = state_->outcome == Outcome::Running;
    }
    giveUp();
    // A thread that is still writing (a disk that does not answer) is not waited for: it
    // holds all it needs and stops at its next write; the old file stays as it was.
    if (running)
        thread_.detach();
    else
        thread_.join();
}

// Runs on the save's thread. Each step runs only if every step before it succeeded; more is asked
// before each header, before its rows, after each buffered write and before the commit.
void LogFileSave::run(const std::shared_ptr<State>& st) {
    platform::WholeFileWriter file(st->path);
    bool gaveUp = false;
    // Before each write, and before the file is put in place.
    const auto more = [&] {
        st->written.store(file.written(), std::memory_order_relaxed);
        if (st->beforeWrite) st->beforeWrite();
        gaveUp = st->giveUp.load();
        return !gaveUp;
    };
    bool ok = file.open(QIODevice::WriteOnly);
    for (const Section& section : st->sections) {
        ok = ok && more() &&
             file.write(section.header.data(), static_cast<qint64>(section.header.size())) ==
                 static_cast<qint64>(section.header.size()) &&
             more() && section.rows.writeRows(file, more);
    }
    // Only the commit puts the file in place; a save that fails or is given up before it cancels
    // the writing.
    ok = ok && more() && file.commit();
    // No error text for a success or a give-up, so only a failure has something to tell.
    const std::string why = (ok || gaveUp) ? std::string() : file.errorString().toStdString();
    if (!ok) file.cancelWriting();
    std::lock_guard lock(st->m);
    // A give-up that comes after the last check before the commit still ends as Saved.
    st->outcome = ok ? Outcome::Saved : gaveUp ? Outcome::GivenUp : Outcome::Failed;
    st->failure = why;
    // The outcome is set before anyone is told, so the queued callback and any waiter both find
    // it.
    st->notify();
    st->changed.notify_all();
}

const std::string& LogFileSave::path() const {
    return state_->path;
}

uint64_t LogFileSave::totalBytes() const {
    return state_->total;
}

// Updated only at each check, so it moves in steps of up to a buffer.
uint64_t LogFileSave::writtenBytes() const {
    return state_->written.load(std::memory_order_relaxed);
}

LogFileSave::Outcome LogFileSave::outcome() const {
    std::lock_guard lock(state_->m);
    return state_->outcome;
}

std::string LogFileSave::failure() const {
    std::lock_guard lock(state_->m);
    return state_->failure;
}

// True once the save has ended, false when the timeout runs out first.
bool LogFileSave::wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->m);
    return state_->changed.wait_for(lock, timeout,
                                    [this] { return state_->outcome != Outcome::Running; });
}

// Seen by the writing thread at its next check; a write already under way is not cut short.
void LogFileSave::giveUp() {
    state_->giveUp.store(true);
}

// Registering after the save has ended still posts ended, once for this call; a later registration
// replaces the earlier one.
void LogFileSave::onEnded(QObject* context, std::function<void()> ended) {
    std::lock_guard lock(state_->m);
    state_->context = context;
    state_->ended = std::move(ended);
    if (state_->outcome != Outcome::Running) state_->notify();
}

} // namespace midiports
