#include "controls/controlfont.h"

#include <QApplication>
#include <QFontDatabase>

namespace controls {

QString fontfamily(const std::string& name) {
    const QString n = QString::fromStdString(name);
    if (n.compare(QLatin1String("tahoma"), Qt::CaseInsensitive) == 0 ||
        n.compare(QLatin1String("System"), Qt::CaseInsensitive) == 0 || n.isEmpty()) {
        static const QString family = [] {
            const QString dejavu = QStringLiteral("DejaVu Sans");
            if (QFontDatabase::families().contains(dejavu)) return dejavu;
            return QApplication::font().family();
        }();
        return family;
    }
    return n;
}

QFont controlfont(const std::string& name, int size, bool bold, bool underline, bool italic) {
    QFont f = QApplication::font();
    const QString family = fontfamily(name);
    f.setFamily(family);
    // The keys are laid out for a narrow face (eleven timecode characters on a 103-pixel
    // key at 16 pixels); DejaVu Sans is wide, so take its semi-condensed cut.
    if (family == QLatin1String("DejaVu Sans")) f.setStretch(QFont::SemiCondensed);
    if (size > 0) f.setPixelSize(size);
    f.setBold(bold);
    f.setUnderline(underline);
    f.setItalic(italic);
    return f;
}

QString groupboxstyle() {
    return QStringLiteral(
        "QGroupBox { border: 1px solid #A8A8A8; border-radius: 3px; margin-top: 7px; }"
        "QGroupBox::title { subcontrol-origin: margin;"
        " subcontrol-position: top left; left: 3px; padding: 0px 1px; }");
}

} // namespace controls
