/*
 * Tests for kelkey, a key and lamp widget that draws itself into an image that picture() returns.
 * The Key helper sizes and opens a kelkey the way the layouts do. Tests then change public fields
 * or call setters, make it draw, and check pixels, caption colours, the cursor block and
 * redrawCount(). Writing a field directly shows nothing until redraw() or a paint. The setcaption,
 * setlit, setkursor and settag setters skip drawing when the value is unchanged. Mouse presses go
 * only to the MouseDown callback.
 */
#include <QCoreApplication>
#include <QMouseEvent>
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <limits>

#include "controls/kelkey.h"

namespace {

// A placed key as the layouts make it, opened.
struct Key {
    // Event_Open sets textsize from the height and draws nothing, so every test that reads pixels
    // calls redraw() or a setter first.
    explicit Key(int w, int h, const std::string& caption = "Caption") {
        k.resize(w, h);
        k.litcolor = QColor(0x80, 0xFF, 0x80);
        k.Textfont = "System";
        k.textsize = 0;
        k.caption = caption;
        k.Event_Open();
    }
    // Reads the cached picture(), not a fresh grab, so it shows the key as of its last redraw.
    QRgb px(int x, int y) const { return k.picture().pixel(x, y); }
    kelkey k;
};

// rgba() keeps the alpha, so an opaque colour compares equal to the qRgb values that picture
// pixels hold.
QRgb rgb(const QColor& c) {
    return c.rgba();
}

// Used to tell whether caption text was drawn in a given colour, since the face and outline use
// other colours.
bool imageHas(const QImage& img, QRgb colour) {
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (img.pixel(x, y) == colour) return true;
    return false;
}

// sendEvent delivers the press at once, so isAccepted() reports whether the key took it.
bool sendPress(QWidget& w, int x, int y) {
    QMouseEvent e(QEvent::MouseButtonPress, QPointF(x, y), w.mapToGlobal(QPointF(x, y)),
                  Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &e);
    return e.isAccepted();
}

} // namespace

// A redrawCount() of 0 shows that constructing the key draws nothing.
TEST(Kelkey, StartsWithItsDefaults) {
    kelkey k;
    EXPECT_EQ(k.litcolor, QColor(0x00, 0xFF, 0x40));
    EXPECT_EQ(k.offcolor, QColor(0xD0, 0xD0, 0xD0));
    EXPECT_FALSE(k.lit);
    EXPECT_EQ(k.caption, "Caption");
    EXPECT_EQ(k.Textfont, "tahoma");
    EXPECT_EQ(k.textsize, 12);
    EXPECT_TRUE(k.Bold);
    EXPECT_EQ(k.deltay, -5);
    EXPECT_EQ(k.redrawCount(), 0);
}

TEST(Kelkey, OpenSetsTextSizeFromHeightWithoutDrawing) {
    // Pairs of height and expected text size, pinned as values rather than worked from a formula;
    // a 1-pixel height gives size 0.
    for (auto [h, size] : {std::pair{28, 16}, {34, 19}, {21, 12}, {1, 0}}) {
        Key key(50, h);
        EXPECT_EQ(key.k.textsize, size) << h;
        EXPECT_EQ(key.k.redrawCount(), 0);
    }
}

// The keypad's position key: 103 x 28, text size 16, block 9 wide starting at x0 = 4.
TEST(Kelkey, CursorBlockStandsUnderTheCharacter) {
    // An empty caption leaves only the face, outline and block to test. Each case pairs a cursor
    // index with the block's left x. The block is 9 wide, so for kursor 3 it covers x 31 to 39,
    // and the face shows at 30 and 40.
    Key key(103, 28, "");
    key.k.highlight = true;
    const QRgb block = rgb(key.k.litcolor), face = rgb(key.k.offcolor);
    const std::vector<std::pair<int, int>> cases{{0, 4},  {1, 13}, {3, 31}, {4, 40}, {5, 49},
                                                 {6, 54}, {7, 63}, {9, 81}, {10, 90}};
    for (auto [kursor, x] : cases) {
        key.k.kursor = kursor;
        key.k.redraw();
        for (int y : {5, 14, 24}) {
            EXPECT_EQ(key.px(x - 1, y), face) << kursor;
            EXPECT_EQ(key.px(x, y), block) << kursor;
            EXPECT_EQ(key.px(x + 8, y), block) << kursor;
            EXPECT_EQ(key.px(x + 9, y), face) << kursor;
        }
        // 27 high, down to the outline; the last row is left out like the face's.
        EXPECT_EQ(key.px(x + 4, 25), block) << kursor;
        EXPECT_EQ(key.px(x + 4, 26), qRgb(0, 0, 0)) << kursor;
        EXPECT_EQ(qAlpha(key.px(x + 4, 27)), 0) << kursor;
    }
    // Drawing sets deltay here; it started at -5 in the defaults test.
    EXPECT_EQ(key.k.deltay, -3);
}

