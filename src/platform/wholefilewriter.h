#pragma once
// Writes one of the program's files whole or not at all: the data goes to a temporary file
// beside the target, every write is checked as it is made, and only a file flushed to the disk
// in full is renamed over the old one. A failed save (a full disk, a file-size limit, an I/O
// error) leaves the old file exactly as it was and says why.
//
// A QIODevice, so that anything that writes to a device can write here; it is written and
// committed on one thread at a time, which may be a worker thread.

#include <QIODevice>
#include <cstdint>
#include <string>

namespace platform {

class WholeFileWriter final : public QIODevice {
    Q_OBJECT
  public:
    // path: the file to write; when it is a symbolic link, the file it leads to is written
    // and the link stays.
    explicit WholeFileWriter(std::string path, QObject* parent = nullptr);
    // Drops anything not committed.
    ~WholeFileWriter() override;

    // When the target's folder takes no new file but the target itself may be written, open
    // anyway and overwrite the target in place at commit. The data then waits in memory until
    // commit, which first reserves the disk space for all of it and leaves the file untouched
    // when it cannot: meant for small files.
    void setInPlaceFallback(bool allowed) { inPlaceFallback_ = allowed; }

    // Only WriteOnly (Unbuffered and Truncate are taken too: writes are never held back).
    bool open(OpenMode mode) override;
    // Flushes everything to the disk and puts the new file in place. False when any byte
    // could not be written or the file not put in place: the old file is then as it was,
    // errorString() says why and nothing of the new one is left.
    bool commit();
    // Drops what was written; the old file stays as it was.
    void cancelWriting();
    // Same as cancelWriting: closing never puts an unfinished file in place.
    void close() override;

    bool isSequential() const override { return true; }

    // The file that is written: the path given, or where its symbolic links lead.
    const std::string& target() const { return target_; }
    // Bytes taken since open.
    uint64_t written() const { return written_; }

  protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 size) override;

  private:
    bool openTemporary();
    bool openInPlace(int whyNoTemporary);
    bool commitTemporary();
    bool commitInPlace();
    // Records why (errno text) and drops what was written; always false.
    bool fail(int error);
    bool fail(const std::string& why);
    void discard();

    std::string path_;
    std::string target_;
    std::string temporary_; // the file being written, when not in place
    int fd_ = -1;
    bool inPlaceFallback_ = false;
    bool inPlace_ = false;
    bool failed_ = false;
    std::string pending_; // in place: everything written, until commit
    uint64_t written_ = 0;
};

} // namespace platform
