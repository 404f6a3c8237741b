/*
 * Runs a step against a disk that is really full, in a forked child that reports back over a pipe.
 * For the file-size limit, the child sets RLIMIT_FSIZE and runs the step directly. For the tmpfs,
 * the child keeps a descriptor to the folder and enters a private mount namespace. It then mounts
 * a sized tmpfs over the folder, copies the files up and pads it with a filler until only the room
 * is left. After the step it copies the files back down to the hidden folder. The child writes one
 * kind byte plus text and exits 0; onFullDisk reads until end of file, waits for the child and
 * sorts the text into unavailable, failure or report.
 */
#include "support/fulldisk.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <string_view>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace testsupport {
namespace {

constexpr std::size_t page = 4096;
// The padding file's name; copyFolder skips it, so the padding is never copied back down.
constexpr const char* filler = ".filler";

// err is a default argument, so it takes errno at the call, before building the message can change
// it.
std::string why(const std::string& step, int err = errno) {
    return step + ": " + std::system_category().message(err);
}

// Rounds up to whole pages: 1 gives 4096, 4096 stays 4096, 4097 gives 8192.
std::size_t pages(std::size_t bytes) {
    return (bytes + page - 1) / page * page;
}

bool writeAll(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t done = ::write(fd, data, n);
        if (done < 0 && errno == EINTR) continue;
        // A zero-byte write counts as failure, so the loop cannot spin without progress.
        if (done <= 0) return false;
        data += done;
        n -= static_cast<std::size_t>(done);
    }
    return true;
}

bool writeText(const std::string& path, const std::string& text) {
    // Without O_CREAT, only files that already exist can be written, such as the /proc files
    // below.
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = writeAll(fd, text.data(), text.size());
    return ::close(fd) == 0 && ok;
}

// Copies the regular files and links of one folder into another (mode kept); "" or why not.
std::string copyFolder(int from, int to) {
    // closedir closes the descriptor it was given, so a dup keeps the caller's open. The dup
    // shares the file offset, hence the rewind.
    DIR* dir = ::fdopendir(::dup(from));
    if (!dir) return why("open the folder");
    ::rewinddir(dir);
    std::string failure;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == ".." || name == filler) continue;
        struct stat st {};
        if (::fstatat(from, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            failure = why("stat " + std::string(name));
            break;
        }
        if (S_ISLNK(st.st_mode)) {
            std::string link(4096, '\0');
            const ssize_t n = ::readlinkat(from, e->d_name, link.data(), link.size());
            if (n < 0 || ::symlinkat(link.substr(0, static_cast<std::size_t>(n)).c_str(), to,
                                     e->d_name) != 0) {
                failure = why("copy the link " + std::string(name));
                break;
            }
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            failure = std::string(name) + " is neither a file nor a link";
            break;
        }
        const int in = ::openat(from, e->d_name, O_RDONLY | O_CLOEXEC);
        // O_EXCL makes any name already in the target fail the copy, which is why child empties
        // the lower folder before copying back.
        const int out = ::openat(to, e->d_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        bool ok = in >= 0 && out >= 0;
        char buf[64 * 1024];
        // Stops when read returns 0; a negative read clears ok.
        for (ssize_t n = 0; ok && (n = ::read(in, buf, sizeof buf)) != 0;)
            ok = n > 0 && writeAll(out, buf, static_cast<std::size_t>(n));
        // 07777 keeps the permission bits and drops the file-type bits.
        ok = ok && ::fchmod(out, st.st_mode & 07777) == 0;
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
        if (!ok) {
            failure = why("copy " + std::string(name));
            break;
        }
    }
    ::closedir(dir);
    return failure;
}

std::string emptyFolder(int folder) {
    DIR* dir = ::fdopendir(::dup(folder));
    if (!dir) return why("open the folder");
    ::rewinddir(dir);
    // All names are collected before any removal, so unlinking does not disturb readdir. Flags 0
    // make any subfolder fail the removal.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    for (const auto& n : names)
        if (::unlinkat(folder, n.c_str(), 0) != 0) return why("remove " + n);
    return {};
}

