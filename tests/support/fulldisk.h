#pragma once
// Saves on a disk that is full, for real: each run forks a child process in which a folder
// lies on a file system with room for only a few more bytes, runs a step there and brings
// back what it reports. The folder then holds what the step left in it.

#include <cstddef>
#include <functional>
#include <string>

namespace testsupport {

enum class FullDisk {
    // A tiny tmpfs mounted over the folder in a private mount namespace (as root, else inside
    // a user namespace), filled so that only the room is left: writes fail with ENOSPC.
    Tmpfs,
    // No file may grow beyond the room (RLIMIT_FSIZE, SIGXFSZ ignored): writes fail with
    // EFBIG. Needs no privilege, so it runs wherever the tmpfs cannot.
    FileSizeLimit,
};

inline constexpr FullDisk fullDisks[] = {FullDisk::Tmpfs, FullDisk::FileSizeLimit};
const char* describe(FullDisk how);
// The system's text for the error a write meets there.
std::string noRoomReason(FullDisk how);

struct FullDiskRun {
    std::string unavailable; // why this way cannot run on this machine; empty when it ran
    std::string failure;     // the child could not set up, or died; empty when it ran through
    std::string report;      // what the step returned
};

// Runs step in a child process with the folder (regular files and links only, no
// subfolders) on a disk that takes `room` more bytes (whole pages) for its files. A run that
// could not happen here is said on the test's output, never passed over in silence.
FullDiskRun onFullDisk(FullDisk how, const std::string& folder, std::size_t room,
                       const std::function<std::string()>& step);

// Gives up every capability of the calling process (the child's), so that root meets the
// permissions of files and folders as their owner does; false when that failed.
bool dropCapabilities();

// Runs step in a child process without capabilities and gives its result (0 to 254), or -1
// when the child could not run it.
int withoutCapabilities(const std::function<int()>& step);

} // namespace testsupport