TEST(Kelkey, LitKeyDrawsItsBlockInTheUnlitColour) {
    Key key(103, 28, "");
    key.k.highlight = true;
    // When the key is lit the colours swap. x 8 lies inside the kursor 0 block (4 to 12) and shows
    // offcolor, while x 20 is face and shows litcolor.
    key.k.setlit(true);
    EXPECT_EQ(key.px(8, 14), rgb(key.k.offcolor));
    EXPECT_EQ(key.px(20, 14), rgb(key.k.litcolor));
}

TEST(Kelkey, NarrowKeyClampsTheBlockToItsLeftEdge) {
    // The kursor is left at 0, and at width 50 the block starts at x 1 instead of 4, covering 1 to
    // 8.
    Key key(50, 28, "");
    key.k.highlight = true;
    key.k.redraw();
    EXPECT_EQ(key.px(0, 14), qRgb(0, 0, 0)); // the outline lies over it
    EXPECT_EQ(key.px(1, 14), rgb(key.k.litcolor));
    EXPECT_EQ(key.px(8, 14), rgb(key.k.litcolor));
    EXPECT_EQ(key.px(9, 14), rgb(key.k.offcolor));
}

TEST(Kelkey, OnePixelHighKeyDrawsWithoutTextOrBlock) {
    // A 1-pixel height still gives a 40 x 1 picture. A 0 x 0 key must redraw into a null image
    // without failing.
    Key key(40, 1);
    key.k.highlight = true;
    key.k.redraw();
    EXPECT_EQ(key.k.textsize, 0);
    EXPECT_EQ(key.k.picture().size(), QSize(40, 1));
    Key empty(0, 0);
    empty.k.redraw();
    EXPECT_TRUE(empty.k.picture().isNull());
}

TEST(Kelkey, FaceOutlineAndUnpaintedEdge) {
    // Column 59 and row 23 stay transparent, so the drawn area is one pixel narrower and shorter
    // than the widget, with the outline on x 0 and 58 and on y 0 and 22.
    Key key(60, 24, "");
    key.k.redraw();
    EXPECT_EQ(key.px(3, 12), rgb(key.k.offcolor));
    EXPECT_EQ(key.px(0, 12), qRgb(0, 0, 0));
    EXPECT_EQ(key.px(58, 12), qRgb(0, 0, 0));
    EXPECT_EQ(key.px(30, 0), qRgb(0, 0, 0));
    EXPECT_EQ(key.px(30, 22), qRgb(0, 0, 0));
    EXPECT_EQ(qAlpha(key.px(59, 12)), 0);
    EXPECT_EQ(qAlpha(key.px(30, 23)), 0);
    EXPECT_EQ(key.k.deltay, -3);
}

// Number of painted pixels that lie outside the black outline: coming in from any side, along
// every row and column, the first painted pixel must be black.
int paintedOutsideTheOutline(const QImage& img) {
    // Scans in from both ends of every row and column. Transparent pixels are skipped, and the
    // first opaque one must be black. Every fault is counted, but only the first four are
    // reported.
    int faults = 0;
    auto scan = [&](int x, int y, int dx, int dy) {
        for (; x >= 0 && y >= 0 && x < img.width() && y < img.height(); x += dx, y += dy) {
            const QRgb p = img.pixel(x, y);
            if (qAlpha(p) == 0) continue;
            if (p != qRgb(0, 0, 0) && ++faults <= 4)
                ADD_FAILURE() << "painted at (" << x << ", " << y << ") outside the outline";
            // Stops at the first opaque pixel, so pixels inside the outline are never checked
            // here.
            return;
        }
    };
    for (int y = 0; y < img.height(); ++y) {
        scan(0, y, 1, 0);
        scan(img.width() - 1, y, -1, 0);
    }
    for (int x = 0; x < img.width(); ++x) {
        scan(x, 0, 0, 1);
        scan(x, img.height() - 1, 0, -1);
    }
    return faults;
}

