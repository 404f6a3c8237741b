// Renders of the main window at its two widths, for a person to compare with the layout.

#include <QDir>
#include <QImage>
#include <QPixmap>

#include "mainwin_fixture.h"

namespace mainwintest {
namespace {

std::string save(QWidget& w, const char* name) {
    const QString path = QDir(QString::fromStdString(testsupport::outputFolder())).filePath(name);
    w.grab().save(path);
    return path.toStdString();
}

TEST_F(MainWindowFixture, RendersTheCompactAndTheAdvancedWidth) {
    mainwindow::main& w = open();
    const QImage compact = QImage(QString::fromStdString(save(w, "mainwin_compact.png")));
    EXPECT_EQ(compact.width(), 187);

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
}

} // namespace
} // namespace mainwintest
