#include "controls/textfit.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOption>

#include "controls/kelkey.h"

namespace controls {
namespace {

// A title keeps this far from the group's right edge, clear of the frame's rounded corner.
constexpr int kTitleCornerClear = 4;

// A key's caption keeps one pixel clear of the outline on either side.
constexpr int kKeyMargin = 2;

bool fits(const QFont& f, const std::vector<ShownText>& texts) {
    const QFontMetricsF fm(f);
    for (const ShownText& t : texts)
        if (fm.horizontalAdvance(t.text) > t.room) return false;
    return true;
}

// Refits one control before each paint; a font its own code sets becomes the new starting point.
class TextFitter : public QObject {
  public:
    explicit TextFitter(QWidget& w) : QObject(&w), base_(w.font()) {
        setObjectName(QStringLiteral("textfit"));
        w.installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* e) override {
        auto* w = static_cast<QWidget*>(watched);
        if (e->type() == QEvent::FontChange && !refitting_) {
            base_ = w->font();
        } else if (e->type() == QEvent::Paint) {
            const QFont f = fitfont(base_, shownTexts(*w));
            if (f != w->font()) {
                refitting_ = true;
                w->setFont(f);
                refitting_ = false;
            }
        }
        return false;
    }

  private:
    QFont base_;
    bool refitting_ = false;
};

} // namespace

std::vector<ShownText> shownTexts(const QWidget& w) {
    std::vector<ShownText> out;
    QStyle* style = w.style();
    if (const auto* k = dynamic_cast<const kelkey*>(&w)) {
        if (!k->caption.empty())
            out.push_back({QString::fromStdString(k->caption), k->width() - 2 * kKeyMargin});
    } else if (const auto* g = qobject_cast<const QGroupBox*>(&w)) {
        if (g->title().isEmpty()) return out;
        QStyleOptionGroupBox opt;
        opt.initFrom(g);
        opt.text = g->title();
        opt.lineWidth = 1;
        opt.textAlignment = g->alignment();
        opt.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
        const QRect label =
            style->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, g);
        // The label's rectangle is the text's width plus the style's padding around it.
        const int padding =
            label.width() -
            static_cast<int>(QFontMetricsF(g->font()).horizontalAdvance(g->title()));
        out.push_back({g->title(), g->width() - kTitleCornerClear - label.left() - padding});
    } else if (const auto* c = qobject_cast<const QComboBox*>(&w)) {
        QStyleOptionComboBox opt;
        opt.initFrom(c);
        opt.editable = c->isEditable();
        opt.frame = c->hasFrame();
        const QRect field =
            style->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, c);
        // The chosen row is drawn one pixel in from either side of the field.
        for (int i = 0; i < c->count(); ++i)
            out.push_back({c->itemText(i), field.width() - 2});
    } else if (const auto* b = qobject_cast<const QAbstractButton*>(&w)) {
        if (b->text().isEmpty()) return out;
        QStyleOptionButton opt;
        opt.initFrom(b);
        opt.text = b->text();
        QStyle::SubElement contents = QStyle::SE_PushButtonContents;
        if (qobject_cast<const QRadioButton*>(b))
            contents = QStyle::SE_RadioButtonContents;
        else if (qobject_cast<const QCheckBox*>(b))
            contents = QStyle::SE_CheckBoxContents;
        else if (!qobject_cast<const QPushButton*>(b))
            return out;
        QString text = b->text();
        text.remove(QLatin1Char('&')); // the access-key mark is not drawn
        out.push_back({text, style->subElementRect(contents, &opt, b).width()});
    } else if (const auto* l = qobject_cast<const QLabel*>(&w)) {
        if (l->wordWrap() || l->text().isEmpty()) return out;
        const int room = l->contentsRect().width() - 2 * l->margin() - qMax(l->indent(), 0);
        for (const QString& line : l->text().split(QLatin1Char('\n')))
            out.push_back({line, room});
    } else if (const auto* list = qobject_cast<const QListWidget*>(&w)) {
        // A row's text stands inside the focus frame's margin on either side.
        const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1;
        const int room = list->viewport()->width() - 2 * margin;
        for (int i = 0; i < list->count(); ++i)
            out.push_back({list->item(i)->text(), room});
    }
    return out;
}

QFont fitfont(const QFont& base, const std::vector<ShownText>& texts) {
    if (texts.empty() || fits(base, texts)) return base;
    // A narrower drawing of the same face first, so the text keeps its size.
    QFont f = base;
    if (f.stretch() == QFont::AnyStretch || f.stretch() > QFont::Condensed) {
        f.setStretch(QFont::Condensed);
        if (fits(f, texts)) return f;
    }
    int size = base.pixelSize() > 0 ? base.pixelSize() : QFontInfo(base).pixelSize();
    while (size > kMinTextSize) {
        f.setPixelSize(--size);
        if (fits(f, texts)) break;
    }
    return f;
}

void fittexts(QWidget& root) {
    std::vector<QWidget*> all{&root};
    for (QWidget* w : root.findChildren<QWidget*>())
        all.push_back(w);
    for (QWidget* w : all) {
        const bool shows = qobject_cast<QGroupBox*>(w) || qobject_cast<QComboBox*>(w) ||
                           qobject_cast<QAbstractButton*>(w) || qobject_cast<QLabel*>(w) ||
                           qobject_cast<QListWidget*>(w);
        // A key fits its own caption as it draws it.
        if (!shows || dynamic_cast<kelkey*>(w) ||
            w->findChild<QObject*>(QStringLiteral("textfit"), Qt::FindDirectChildrenOnly))
            continue;
        new TextFitter(*w);
    }
}

} // namespace controls