// Face and outline are one rounded rectangle, at every corner of keys and lamps of every
// size the windows use; the cursor block at either end stays inside too.
TEST(Kelkey, NothingShowsOutsideTheOutline) {
    const QSize sizes[] = {{60, 24}, {45, 22}, {39, 22},  {20, 20},
                           {21, 21}, {45, 30}, {103, 28}, {140, 34}};
    for (const QSize size : sizes) {
        for (const bool lit : {false, true}) {
            SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()) +
                         (lit ? " lit" : " unlit"));
            Key key(size.width(), size.height(), "");
            key.k.lit = lit;
            key.k.redraw();
            const QImage& img = key.k.picture();
            EXPECT_EQ(paintedOutsideTheOutline(img), 0);
            // Each corner is rounded: its outermost pixel is left unpainted.
            const int r = size.width() - 2, b = size.height() - 2;
            for (const QPoint corner : {QPoint(0, 0), QPoint(r, 0), QPoint(0, b), QPoint(r, b)})
                EXPECT_EQ(qAlpha(img.pixel(corner)), 0) << corner.x() << ", " << corner.y();
            // The centre shows the face colour that matches the lamp state.
            EXPECT_EQ(img.pixel(size.width() / 2, size.height() / 2),
                      rgb(lit ? key.k.litcolor : key.k.offcolor));

            key.k.highlight = true;
            // Far off either end the block has no pixels on the key.
            for (const int at :
                 {0, 10, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()}) {
                SCOPED_TRACE("cursor at " + std::to_string(at));
                key.k.kursor = at;
                key.k.redraw();
                EXPECT_EQ(paintedOutsideTheOutline(key.k.picture()), 0);
            }
        }
    }
}

// The four 6 x 6 corner arcs of a key are mirror images of one another, for every kind the
// windows draw and every size they use: each corner's pixels equal the top-left corner's
// mirrored. With a cursor block the corners' shape (unpainted, outline, face) is compared,
// since the block's colour may show at one end only.
TEST(Kelkey, CornersAreMirrorImages) {
    // Each kind's setup runs on the opened key before redraw(). shapeOnly compares pixel classes
    // instead of colours.
    const struct {
        const char* kind;
        std::function<void(kelkey&)> setup;
        bool shapeOnly = false;
    } kinds[] = {
        {"key", [](kelkey&) {}},
        {"lamp lit", [](kelkey& k) { k.lit = true; }},
        {"red key lit",
         [](kelkey& k) {
             k.setcolor("red");
             k.lit = true;
         }},
        {"position key",
         [](kelkey& k) {
             k.highlight = true;
             k.offcolor = QColor(0xFF, 0xFF, 0xFF);
             k.kursor = 4;
         },
         true},
        {"position key, block at the left end",
         [](kelkey& k) {
             k.highlight = true;
             k.kursor = 0;
         },
         true},
        {"position key, block at the right end",
         [](kelkey& k) {
             k.highlight = true;
             k.lit = true;
             k.kursor = 10;
         },
         true},
    };
    // Lamps, track and record keys, transport and Locate keys, the keypad's keys, the
    // position display, and a few sizes at which the arcs have less room than they ask.
    const QSize sizes[] = {{21, 21},  {24, 20}, {52, 20}, {39, 22}, {45, 30}, {103, 28},
                           {140, 34}, {13, 13}, {9, 7},   {6, 6},   {4, 30}};
    // Pixel classes: 0 is transparent, 1 is the black outline, and 2 is any other colour.
    auto shape = [](QRgb p) { return qAlpha(p) == 0 ? 0 : p == qRgb(0, 0, 0) ? 1 : 2; };
    for (const auto& kind : kinds) {
        for (const QSize size : sizes) {
            SCOPED_TRACE(std::string(kind.kind) + " " + std::to_string(size.width()) + "x" +
                         std::to_string(size.height()));
            Key key(size.width(), size.height(), "");
            kind.setup(key.k);
            key.k.redraw();
            const QImage& img = key.k.picture();
            // The drawn area leaves the last column and row out.
            const int w = size.width() - 1, h = size.height() - 1;
            const int cw = std::min(6, (w + 1) / 2), ch = std::min(6, (h + 1) / 2);
            int faults = 0;
            for (int y = 0; y < ch; ++y) {
                for (int x = 0; x < cw; ++x) {
                    const QRgb tl = img.pixel(x, y);
                    const QPoint others[] = {
                        {w - 1 - x, y}, {x, h - 1 - y}, {w - 1 - x, h - 1 - y}};
                    for (const QPoint o : others) {
                        const QRgb p = img.pixel(o);
                        const bool same = kind.shapeOnly ? shape(p) == shape(tl) : p == tl;
                        if (!same && ++faults <= 6)
                            ADD_FAILURE() << "(" << o.x() << ", " << o.y() << ") differs from ("
                                          << x << ", " << y << ") mirrored";
                    }
                }
            }
            // Fails once per kind and size. The per-pixel messages above stop after six.
            EXPECT_EQ(faults, 0);
        }
    }
}

