#include "protocol/config.h"

#include <QSaveFile>
#include <QString>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "platform/desktop.h"
#include "platform/regularfile.h"
#include "protocol/kelsr.h"

namespace config {
namespace {

constexpr int32_t pairs = 128;
constexpr std::size_t lines = 256;
// The most a file written by this program can hold in its first 256 lines (each line at most
// maxLineBytes and CR LF); reading stops there, so no file, however large, is read whole.
constexpr std::size_t maxReadBytes = lines * (maxLineBytes + 2);

// Cuts a line to maxLineBytes without splitting a UTF-8 sequence.
void capLine(std::string& line) {
    if (line.size() <= maxLineBytes) return;
    std::size_t cut = maxLineBytes;
    while (cut > 0 && (static_cast<uint8_t>(line[cut]) & 0xC0) == 0x80)
        --cut;
    line.resize(cut);
}

// Splits the bytes read into lines: LF, CR LF and a lone CR each end a line (the format
// comes from a system whose lines end in CR). Keeps at most maxLineBytes of a line.
class LineSplitter {
  public:
    explicit LineSplitter(std::array<std::string, 256>& into) : into_(into) {}
    bool full() const { return index_ >= into_.size(); }
    void feed(const char* data, std::size_t n) {
        for (std::size_t i = 0; i < n && !full(); ++i) {
            const char c = data[i];
            if (afterCr_ && c == '\n') {
                afterCr_ = false;
                continue;
            }
            afterCr_ = c == '\r';
            if (c == '\n' || c == '\r') {
                finishLine();
            } else {
                open_ = true;
                if (line_.size() <= maxLineBytes) line_.push_back(c);
            }
        }
    }
    // A last line without its ending still counts.
    void finish() {
        if (open_ && !full()) finishLine();
    }

  private:
    void finishLine() {
        capLine(line_);
        into_[index_++] = std::move(line_);
        line_.clear();
        open_ = false;
    }
    std::array<std::string, 256>& into_;
    std::size_t index_ = 0;
    std::string line_;
    bool open_ = false; // bytes of a line not yet ended
    bool afterCr_ = false;
};

// Reads the file's first 256 lines into the table. Nothing when the file does not exist;
// otherwise why it could not be read whole.
std::optional<std::string> readFile(const std::string& path, std::array<std::string, 256>& into,
                                    bool& missing) {
    platform::RegularFileReader file(path);
    missing = file.missing();
    if (!file.isOpen()) return file.why();
    LineSplitter splitter(into);
    std::size_t total = 0;
    char buf[16 * 1024];
    while (!splitter.full()) {
        // One byte beyond the bound tells a file that ends there from one that goes on.
        const ssize_t got = file.read(buf, std::min(sizeof buf, maxReadBytes + 1 - total));
        if (got < 0) return std::string(std::strerror(errno));
        if (got == 0) break;
        total += static_cast<std::size_t>(got);
        splitter.feed(buf, static_cast<std::size_t>(got));
        if (total > maxReadBytes && !splitter.full())
            return std::string("it is larger than a settings file can be");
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
    m.saveFailureShown = false;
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
    const QString path = QString::fromStdString(platform::programFile(m.filename));
    QSaveFile file(path);
    // A folder that takes no new file may still hold a file we can write: overwriting it in
    // place keeps the user's settings, where giving up would lose them.
    file.setDirectWriteFallback(true);
    bool ok = file.open(QIODevice::WriteOnly);
    if (ok) {
        QByteArray text;
        for (const auto& s : m.parray) {
            // A line break inside an entry would shift every later line out of its place.
            for (char c : s)
                text.append(c == '\n' || c == '\r' ? ' ' : c);
            text.append('\n');
        }
        ok = file.write(text) == text.size();
    }
    ok = ok && file.commit();
    if (ok) {
        m.saveFailureShown = false;
        return;
    }
    const std::string reason = file.errorString().toStdString();
    file.cancelWriting();
    // Quitting saves twice (File > Quit, then the main window's close); one message is enough.
    if (m.saveFailureShown) return;
    m.saveFailureShown = true;
    platform::desktop().messageBox("The settings could not be saved to \"" + path.toStdString() +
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
