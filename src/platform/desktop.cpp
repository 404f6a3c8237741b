/*
 * Decides which Desktop answers dialogs and works out the folders the program reads from. A test's
 * installed Desktop wins, then start-up's, then a headless one. desktop() checks them on every
 * call, so installing or clearing one takes effect at the next call. programFolder() prefers a set
 * folder, then the executable's folder when a Qt application exists, else the working directory.
 */
#include "platform/desktop.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <cstdio>

namespace platform {
namespace {

// What a process gets that installed no desktop: a message still reaches someone, and no
// dialog waits for a person who is not there.
class HeadlessDesktop final : public Desktop {
public:
    void messageBox(const std::string& text) override {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
    std::optional<std::string> chooseOpenFile(const FileChooserRequest&) override {
        return std::nullopt;
    }
    bool openWithDefaultApplication(const std::string&) override { return false; }
};

HeadlessDesktop& headless() {
    // Built on first use and kept until the process ends, so the reference that desktop() returns
    // stays valid.
    static HeadlessDesktop d;
    return d;
}

Desktop* installed = nullptr;
Desktop* startup = nullptr;
std::string folderOverride;

} // namespace

Desktop& desktop() {
    if (installed) return *installed;
    return startup ? *startup : headless();
}

void setDesktop(Desktop* d) { installed = d; }

void setDefaultDesktop(Desktop* d) { startup = d; }

std::string programFolder() {
    if (!folderOverride.empty()) return folderOverride;
    // applicationDirPath needs a QCoreApplication, so without one the current directory stands in.
    if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath().toStdString();
    return QDir::currentPath().toStdString();
}

void setProgramFolder(const std::string& folder) {
    folderOverride = folder;
}

std::string programFile(const std::string& name) {
    return QDir(QString::fromStdString(programFolder()))
        .filePath(QString::fromStdString(name))
        .toStdString();
}

std::string documentsFolder() {
    const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // A documents path that is empty or missing on disk falls back to the home folder.
    if (!docs.isEmpty() && QDir(docs).exists()) return docs.toStdString();
    return QDir::homePath().toStdString();
}

} // namespace platform
