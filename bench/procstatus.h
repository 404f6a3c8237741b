#pragma once
// The kernel's account of this process's memory, for the benchmarks' figures.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

// A field of /proc/self/status in bytes: "VmRSS:" resident now, "VmHWM:" at its peak; 0 when
// the kernel does not say.
inline std::size_t statusBytes(const char* field) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    std::size_t kb = 0;
    const std::size_t len = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, len) == 0) kb = std::strtoull(line + len, nullptr, 10);
    std::fclose(f);
    return kb * 1024;
}

} // namespace bench
