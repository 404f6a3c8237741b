#pragma once
// The settings store: at most 128 key/value pairs in memory, saved as "winmidi.ini" in the
// program's folder, one text a line: the key of pair i on line 2i + 1, its value on 2i + 2.

#include <array>
#include <cstdint>
#include <string>

namespace config {

struct Module {
    // Pair i has its key at 2i and its value at 2i + 1; a pair with an empty key is free.
    std::array<std::string, 256> parray;
    std::string filename; // set by initconfig, used by saveconfig
    bool cfound = false;  // whether the key last looked up was found
    // False once the file was there but could not be read whole: saving then would replace
    // the user's settings with what little was read.
    bool savable = true;
};

Module& state();
// Back to the values of program start (tests).
void reset();

// Longest line (in bytes, without its ending) of a file that is read; a file with a longer
// line among its first 256 counts as one that could not be read. Far beyond any key or value
// the program stores (a device name is a few hundred bytes at most).
inline constexpr std::size_t maxLineBytes = 4096;

// Index of the key's pair (letter case ignored), or of the first free pair; 0 when the
// table is full and the key is not in it. Sets cfound.
int32_t findconfig(const std::string& key);
std::string getstring(const std::string& key);
// The value's leading decimal number ("-" allowed); 0 when the key is missing.
int32_t getint(const std::string& key);
// Adds the key or replaces its value. With all 128 pairs in use a new key is not stored, and
// neither is a key or value longer than maxLineBytes.
void putconfig(const std::string& key, const std::string& value);
void putconfig(const std::string& key, long long value);
// Empties the table, remembers the name and loads the file's first 256 lines (in the
// program's folder) if it exists; further lines are not read, so the next save drops them. A
// file that exists but cannot be read (not a regular file, a read error, a line longer than
// maxLineBytes among those 256) leaves the table empty and is never written; the user is told
// once, here.
void initconfig(const std::string& name);
// Writes all 256 lines whole or leaves the file as it was (platform::WholeFileWriter, which
// overwrites the file in place when its folder takes no new file); the user is told when
// that fails.
void saveconfig();

// What the store needs of a window whose place it keeps.
class WindowPlace {
  public:
    virtual ~WindowPlace() = default;
    virtual std::string title() const = 0;
    virtual int32_t left() const = 0;
    virtual int32_t top() const = 0;
    virtual void setLeft(int32_t left) = 0;
    virtual void setTop(int32_t top) = 0;
};

// Moves the window to its stored edges, each only when stored (keys title + "_left", "_top").
void getwindowpoz(WindowPlace& window);
void putwindowpoz(const WindowPlace& window);

} // namespace config
