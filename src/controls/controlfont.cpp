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
            if (QFontDatabase::families().contains(dejavu))
                return dejavu;
            return QApplication::font().family();
        }();
        return family;
    }
    return n;
}

QFont controlfont(const std::string& name, int size, bool bold, bool underline, bool italic) {
    QFont f = QApplication::font();
    f.setFamily(fontfamily(name));
    if (size > 0)
        f.setPixelSize(size);
    f.setBold(bold);
    f.setUnderline(underline);
    f.setItalic(italic);
    return f;
}

} // namespace controls
