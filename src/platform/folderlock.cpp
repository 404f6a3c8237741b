#include "platform/folderlock.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {
namespace {

std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// path with its symbolic links followed, as far as they lead; a link to nowhere gives the path
// it names, whose folder is where the file would be written.
std::string followLinks(std::string path) {
    // As many links as the kernel follows before it gives up (ELOOP).
    for (int hops = 0; hops < 40; ++hops) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) break;
        std::string next(target, static_cast<std::size_t>(n));
        path = next.front() == '/' ? next : folderOf(path) + "/" + next;
    }
    return path;
}

} // namespace

FolderLock::Outcome FolderLock::take(const std::string& path) {
    release();
    folder_ = folderOf(followLinks(path));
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
