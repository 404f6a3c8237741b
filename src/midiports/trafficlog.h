#pragma once
// The two traffic logs of the ports window. They keep every row up to a cap of a million a
// log, then drop the oldest ones, so a peer that floods the input cannot take all memory. The
// store is compact (the text plus a pointer a row) and neither the model nor the view ever
// touches all rows: a row goes in at the top or the bottom in constant time, and the view lays
// out and paints only the rows that show.

#include <QAbstractItemView>
#include <QAbstractListModel>
#include <QString>
#include <QTimer>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QHeaderView;
class QIODevice;

namespace midiports {

// Text storage: rows are written once into large fixed blocks and never move, each behind a
// short length prefix, so a row costs its text plus a pointer. Rows are released oldest first,
// and a block goes back to the heap once none of its rows is left.
class RowStore {
  public:
    // Where the row's text now lives; stays valid until released or clear().
    const char* add(std::string_view text);
    static std::string_view text(const char* row);
    // Gives up the oldest row still held (rows go in the order they were added).
    void release(const char* row);
    void clear();
    std::size_t allocatedBytes() const { return allocated_; }

  private:
    struct Block {
        std::unique_ptr<char[]> data; // none once all its rows are released
        std::size_t size = 0;
        std::size_t live = 0; // rows held in it
    };
    // Frees a block none of whose rows is held, and drops the empty entries in front.
    void freeBlock(Block& b);

    // In the order they were made; entries stay put while others come and go.
    std::deque<Block> blocks_;
    Block* shared_ = nullptr; // the block small rows are going into
    char* free_ = nullptr;    // next free byte of that block
    std::size_t left_ = 0;    // bytes left in it
    std::size_t allocated_ = 0;
};

// The log as a one-column list model. Rows inserted at the top are kept in arrival order and
// read back from the end, so neither end ever shifts what is already stored.
class TrafficLog final : public QAbstractListModel {
    Q_OBJECT
  public:
    explicit TrafficLog(QString heading, QObject* parent = nullptr);

    // How many rows a log keeps; beyond it the oldest rows go.
    static constexpr std::size_t defaultRowCap = 1000000;
    // How many bytes a log holds (see heldBytes); beyond it the oldest rows go.
    static constexpr std::size_t defaultByteCap = std::size_t{64} << 20;
    // What a row costs beyond its text: its length prefix and its place in the row order.
    static constexpr std::size_t rowBookkeepingBytes = 16;

    void insertTop(std::string_view text); // becomes row 0
    void append(std::string_view text);    // becomes the last row
    // Empties the log and gives its memory back to the system.
    void clear();

    // A smaller cap (tests); rows beyond it go at once.
    void setRowCap(std::size_t cap);
    void setByteCap(std::size_t cap);
    // The rows' text plus their bookkeeping: what the byte cap bounds.
    std::size_t heldBytes() const;
    // Rows dropped for the cap since the log was made or cleared.
    uint64_t droppedRows() const { return dropped_; }
    // "N older rows dropped", or nothing while none was.
    std::string droppedNote() const;

    int count() const;
    std::string_view rowText(int row) const; // row in [0, count())

    // Each row, top to bottom, as one line; false when the device refused a write.
    bool writeRows(QIODevice& out) const;

    // What the store holds on the heap beyond the rows' text (for the benchmark).
    std::size_t overheadBytes() const;
    std::size_t textBytes() const { return textBytes_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  private:
    // Makes room for one more row of that many bytes under both caps.
    void makeRoom(std::size_t need);
    // Drops at least n of the oldest rows, and more until at most bytesGoal bytes are held.
    void dropOldest(std::size_t n, std::size_t bytesGoal);
    static std::size_t rowBytes(const char* row);

    // A row appended at the bottom, with how many rows had gone in at the top before it: the
    // two ends then tell which of their rows is older.
    struct BottomRow {
        const char* row;
        uint64_t topBefore;
    };

    QString heading_;
    RowStore store_;
    std::deque<const char*> top_;  // rows inserted at the top, oldest first
    std::deque<BottomRow> bottom_; // rows appended at the bottom, in order
    std::size_t textBytes_ = 0;
    std::size_t cap_ = defaultRowCap;
    std::size_t byteCap_ = defaultByteCap;
    uint64_t topAdded_ = 0;   // rows ever inserted at the top (since the last clear)
    uint64_t topDropped_ = 0; // of which dropped
    uint64_t dropped_ = 0;
};

// A single-column list with a heading, rows of one fixed height, that paints only the rows in
// view; inserting a row costs the same at any size of the model.
class TrafficLogView final : public QAbstractItemView {
    Q_OBJECT
  public:
    explicit TrafficLogView(QWidget* parent = nullptr);

    void setModel(QAbstractItemModel* model) override;
    QRect visualRect(const QModelIndex& index) const override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
    QModelIndex indexAt(const QPoint& point) const override;

    int rowHeight() const { return rowHeight_; }
    QHeaderView* header() const { return header_; }

  protected:
    QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
    int horizontalOffset() const override { return 0; }
    int verticalOffset() const override;
    bool isIndexHidden(const QModelIndex&) const override { return false; }
    void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) override;
    QRegion visualRegionForSelection(const QItemSelection& selection) const override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void updateGeometries() override;
    void rowsInserted(const QModelIndex& parent, int start, int end) override;
    void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override;
    void scrollContentsBy(int dx, int dy) override;

  private:
    int rows() const;
    int visibleRows() const;

    QHeaderView* header_;
    int rowHeight_;
    int headerHeight_ = -1; // measured once: measuring the heading lays out its text
    // Rows can arrive thousands of times a second (a firmware download shown in the logs);
    // the view lays itself out and repaints at most at screen pace, not once per row.
    QTimer relayout_;
};

} // namespace midiports