TEST(Kelkey, LampAndCaptionColoursFollowTheLamp) {
    Key key(60, 28, "WM");
    // The text colours are written directly and shown by the redraw that follows.
    key.k.TextLitcolor = QColor(0, 0, 0xFF);
    key.k.TextOffColor = QColor(0xFF, 0, 0xFF);
    key.k.redraw();
    EXPECT_EQ(key.px(3, 14), rgb(key.k.offcolor));
    EXPECT_TRUE(imageHas(key.k.picture(), rgb(key.k.TextOffColor)));
    EXPECT_FALSE(imageHas(key.k.picture(), rgb(key.k.TextLitcolor)));

    const int before = key.k.redrawCount();
    // setlit with a new value redraws exactly once, and the face and caption both switch to their
    // lit colours.
    key.k.setlit(true);
    EXPECT_EQ(key.k.redrawCount(), before + 1);
    EXPECT_EQ(key.px(3, 14), rgb(key.k.litcolor));
    EXPECT_TRUE(imageHas(key.k.picture(), rgb(key.k.TextLitcolor)));
    EXPECT_FALSE(imageHas(key.k.picture(), rgb(key.k.TextOffColor)));
}

TEST(Kelkey, EmptyCaptionDrawsNoText) {
    Key key(60, 28, "W");
    key.k.TextOffColor = QColor(0, 0, 0xFF);
    key.k.redraw();
    EXPECT_TRUE(imageHas(key.k.picture(), rgb(key.k.TextOffColor)));
    // Setting an empty caption redraws the key with no text in it.
    key.k.setcaption("");
    EXPECT_FALSE(imageHas(key.k.picture(), rgb(key.k.TextOffColor)));
}

TEST(Kelkey, SettersSkipWorkWhenNothingChanges) {
    Key key(60, 28, "Play");
    // "PLAY" after "Play" neither redraws nor changes the caption, so the comparison ignores
    // letter case.
    key.k.setcaption("Play");
    key.k.setcaption("PLAY");
    key.k.setlit(false);
    key.k.setkursor(0);
    key.k.settag(0);
    EXPECT_EQ(key.k.redrawCount(), 0);
    EXPECT_EQ(key.k.caption, "Play");

    key.k.setcaption("Stop");
    key.k.setkursor(3);
    // Two real changes give two redraws.
    EXPECT_EQ(key.k.redrawCount(), 2);
    EXPECT_EQ(key.k.kursor, 3);
}

TEST(Kelkey, SetcolorByName) {
    Key key(60, 28, "On");
    // Colour names match in any letter case. setcolor sets litcolor and TextLitcolor, while an
    // unlit key keeps showing its unlit colours.
    key.k.setcolor("Red");
    EXPECT_EQ(key.k.litcolor, QColor(0xFF, 0, 0));
    EXPECT_EQ(key.k.TextLitcolor, QColor(0xFF, 0xFF, 0xFF));
    // Unlit it still shows the unlit colours.
    EXPECT_EQ(key.px(3, 14), rgb(key.k.offcolor));
    EXPECT_FALSE(imageHas(key.k.picture(), qRgb(0xFF, 0xFF, 0xFF)));
    key.k.setlit(true);
    EXPECT_EQ(key.px(3, 14), qRgb(0xFF, 0, 0));
    EXPECT_TRUE(imageHas(key.k.picture(), qRgb(0xFF, 0xFF, 0xFF)));

    key.k.setcolor("LIME");
    EXPECT_EQ(key.k.litcolor, QColor(0, 0xFF, 0));
    EXPECT_EQ(key.k.TextLitcolor, QColor(0, 0, 0));

    const int before = key.k.redrawCount();
    // "blue" leaves both colours as they were but still costs one redraw.
    key.k.setcolor("blue");
    EXPECT_EQ(key.k.litcolor, QColor(0, 0xFF, 0));
    EXPECT_EQ(key.k.offcolor, QColor(0xD0, 0xD0, 0xD0));
    EXPECT_EQ(key.k.redrawCount(), before + 1);
}