// Counts only regular files, each rounded to pages; 0 when the folder cannot be read.
std::size_t folderBytes(int folder) {
    std::size_t total = 0;
    DIR* dir = ::fdopendir(::dup(folder));
    if (!dir) return 0;
    ::rewinddir(dir);
    while (const dirent* e = ::readdir(dir)) {
        struct stat st {};
        if (::fstatat(folder, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            total += pages(static_cast<std::size_t>(st.st_size));
    }
    ::closedir(dir);
    return total;
}

// A mount namespace of our own in which we may mount: as root directly, else as root of a
// new user namespace. "" or why not.
std::string privateMounts() {
    if (::geteuid() == 0) {
        if (::unshare(CLONE_NEWNS) != 0) return why("unshare a mount namespace");
    } else {
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return why("unshare a user and mount namespace");
        // The kernel requires setgroups to be denied before an unprivileged gid_map is written.
        // Each map makes id 0 inside stand for the caller's id outside.
        if (!writeText("/proc/self/setgroups", "deny") ||
            !writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return why("map the user namespace's ids");
    }
    // Nothing mounted here may reach the machine's own mount table.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return why("make the mounts private");
    return {};
}

// Fills the tmpfs at folder, then frees room bytes of it. "" or why not.
std::string fillLeaving(const std::string& folder, std::size_t room) {
    const std::string path = folder + "/" + filler;
    // O_EXCL: a filler left in the folder makes creation fail.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return why("create the filler");
    static const std::vector<char> zeros(64 * 1024);
    off_t size = 0;
    for (;;) {
        const ssize_t n = ::write(fd, zeros.data(), zeros.size());
        if (n > 0) {
            size += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    // Taken right after the loop, where the final write's error is still in errno.
    const int err = errno;
    std::string failure;
    // Only ENOSPC means the tmpfs is full. With room 100, 4096 bytes are freed: a 40960-byte
    // filler is cut to 36864.
    if (err != ENOSPC)
        failure = why("fill the tmpfs", err);
    else if (static_cast<std::size_t>(size) < pages(room))
        failure = "the tmpfs holds less than the room asked for";
    else if (::ftruncate(fd, size - static_cast<off_t>(pages(room))) != 0)
        failure = why("free the room");
    ::close(fd);
    return failure;
}

// Ends the child, saying on out what happened: R a report, U unavailable, F a failure.
[[noreturn]] void say(int out, char kind, const std::string& text) {
    // The parent takes the first byte as the kind and the rest as the text.
    writeAll(out, &kind, 1);
    writeAll(out, text.data(), text.size());
    ::_exit(0);
}

// The child's side: sets the disk up, runs step, and says on out what happened.
[[noreturn]] void child(FullDisk how, const std::string& folder, std::size_t room,
                        const std::function<std::string()>& step, int out) {
    if (how == FullDisk::FileSizeLimit) {
        // With SIGXFSZ ignored, a write past the limit returns EFBIG instead of killing the child.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{room, room};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) say(out, 'F', why("set RLIMIT_FSIZE"));
        say(out, 'R', step());
    }
    // The folder as it was, still reachable under the tmpfs that will hide it.
    const int below = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    // Opened before the mount, so below still names the original folder once the tmpfs hides it.
    if (below < 0 || ::fstat(below, &st) != 0) say(out, 'F', why("open the folder"));
    // A namespace the machine will not grant makes this way unavailable, not a failure.
    if (const std::string no = privateMounts(); !no.empty()) say(out, 'U', no);
    // Files of 10 and 5000 bytes take 12288, room 100 adds 4096, and 16 pages add 65536: 81920 in
    // all.
    const std::size_t size = folderBytes(below) + pages(room) + 16 * page;
    char octal[8];
    // Gives the tmpfs root the folder's permissions; 8 chars hold up to "7777" and the terminator.
    std::snprintf(octal, sizeof octal, "%o", st.st_mode & 07777);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                ("size=" + std::to_string(size) + ",mode=" + octal).c_str()) != 0)
        say(out, 'U', why("mount a tmpfs"));
    // Opened after the mount, so above names the tmpfs root.
    const int above = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (above < 0) say(out, 'F', why("open the tmpfs"));
    if (std::string f = copyFolder(below, above); !f.empty()) say(out, 'F', f);
    if (std::string f = fillLeaving(folder, room); !f.empty()) say(out, 'F', f);
    const std::string report = step();
    // The step may have dropped its rights; the folders are its own, so their owner may write
    // them again.
    ::fchmod(below, st.st_mode & 07777);
    ::fchmod(above, 0700);
    // The lower folder must be empty first, because copyFolder refuses existing names.
    if (std::string f = emptyFolder(below); !f.empty()) say(out, 'F', f);
    if (std::string f = copyFolder(above, below); !f.empty()) say(out, 'F', f);
    // The tmpfs and the namespace end with the child, leaving the copied-back files in the real
    // folder.
    say(out, 'R', report);
}

} // namespace

const char* describe(FullDisk how) {
    return how == FullDisk::Tmpfs ? "a full tmpfs" : "a file-size limit";
}

std::string noRoomReason(FullDisk how) {
    // Tmpfs writes meet ENOSPC; anything else is taken as the file-size limit's EFBIG.
    return std::system_category().message(how == FullDisk::Tmpfs ? ENOSPC : EFBIG);
}

FullDiskRun onFullDisk(FullDisk how, const std::string& folder, std::size_t room,
                       const std::function<std::string()>& step) {
    FullDiskRun run;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        run.failure = why("make a pipe");
        return run;
    }
    // Flushing stdio before forking keeps buffered output from being written again from the
    // child's copy.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        run.failure = why("fork");
        ::close(fds[0]);
        ::close(fds[1]);
        return run;
    }
    if (pid == 0) {
        ::close(fds[0]);
        child(how, folder, room, step, fds[1]);
    }
    ::close(fds[1]);
    std::string said;
    char buf[4096];
    // End of file comes only when the child exits, because both processes closed their unused
    // ends.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        said.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // say always exits 0, so any other status, or a signal, means the child died, for example
    // inside the step.
    const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!clean || said.empty()) {
        run.failure = "the child ended with status " + std::to_string(status);
        return run;
    }
    const std::string text = said.substr(1);
    // An unavailable way is printed on the test's output as well as returned.
    if (said[0] == 'U') {
        run.unavailable = std::string(describe(how)) + " cannot be made here (" + text + ")";
        std::printf("[   NOTE   ] %s; the test runs on the other ways only\n",
                    run.unavailable.c_str());
        std::fflush(stdout);
    } else if (said[0] == 'F') {
        run.failure = text;
    } else {
        run.report = text;
    }
    return run;
}

bool dropCapabilities() {
    // Version 3 with pid 0 names the calling thread; the all-zero data clears the effective,
    // permitted and inheritable sets.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    return ::syscall(SYS_capset, &header, data) == 0;
}

int withoutCapabilities(const std::function<int()>& step) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    // The exit status keeps only the low byte, so a step returning 256 yields 0. Code 255 stands
    // for a failed drop.
    if (pid == 0) ::_exit(dropCapabilities() ? step() & 0xFF : 255);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A step that returns 255 therefore also gives -1.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
    return WEXITSTATUS(status);
}

} // namespace testsupport
