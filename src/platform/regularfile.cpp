/*
 * Opens a path for reading without blocking, and keeps the descriptor only when fstat on it shows
 * a regular file. Otherwise why_ records what went wrong and the descriptor is closed. read
 * retries reads cut short by a signal.
 */
#include "platform/regularfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

RegularFileReader::RegularFileReader(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
        // ENOTDIR counts too, since a path through a plain file has nothing at its end.
        missing_ = err == ENOENT || err == ENOTDIR;
        why_ = std::strerror(err);
        return;
    }
    // Asked of the open file, not of the path, which may have changed since.
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        why_ = std::strerror(errno);
    else if (S_ISDIR(st.st_mode))
        why_ = std::strerror(EISDIR);
    else if (!S_ISREG(st.st_mode))
        why_ = "it is not a regular file";
    if (!why_.empty()) {
        ::close(fd);
        return;
    }
    fd_ = fd;
    size_ = static_cast<std::size_t>(st.st_size);
}

RegularFileReader::~RegularFileReader() {
    if (fd_ >= 0) ::close(fd_);
}

ssize_t RegularFileReader::read(void* buffer, std::size_t n) {
    for (;;) {
        const ssize_t got = ::read(fd_, buffer, n);
        if (got >= 0 || errno != EINTR) return got;
    }
}

} // namespace platform
