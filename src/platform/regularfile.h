#pragma once
// A regular file opened for reading, for the program's own files (settings, firmware image).
// Only a regular file is taken: a FIFO or a device in its place would hang the open or never
// end. The open never blocks, so a FIFO with no writer cannot stall the program.

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace platform {

class RegularFileReader {
  public:
    explicit RegularFileReader(const std::string& path);
    ~RegularFileReader();
    RegularFileReader(const RegularFileReader&) = delete;
    RegularFileReader& operator=(const RegularFileReader&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    // Nothing stands at the path.
    bool missing() const { return missing_; }
    // Why the file could not be opened: the system's reason, or that it is not a regular file.
    const std::string& why() const { return why_; }
    // The size when opened.
    std::size_t size() const { return size_; }
    // Up to n bytes; 0 at the end; -1 on a read error, with errno set.
    ssize_t read(void* buffer, std::size_t n);

  private:
    int fd_ = -1;
    bool missing_ = false;
    std::string why_;
    std::size_t size_ = 0;
};

} // namespace platform
