#pragma once
// Work done by another process while this one is stopped (SIGSTOP), so that what the kernel
// queues for this process meanwhile piles up unread, however fast its threads would read it.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace testsupport {

namespace detail {
// Whether the process is stopped now, from its state in /proc.
inline bool stopped(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    char buf[512] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    // The state follows the command's closing parenthesis, which may itself hold any text.
    const std::string stat(buf, n);
    const auto at = stat.rfind(')');
    return at != std::string::npos && at + 2 < stat.size() && stat[at + 2] == 'T';
}
} // namespace detail

// Runs work in a child while this process is stopped, and continues this process after it;
// false when the child could not be made or did not finish.
inline bool whileStopped(const std::function<void()>& work) {
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        kill(parent, SIGSTOP);
        while (!detail::stopped(parent))
            usleep(1000);
        work();
        kill(parent, SIGCONT);
        _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace testsupport
