#include "platform/wholefilewriter.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "platform/linkpath.h"

namespace platform {
namespace {

std::string reason(int error) {
    return std::system_category().message(error);
}

// Writes all n bytes at the file's position, or gives the errno.
int writeAll(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t done = ::write(fd, data, n);
        if (done < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (done == 0) return EIO;
        data += done;
        n -= static_cast<std::size_t>(done);
    }
    return 0;
}

int writeAllAt(int fd, const char* data, std::size_t n, off_t at) {
    while (n > 0) {
        const ssize_t done = ::pwrite(fd, data, n, at);
        if (done < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (done == 0) return EIO;
        data += done;
        at += done;
        n -= static_cast<std::size_t>(done);
    }
    return 0;
}

} // namespace

WholeFileWriter::WholeFileWriter(std::string path, QObject* parent)
    : QIODevice(parent), path_(std::move(path)) {}

WholeFileWriter::~WholeFileWriter() {
    discard();
}

bool WholeFileWriter::open(OpenMode mode) {
    if (isOpen() || fd_ >= 0) {
        // What is being written stays as it is.
        setErrorString(QStringLiteral("it is already open"));
        return false;
    }
    if (!(mode & WriteOnly) || (mode & (ReadOnly | Append)))
        return fail("it opens for writing only");
    failed_ = false;
    inPlace_ = false;
    pending_.clear();
    written_ = 0;

    if (const int err = followLinks(path_, target_)) return fail(err);
    struct stat st {};
    const bool exists = ::lstat(target_.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return fail(errno);
    if (exists) {
        if (S_ISDIR(st.st_mode)) return fail(EISDIR);
        // A device or FIFO in its place would be replaced by a plain file.
        if (!S_ISREG(st.st_mode)) return fail("it is not a regular file");
        // A file made read-only stays as it is.
        if (::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) return fail(errno);
    }

    int err = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        static constexpr char letters[] =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        std::random_device random;
        std::string name = target_ + ".";
        for (int i = 0; i < 6; ++i)
            name += letters[random() % (sizeof letters - 1)];
        // The mode a new file gets anyway (the umask applies); an existing file's is kept.
        const int fd =
            ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0) {
            err = errno;
            if (err == EEXIST) continue;
            break;
        }
        temporary_ = std::move(name);
        fd_ = fd;
        if (exists && ::fchmod(fd, st.st_mode & 07777) != 0) return fail(errno);
        err = 0;
        break;
    }
    if (fd_ < 0) {
        // The folder takes no new file; the file itself may still be written.
        const bool noRight = err == EACCES || err == EPERM;
        if (!(exists && noRight && inPlaceFallback_)) return fail(err);
        const int fd = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return fail(errno);
        fd_ = fd;
        struct stat opened {};
        if (::fstat(fd, &opened) != 0) return fail(errno);
        if (!S_ISREG(opened.st_mode)) return fail("it is not a regular file");
        inPlace_ = true;
    }
    return QIODevice::open(WriteOnly | Unbuffered);
}

qint64 WholeFileWriter::writeData(const char* data, qint64 size) {
    if (failed_ || fd_ < 0) return -1;
    const auto n = static_cast<std::size_t>(size);
    if (inPlace_) {
        pending_.append(data, n);
    } else if (const int err = writeAll(fd_, data, n)) {
        fail(err);
        return -1;
    }
    written_ += n;
    return size;
}

qint64 WholeFileWriter::readData(char*, qint64) {
    return -1;
}

bool WholeFileWriter::commit() {
    if (!isOpen()) return fail("it is not open");
    const bool ok = !failed_ && (inPlace_ ? commitInPlace() : commitTemporary());
    const QString why = errorString();
    QIODevice::close();
    setErrorString(why);
    return ok;
}

bool WholeFileWriter::commitTemporary() {
    if (::fsync(fd_) != 0) return fail(errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(errno);
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) return fail(errno);
    temporary_.clear();
    // The rename is lasting only once the folder is on the disk too. The file is in place
    // either way, so a folder that cannot be synced (some file systems refuse) is no failure.
    const int dir = ::open(folderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

bool WholeFileWriter::commitInPlace() {
    struct stat before {};
    if (::fstat(fd_, &before) != 0) return fail(errno);
    const auto size = static_cast<off_t>(pending_.size());
    if (size > 0) {
        // Room for every byte first: a write that ran out of room half-way would tear the file.
        int err = 0;
        do
            err = ::posix_fallocate(fd_, 0, size);
        while (err == EINTR);
        if (err != 0) {
            // Whatever the attempt added lies beyond the old end; the old bytes are untouched.
            struct stat after {};
            if (::fstat(fd_, &after) == 0 && after.st_size != before.st_size)
                static_cast<void>(::ftruncate(fd_, before.st_size));
            return fail(err);
        }
    }
    if (const int err = writeAllAt(fd_, pending_.data(), pending_.size(), 0)) return fail(err);
    if (before.st_size > size && ::ftruncate(fd_, size) != 0) return fail(errno);
    if (::fsync(fd_) != 0) return fail(errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(errno);
    pending_.clear();
    return true;
}

void WholeFileWriter::cancelWriting() {
    discard();
    QIODevice::close();
}

void WholeFileWriter::close() {
    cancelWriting();
}

bool WholeFileWriter::fail(int error) {
    return fail(reason(error));
}

bool WholeFileWriter::fail(const std::string& why) {
    failed_ = true;
    setErrorString(QString::fromStdString(why));
    discard();
    return false;
}

void WholeFileWriter::discard() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
    pending_.clear();
    pending_.shrink_to_fit();
}

} // namespace platform
