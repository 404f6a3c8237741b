/*
 * Checks controls::fitfont, which picks one font for texts that each come with a room in pixels,
 * and controls::fittexts, which keeps a window's controls fitted as their titles and fonts change,
 * expecting testsupport::cutTexts to find no cut text.
 */
#include <QFontMetricsF>
#include <QGroupBox>
#include <gtest/gtest.h>

#include "controls/controlfont.h"
#include "controls/textfit.h"
#include "support/cuttexts.h"

namespace {

qreal advance(const QFont& f, const QString& text) {
    return QFontMetricsF(f).horizontalAdvance(text);
}

// Rooms come from measured widths: one pixel over the full width keeps the base font, one over the
// condensed width gives condensed at 12, and narrow*10/12 gives size 10 since width scales with
// pixel size; with 1 pixel nothing fits, so kMinTextSize is the floor and the width goes
// unchecked.
TEST(TextFit, LayoutFontWhereTheTextFitsElseCondensedElseSmaller) {
    const QFont base = controls::controlfont("System", 12);
    const QString text = QStringLiteral("Timecode Standard");
    const qreal full = advance(base, text);
    QFont condensed = base;
    condensed.setStretch(QFont::Condensed);
    const qreal narrow = advance(condensed, text);
    ASSERT_LT(narrow, full);

    struct Case {
        const char* what;
        int room;
        int size;
        int stretch;
    } cases[] = {
        {"fits", static_cast<int>(full) + 1, 12, base.stretch()},
        {"fits condensed", static_cast<int>(narrow) + 1, 12, QFont::Condensed},
        {"fits smaller", static_cast<int>(narrow * 10 / 12) + 1, 10, QFont::Condensed},
        {"fits nowhere", 1, controls::kMinTextSize, QFont::Condensed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QFont f = controls::fitfont(base, {{text, c.room}, {QStringLiteral("x"), 200}});
        EXPECT_EQ(f.pixelSize(), c.size);
        EXPECT_EQ(f.stretch(), c.stretch);
        EXPECT_EQ(f.family(), base.family());
        if (c.size > controls::kMinTextSize) {
            EXPECT_LE(advance(f, text), c.room);
        }
    }
}

// A control is fitted again whenever it paints: a title that grows shrinks its font, one that
// shrinks again gets the layout font back, and a font its own code sets is the new start.
TEST(TextFit, RefitsAsTheTextAndTheFontChange) {
    QWidget window;
    window.resize(120, 50);
    auto* group = new QGroupBox(QStringLiteral("Short"), &window);
    group->setGeometry(0, 0, 100, 40);
    group->setStyleSheet(controls::groupboxstyle());
    group->setFont(controls::controlfont("System", 12));
    controls::fittexts(window);

    const std::vector<std::string> none;
    EXPECT_EQ(testsupport::cutTexts(window), none);
    EXPECT_EQ(group->font().pixelSize(), 12);

    group->setTitle(QStringLiteral("A title much too long for its group"));
    EXPECT_EQ(testsupport::cutTexts(window), none);
    EXPECT_LT(group->font().pixelSize(), 12);

    group->setTitle(QStringLiteral("Short"));
    EXPECT_EQ(testsupport::cutTexts(window), none);
    // Back to the short title, the font equals the layout font whole, not only its size.
    EXPECT_EQ(group->font(), controls::controlfont("System", 12));

    // A font the code sets is the new start, so 9 stays 9 rather than returning to 12.
    group->setFont(controls::controlfont("System", 9));
    EXPECT_EQ(testsupport::cutTexts(window), none);
    EXPECT_EQ(group->font().pixelSize(), 9);
}

} // namespace
