#pragma once
// Texts that fit their room. A control draws its caption, title or options in the layout's face
// and size where they fit the room the control gives them, else drawn narrower (condensed), else
// at the largest smaller size at which they all do (not below kMinTextSize pixels), so no text
// is cut at the layouts' sizes.
//
// Use: controls::fittexts(window) once its controls are made; a key button fits its own caption.

#include <QFont>
#include <QString>
#include <vector>

class QWidget;

namespace controls {

constexpr int kMinTextSize = 7;

struct ShownText {
    QString text;
    int room; // pixels the text may take
};

// The texts w shows and the width each may take: a key's caption, a group box's title, a
// combo box's rows (any may be chosen), a button's, label's or list row's text. Empty for a
// widget that shows none of these.
std::vector<ShownText> shownTexts(const QWidget& w);

// base where every text fits its room in it, else base condensed, else condensed at the largest
// smaller pixel size that fits them all, down to kMinTextSize.
QFont fitfont(const QFont& base, const std::vector<ShownText>& texts);

// Keeps the texts of root and of its controls fitted: each is fitted again before it paints,
// starting from the font its own code last gave it.
void fittexts(QWidget& root);

} // namespace controls
