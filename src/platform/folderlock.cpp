#include "platform/folderlock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/linkpath.h"

namespace platform {

FolderLock::Outcome FolderLock::take(const std::string& path) {
    release();
    std::string target;
    folder_ = folderOf(followLinks(path, target) == 0 ? target : path);
    // Read access is enough for flock, and a folder is never written through this descriptor;
    // it stays out of programs we start.
    fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0 && folder_ != folderOf(path)) {
        folder_ = folderOf(path);
        fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd_ < 0) {
        error_ = errno;
        return Outcome::Unlocked;
    }
    int result;
    do {
        result = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return Outcome::Taken;
    error_ = errno;
    const bool held = error_ == EWOULDBLOCK;
    release();
    return held ? Outcome::Held : Outcome::Unlocked;
}

void FolderLock::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

} // namespace platform
