#include "protocol/config.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "platform/desktop.h"
#include "platform/regularfile.h"
#include "platform/wholefilewriter.h"
#include "protocol/kelsr.h"

namespace config {
namespace {

constexpr int32_t pairs = 128;
constexpr std::size_t lines = 256;

// Splits the bytes read into lines: LF, CR LF and a lone CR each end a line (the format
// comes from a system whose lines end in CR). The first 256 lines are the table; what follows
// them is not read. A line is kept whole or the file is refused: one longer than maxLineBytes
// is not a line the table can hold.
class LineSplitter {
  public:
    explicit LineSplitter(std::array<std::string, 256>& into) : into_(into) {}
    // Why the file cannot be held whole, once it is known.
    std::optional<std::string> feed(const char* data, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const char c = data[i];
            if (afterCr_ && c == '\n') {
                afterCr_ = false;
                continue;
            }
            afterCr_ = c == '\r';
            if (index_ == lines) {
                full_ = true;
                break;
            }
            if (c == '\n' || c == '\r') {
                finishLine();
            } else if (line_.size() == maxLineBytes) {
                return "line " + std::to_string(index_ + 1) + " is longer than " +
                       std::to_string(maxLineBytes) + " bytes";
            } else {
                open_ = true;
                line_.push_back(c);
            }
        }
        return std::nullopt;
    }
    // A last line without its ending still counts.
    void finish() {
        if (open_) finishLine();
    }
    // A 257th line has begun: the rest of the file is left unread.
    bool full() const { return full_; }

  private:
    void finishLine() {
        into_[index_++] = std::move(line_);
        line_.clear();
        open_ = false;
    }
    std::array<std::string, 256>& into_;
    std::size_t index_ = 0;
    std::string line_;
    bool open_ = false; // bytes of a line not yet ended
    bool afterCr_ = false;
    bool full_ = false;
};

// Reads the file's first 256 lines into the table. Nothing when the file does not exist;
// otherwise why it could not be read.
std::optional<std::string> readFile(const std::string& path, std::array<std::string, 256>& into,
                                    bool& missing) {
    platform::RegularFileReader file(path);
    missing = file.missing();
    if (!file.isOpen()) return file.why();
    LineSplitter splitter(into);
    char buf[16 * 1024];
    // Ends at the file's end, at a line too long or where a 257th line begins, so no file,
    // however large, is read further than 256 full lines.
    while (!splitter.full()) {
        const ssize_t got = file.read(buf, sizeof buf);
        if (got < 0) return std::string(std::strerror(errno));
        if (got == 0) break;
        if (auto why = splitter.feed(buf, static_cast<std::size_t>(got))) return why;
    }
    splitter.finish();
    return std::nullopt;
}

} // namespace

Module& state() {
    static Module m;
    return m;
}

void reset() {
    Module& m = state();
    for (auto& s : m.parray)
        s.clear();
    m.filename.clear();
    m.cfound = false;
    m.savable = true;
}

int32_t findconfig(const std::string& key) {
    Module& m = state();
    m.cfound = false;
    for (int32_t i = 0; i < pairs; ++i) {
        const std::string& k = m.parray[static_cast<std::size_t>(2 * i)];
        if (k.empty()) return i;
        if (kelsr::sametext(k, key)) {
            m.cfound = true;
            return i;
        }
    }
    return 0;
}

std::string getstring(const std::string& key) {
    const int32_t i = findconfig(key);
    return state().cfound ? state().parray[static_cast<std::size_t>(2 * i + 1)] : std::string();
}

int32_t getint(const std::string& key) {
    const std::string text = getstring(key);
    std::size_t pos = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) pos = 1;
    // Accumulate as a negative number so that the most negative 32-bit value fits; a longer
    // number stops at the 32-bit limit.
    constexpr long long lo = std::numeric_limits<int32_t>::min();
    long long v = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        v = v * 10 - (text[pos] - '0');
        if (v < lo) v = lo;
    }
    if (!negative) v = std::min(-v, static_cast<long long>(std::numeric_limits<int32_t>::max()));
    return static_cast<int32_t>(v);
}

void putconfig(const std::string& key, const std::string& value) {
    Module& m = state();
    // Written, such a line would make the whole file unreadable at the next start.
    if (key.size() > maxLineBytes || value.size() > maxLineBytes) return;
    const int32_t i = findconfig(key);
    auto& k = m.parray[static_cast<std::size_t>(2 * i)];
    // A full table gives pair 0 for a new key; storing it there would lose the first setting.
    if (!m.cfound && !k.empty()) return;
    k = key;
    m.parray[static_cast<std::size_t>(2 * i + 1)] = value;
}

void putconfig(const std::string& key, long long value) {
    putconfig(key, std::to_string(value));
}

void initconfig(const std::string& name) {
    Module& m = state();
    for (auto& s : m.parray)
        s.clear();
    m.filename = name;
    m.savable = true;

    const std::string path = platform::programFile(name);
    bool missing = false;
    const std::optional<std::string> why = readFile(path, m.parray, missing);
    if (!why || missing) return;
    // Half a table must not replace the user's whole file at the next save.
    for (auto& s : m.parray)
        s.clear();
    m.savable = false;
    platform::desktop().messageBox("The settings file \"" + path + "\" could not be read: " + *why +
                                   ". Changes to the settings will not be saved to it.");
}

void saveconfig() {
    Module& m = state();
    // No file was named yet (initconfig never ran): there is nowhere to write. A file that
    // could not be read is left as it is; the user was told at start-up.
    if (m.filename.empty() || !m.savable) return;
    const std::string path = platform::programFile(m.filename);
    std::string text;
    for (const auto& s : m.parray) {
        // A line break inside an entry would shift every later line out of its place.
        for (char c : s)
            text += c == '\n' || c == '\r' ? ' ' : c;
        text += '\n';
    }
    platform::WholeFileWriter file(path);
    // A folder that takes no new file may still hold a file we can write: overwriting it in
    // place keeps the user's settings, where giving up would lose them.
    file.setInPlaceFallback(true);
    const auto size = static_cast<qint64>(text.size());
    if (file.open(QIODevice::WriteOnly) && file.write(text.data(), size) == size && file.commit())
        return;
    const std::string reason = file.errorString().toStdString();
    file.cancelWriting();
    platform::desktop().messageBox("The settings could not be saved to \"" + path +
                                   "\": " + reason);
}

void getwindowpoz(WindowPlace& window) {
    const std::string title = window.title();
    const int32_t left = getint(title + "_left");
    if (state().cfound) window.setLeft(left);
    const int32_t top = getint(title + "_top");
    if (state().cfound) window.setTop(top);
}

void putwindowpoz(const WindowPlace& window) {
    const std::string title = window.title();
    putconfig(title + "_left", static_cast<long long>(window.left()));
    putconfig(title + "_top", static_cast<long long>(window.top()));
}

} // namespace config
