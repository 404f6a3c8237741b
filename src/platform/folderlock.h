#pragma once
// One copy of the program per settings file. A copy holds an advisory lock (flock) on the
// folder its settings file is written in; the kernel drops it with the process however that
// ends, SIGKILL included, so a copy that was killed stops no later start, and no lock file is
// left beside the program.

#include <string>

namespace platform {

class FolderLock {
  public:
    enum class Outcome {
        Taken,    // this process holds the folder now
        Held,     // another process holds it
        Unlocked, // the folder cannot be locked (it cannot be opened); nothing is held
    };

    FolderLock() = default;
    ~FolderLock() { release(); }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Locks the folder that the file `path` lies in once its symbolic links are followed (a
    // link may lead into another folder, where the file is read and written), or the folder of
    // `path` itself when that one cannot be opened. Lets go of what it held before.
    Outcome take(const std::string& path);
    // Lets go of the lock; no other process is told.
    void release();
    // The folder of the last take().
    const std::string& folder() const { return folder_; }
    // Why the last take() gave Unlocked (an errno value).
    int error() const { return error_; }

  private:
    int fd_ = -1;
    int error_ = 0;
    std::string folder_;
};

} // namespace platform
