/*
 * Implements the desktop interface on Qt Widgets through one static instance that
 * installQtDesktop() registers. A file-level flag set by setDialogsDismissed() turns the message
 * box and file chooser into non-blocking fallbacks. Opening a path with its default application is
 * not affected by the flag.
 */
#include "platform/qtdesktop.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QUrl>
#include <cstdio>

#include "platform/desktop.h"

namespace platform {
namespace {

bool s_dismissed = false;

class QtDesktop final : public Desktop {
public:
    void messageBox(const std::string& text) override {
        if (s_dismissed) {
            std::fprintf(stderr, "%s\n", text.c_str());
            return;
        }
        QMessageBox box(QMessageBox::NoIcon, QCoreApplication::applicationName(),
                        QString::fromStdString(text), QMessageBox::Ok);
        box.exec();
    }

    std::optional<std::string> chooseOpenFile(const FileChooserRequest& r) override {
        if (s_dismissed) return std::nullopt;
        // The filter names a single type: typeName "MIDI file" with extension "mid" gives "MIDI
        // file (*.mid)".
        const QString filter =
            QStringLiteral("%1 (*.%2)")
                .arg(QString::fromStdString(r.typeName), QString::fromStdString(r.extension));
        const QString chosen =
            QFileDialog::getOpenFileName(nullptr, QString::fromStdString(r.title),
                                         QString::fromStdString(r.startFolder), filter);
        // An empty name means the dialog was cancelled; a chosen path is returned absolute.
        if (chosen.isEmpty()) return std::nullopt;
        return QFileInfo(chosen).absoluteFilePath().toStdString();
    }

    bool openWithDefaultApplication(const std::string& path) override {
        return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
    }
};

} // namespace

void setDialogsDismissed(bool dismissed) {
    s_dismissed = dismissed;
}

void installQtDesktop() {
    // Static, so the registered pointer stays valid for the rest of the program.
    static QtDesktop d;
    setDefaultDesktop(&d);
}

} // namespace platform
