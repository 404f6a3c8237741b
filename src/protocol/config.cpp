#include "protocol/config.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QString>
#include <limits>

#include "platform/desktop.h"
#include "protocol/kelsr.h"

namespace config {
namespace {

constexpr int32_t pairs = 128;

// Cuts a line to maxLineBytes without splitting a UTF-8 sequence.
void capLine(QByteArray& line) {
    if (static_cast<std::size_t>(line.size()) <= maxLineBytes) return;
    qsizetype cut = static_cast<qsizetype>(maxLineBytes);
    while (cut > 0 && (static_cast<uint8_t>(line[cut]) & 0xC0) == 0x80)
        --cut;
    line.truncate(cut);
}

// Reads one line without its ending (LF or CR LF), keeping at most maxLineBytes of it.
// False at the end of the file or on a read error.
bool readLine(QFile& file, std::string& out) {
    QByteArray line;
    bool any = false;
    char buf[1024];
    for (;;) {
        const qint64 got = file.readLine(buf, sizeof buf);
        if (got <= 0) break;
        any = true;
        bool ended = buf[got - 1] == '\n';
        if (static_cast<std::size_t>(line.size()) <= maxLineBytes)
            line.append(buf, ended ? got - 1 : got);
        if (ended) break;
    }
    if (!any) return false;
    if (line.endsWith('\r')) line.chop(1);
    capLine(line);
    out.assign(line.constData(), static_cast<std::size_t>(line.size()));
    return true;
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

    const QString path = QString::fromStdString(platform::programFile(name));
    if (!QFileInfo::exists(path)) return;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        platform::desktop().messageBox("The settings file \"" + path.toStdString() +
                                       "\" could not be read: " + file.errorString().toStdString());
        return;
    }
    std::size_t index = 0;
    std::string line;
    while (index < m.parray.size() && readLine(file, line))
        m.parray[index++] = line;
    if (file.error() != QFileDevice::NoError) {
        const std::string reason = file.errorString().toStdString();
        for (auto& s : m.parray)
            s.clear();
        platform::desktop().messageBox("The settings file \"" + path.toStdString() +
                                       "\" could not be read: " + reason);
    }
}

void saveconfig() {
    const Module& m = state();
    // No file was named yet (initconfig never ran): there is nowhere to write.
    if (m.filename.empty()) return;
    const QString path = QString::fromStdString(platform::programFile(m.filename));
    QSaveFile file(path);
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
    if (!ok) {
        const std::string reason = file.errorString().toStdString();
        file.cancelWriting();
        platform::desktop().messageBox("The settings could not be saved to \"" +
                                       path.toStdString() + "\": " + reason);
    }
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
