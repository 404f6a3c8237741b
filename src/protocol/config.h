#pragma once
// The settings store: 128 key/value pairs in memory, saved as "winmidi.ini" in the
// program's folder (key on line 2i, value on line 2i + 1).

#include <array>
#include <string>

namespace config {

struct Module {
    std::array<std::string, 256> table;
    std::string name; // settings file name, set by initconfig
};

Module& state();
void reset();

std::string getstring(const std::string& key);
void putconfig(const std::string& key, const std::string& value);
void putconfig(const std::string& key, long long value);
void initconfig(const std::string& name);
void saveconfig();

} // namespace config
