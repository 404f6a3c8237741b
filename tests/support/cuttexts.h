#pragma once
// Texts cut short: every caption, title, option or row a window's visible controls show that
// is wider than its room, measured in the font the control draws it with.

#include <QFontMetricsF>
#include <QWidget>
#include <string>
#include <vector>

#include "controls/kelkey.h"
#include "controls/textfit.h"

namespace testsupport {

inline std::vector<std::string> cutTexts(QWidget& root) {
    // The controls fit their texts as they paint.
    root.grab();
    std::vector<std::string> out;
    std::vector<QWidget*> all{&root};
    for (QWidget* w : root.findChildren<QWidget*>())
        all.push_back(w);
    for (QWidget* w : all) {
        if (w != &root && !w->isVisibleTo(&root)) continue;
        const auto* key = dynamic_cast<const kelkey*>(w);
        const QFontMetricsF fm(key ? key->captionfont() : w->font());
        for (const controls::ShownText& t : controls::shownTexts(*w)) {
            const qreal width = fm.horizontalAdvance(t.text);
            if (width > t.room)
                out.push_back(std::string(w->metaObject()->className()) + " \"" +
                              t.text.toStdString() + "\" " + std::to_string(width) + " > " +
                              std::to_string(t.room));
        }
    }
    return out;
}

} // namespace testsupport