TEST(Kelkey, TagsShowTransportCaptions) {
    Key on(60, 28);
    // Tag 18 gives "On" with a red, unlit lamp. Tag 19 below gives "Off" and lights the lamp.
    on.k.settag(18);
    EXPECT_EQ(on.k.caption, "On");
    EXPECT_EQ(on.k.litcolor, QColor(0xFF, 0, 0));
    EXPECT_FALSE(on.k.lit);

    Key off(60, 28);
    off.k.settag(19);
    EXPECT_EQ(off.k.caption, "Off");
    EXPECT_TRUE(off.k.lit);

    Key none(60, 28, "W");
    none.k.TextOffColor = QColor(0, 0, 0xFF);
    // Tag is written directly, and tag2caption gives tag 7 an empty caption.
    none.k.Tag = 7;
    none.k.tag2caption();
    EXPECT_EQ(none.k.caption, "");
    EXPECT_FALSE(imageHas(none.k.picture(), rgb(none.k.TextOffColor)));

    // The same tag again does nothing, even after the caption was changed.
    Key play(60, 28);
    play.k.settag(3);
    EXPECT_EQ(play.k.caption, ">");
    play.k.setcaption("x");
    const int before = play.k.redrawCount();
    // Repeating the current tag is skipped, even though the caption no longer matches it.
    play.k.settag(3);
    EXPECT_EQ(play.k.caption, "x");
    EXPECT_EQ(play.k.redrawCount(), before);

    // settagnum stores the tag and shows its number as the caption.
    play.k.settagnum(-3);
    EXPECT_EQ(play.k.Tag, -3);
    EXPECT_EQ(play.k.caption, "-3");
}

TEST(Kelkey, SetheightDoesNotDraw) {
    Key key(103, 20);
    // setheight resizes and recomputes textsize (28 gives 16, as at open) without drawing.
    key.k.setheight(28);
    EXPECT_EQ(key.k.height(), 28);
    EXPECT_EQ(key.k.textsize, 16);
    EXPECT_EQ(key.k.redrawCount(), 0);
}

TEST(Kelkey, DirectWritesShowAtTheNextPaint) {
    Key key(60, 28, "");
    key.k.lit = true;
    EXPECT_EQ(key.k.redrawCount(), 0);
    // grab() paints the widget, and that paint redraws once to pick up the directly written lit.
    const QImage shot = key.k.grab().toImage();
    EXPECT_EQ(key.k.redrawCount(), 1);
    EXPECT_EQ(shot.pixel(3, 14), rgb(key.k.litcolor));
}

TEST(Kelkey, PressesGoToThePlacingWindow) {
    Key key(60, 28);
    std::vector<std::pair<int, int>> got;
    // The callback gets widget-local coordinates, and its true result marks the press accepted.
    key.k.MouseDown = [&](int x, int y) {
        got.emplace_back(x, y);
        return true;
    };
    EXPECT_TRUE(sendPress(key.k, 7, 9));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::make_pair(7, 9));
    EXPECT_EQ(key.k.redrawCount(), 0); // the key itself does nothing on a click

    // With no callback the press stays unaccepted.
    key.k.MouseDown = nullptr;
    EXPECT_FALSE(sendPress(key.k, 7, 9));
}

// On screen a setter's redraw is copied at once, without drawing the key a second time.
TEST(Kelkey, ShownKeyCopiesEachRedrawOnce) {
    QWidget window;
    window.resize(100, 40);
    // A bare kelkey, not the Key helper, so it keeps its default lit colour.
    auto* k = new kelkey(&window);
    k->setGeometry(10, 5, 60, 28);
    k->caption = "";
    k->Event_Open();
    window.show();
    // Lets the window show before counting redraws.
    QCoreApplication::processEvents();
    const int before = k->redrawCount();
    k->setlit(true);
    EXPECT_EQ(k->redrawCount(), before + 1);
    // Window point (13,19) is key point (3,14), inside the face, and shows the default lit colour
    // straight after the single redraw.
    EXPECT_EQ(window.grab().toImage().pixel(13, 19), qRgb(0x00, 0xFF, 0x40));
}
