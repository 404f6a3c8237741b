#pragma once
// Where a path leads through symbolic links: the settings and the traffic log may be links into
// another folder, where the file is then read, written and locked.

#include <string>

namespace platform {

// The folder a path lies in: what comes before its last slash, "/" for a file at the root, "."
// for a bare name.
std::string folderOf(const std::string& path);

// Where path leads through symbolic links; path itself when it is no link. A link that leads
// nowhere yet gives the file it names. 0, or the errno (ELOOP after as many links as the
// kernel follows).
int followLinks(const std::string& path, std::string& out);

} // namespace platform
