/*
 * Splits paths at their last slash and follows symbolic links one readlink at a time, so a link
 * whose target does not exist still gives that target's path.
 */
#include "platform/linkpath.h"

#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

int followLinks(const std::string& path, std::string& out) {
    std::string p = path;
    // At most 40 hops, then ELOOP.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            out = p;
            return 0;
        }
        std::string link(PATH_MAX, '\0');
        const ssize_t n = ::readlink(p.c_str(), link.data(), link.size());
        if (n < 0) return errno;
        // A result that fills the whole buffer may have been cut off.
        if (static_cast<std::size_t>(n) >= link.size()) return ENAMETOOLONG;
        if (n == 0) return ENOENT;
        link.resize(static_cast<std::size_t>(n));
        // A relative target is read from the link's own folder: link "a/b" holding "../c" gives
        // "a/../c".
        if (link[0] == '/')
            p = link;
        else
            p = p.find('/') == std::string::npos ? link : folderOf(p) + "/" + link;
    }
    return ELOOP;
}

} // namespace platform
