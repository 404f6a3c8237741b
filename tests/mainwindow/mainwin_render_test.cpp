// Renders of the main window at its two widths, for a person to compare with the layout; in
// each, every key and lamp the window shows is drawn at its place in its lamp's colour.

#include <QDir>
#include <QImage>
#include <QPixmap>

#include "controls/kelkey.h"
#include "mainwin_fixture.h"

namespace mainwintest {
namespace {

std::string save(QWidget& w, const char* name) {
    const QString path = QDir(QString::fromStdString(testsupport::outputFolder())).filePath(name);
    w.grab().save(path);
    return path.toStdString();
}

// A key's face shows at (2, 2), above its caption and inside its outline (kelkey.cpp); a
// highlighted key's cursor block may stand there instead.
void expectKeysShown(QWidget& w, const QImage& shot) {
    int keys = 0;
    // kelkey has no meta-object of its own: findChildren<kelkey*> would list every widget.
    for (QWidget* child : w.findChildren<QWidget*>()) {
        const auto* k = dynamic_cast<const kelkey*>(child);
        if (!k || !k->isVisibleTo(&w) || k->highlight) continue;
        ++keys;
        const QColor face = k->lit ? k->litcolor : k->offcolor;
        const QPoint at = k->mapTo(&w, QPoint(2, 2));
        EXPECT_EQ(shot.pixel(at), face.rgb())
            << "\"" << k->caption << "\" at " << at.x() << ", " << at.y();
    }
    EXPECT_GT(keys, 0);
}

TEST_F(MainWindowFixture, RendersTheCompactAndTheAdvancedWidth) {
    mainwindow::main& w = open();
    const QImage compact = QImage(QString::fromStdString(save(w, "mainwin_compact.png")));
    EXPECT_EQ(compact.width(), 187);
    expectKeysShown(w, compact);

    w.setWidth(433);
    // A configuration as the box might report it, so the description and every column
    // show something.
    w.Uconfig()[1] = 1;
    w.mconfig()[5] = 1;
    w.mconfig()[6] = 17;
    w.updconf();
    w.updpoz("01:02:03:04");
    const QImage advanced = QImage(QString::fromStdString(save(w, "mainwin_advanced.png")));
    EXPECT_EQ(advanced.width(), 433);
    EXPECT_EQ(advanced.height(), compact.height()) << "only the width changes";
    expectKeysShown(w, advanced);
}

} // namespace
} // namespace mainwintest
