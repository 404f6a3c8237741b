#include "platform/desktop.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QStandardPaths>
#include <QUrl>

namespace platform {
namespace {

class QtDesktop final : public Desktop {
public:
    void messageBox(const std::string& text) override {
        QMessageBox box(QMessageBox::NoIcon, QCoreApplication::applicationName(),
                        QString::fromStdString(text), QMessageBox::Ok);
        box.exec();
    }

    std::optional<std::string> chooseOpenFile(const FileChooserRequest& r) override {
        const QString filter = QStringLiteral("%1 (*.%2)")
                                   .arg(QString::fromStdString(r.typeName),
                                        QString::fromStdString(r.extension));
        const QString chosen =
            QFileDialog::getOpenFileName(nullptr, QString::fromStdString(r.title),
                                         QString::fromStdString(r.startFolder), filter);
        if (chosen.isEmpty())
            return std::nullopt;
        return QFileInfo(chosen).absoluteFilePath().toStdString();
    }

    bool openWithDefaultApplication(const std::string& path) override {
        return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
    }
};

QtDesktop& qtDesktop() {
    static QtDesktop d;
    return d;
}

Desktop* installed = nullptr;
std::string folderOverride;

} // namespace

Desktop& desktop() { return installed ? *installed : qtDesktop(); }

void setDesktop(Desktop* d) { installed = d; }

std::string programFolder() {
    if (!folderOverride.empty())
        return folderOverride;
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath().toStdString();
    return QDir::currentPath().toStdString();
}

void setProgramFolder(const std::string& folder) { folderOverride = folder; }

std::string programFile(const std::string& name) {
    return QDir(QString::fromStdString(programFolder()))
        .filePath(QString::fromStdString(name))
        .toStdString();
}

std::string documentsFolder() {
    const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!docs.isEmpty() && QDir(docs).exists())
        return docs.toStdString();
    return QDir::homePath().toStdString();
}

} // namespace platform
