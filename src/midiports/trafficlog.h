#pragma once
// The two traffic logs of the ports window. They keep every row up to a million rows and
// 64 MiB a log, then drop the oldest ones, so a peer that floods the input cannot take all
// memory. The store is compact (the text plus a pointer a row) and neither the model nor the
// view ever touches all rows: a row goes in at the top or the bottom in constant time, and the
// view lays out and paints only the rows that show, each only as far as it shows.
//
// A log is saved from a snapshot on a thread of its own (LogFileSave), so a long log never
// holds up the windows and rows that come meanwhile change nothing in the file.

#include <QAbstractItemView>
#include <QAbstractListModel>
#include <QString>
#include <QTimer>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class QHeaderView;
class QIODevice;

namespace midiports {

// Text storage: rows are written once into large fixed blocks and never move, each behind a
// short length prefix, so a row costs its text plus a pointer. Rows are released oldest first,
// and a block goes back to the heap once none of its rows is left and no snapshot holds it.
class RowStore {
  public:
    // Where the row's text now lives; stays valid until released or clear().
    const char* add(std::string_view text);
    static std::string_view text(const char* row);
    // Gives up the oldest row still held (rows go in the order they were added).
    void release(const char* row);
    void clear();
    std::size_t allocatedBytes() const { return allocated_; }
    // Shares every block that holds rows: their bytes stay as they are, whatever the store
    // does later, for as long as the shares are held (rows are never written twice).
    std::vector<std::shared_ptr<const char[]>> shareBlocks() const;

  private:
    struct Block {
        std::shared_ptr<char[]> data; // none once all its rows are released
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

// The rows of a log as they were at one moment, top to bottom. Holds on to their storage, so
// it may be read on any thread while the log goes on (rows added, dropped or cleared).
class LogSnapshot {
  public:
    // The bytes writeRows gives: every row and its line end.
    uint64_t lineBytes() const { return lineBytes_; }
    // Each row as one line, in large writes; after each write `more` (when given) is asked
    // whether to go on. False when the device refused a write or `more` said stop.
    bool writeRows(QIODevice& out, const std::function<bool()>& more = {}) const;

  private:
    friend class TrafficLog;
    std::vector<const char*> rows_;
    std::vector<std::shared_ptr<const char[]>> blocks_;
    uint64_t lineBytes_ = 0;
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
    // The rows as they are now; costs a pointer a row.
    LogSnapshot snapshot() const;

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

// Writes log snapshots to one file, whole or not at all (the old file stays as it was), on a
// thread of its own. Each section is its header text, then its rows one a line.
class LogFileSave {
  public:
    struct Section {
        std::string header;
        LogSnapshot rows;
    };
    enum class Outcome { Running, Saved, Failed, GivenUp };

    // Starts at once.
    LogFileSave(std::string path, std::vector<Section> sections);
    // Gives the save up when it is still running, and lets its thread end on its own.
    ~LogFileSave();
    LogFileSave(const LogFileSave&) = delete;
    LogFileSave& operator=(const LogFileSave&) = delete;

    const std::string& path() const;
    uint64_t totalBytes() const;
    uint64_t writtenBytes() const;
    Outcome outcome() const;
    // Why the save failed, once it has.
    std::string failure() const;

    // Waits until the save has ended, for at most `timeout`; true when it has.
    bool wait(std::chrono::milliseconds timeout);
    // Asks the thread to stop before its next write; an unfinished file is then dropped.
    void giveUp();
    // When the save ends (or at once, when it has), `ended` runs on the thread of `context`
    // from its event loop, unless this object is gone by then.
    void onEnded(QObject* context, std::function<void()> ended);

    // Runs on the saving thread before each write (tests hold the save there).
    static void setBeforeWrite(std::function<void()> hook);

  private:
    struct State;
    static void run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

} // namespace midiports
