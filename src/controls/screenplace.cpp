/*
 * Keeps a top-level window visible. The target screen is the one its frame overlaps most, or, when
 * none overlaps, the nearest by squared distance; the position is then clamped into that screen's
 * available geometry. The frame comes from the window itself once the window manager has drawn it.
 * Until then, it comes from any other shown top-level window.
 */
#include "controls/screenplace.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cstdint>
#include <limits>

namespace controls {
namespace {

int64_t overlap(const QRect& a, const QRect& b) {
    const QRect i = a.intersected(b);
    // The area is taken in 64 bits, so large rectangles cannot overflow.
    return i.isEmpty() ? 0 : int64_t{i.width()} * i.height();
}

// Squared distance between two rectangles that do not meet.
int64_t gap(const QRect& a, const QRect& b) {
    // QRect right() and bottom() are the last pixels inside. An axis on which the rectangles
    // overlap adds nothing to the distance.
    const int64_t dx =
        std::max<int64_t>({0, int64_t{b.left()} - a.right(), int64_t{a.left()} - b.right()});
    const int64_t dy =
        std::max<int64_t>({0, int64_t{b.top()} - a.bottom(), int64_t{a.top()} - b.bottom()});
    return dx * dx + dy * dy;
}

// The start of a span of `length` moved into [lo, lo + room), its start kept inside.
int into(int start, int length, int lo, int room) {
    // min first, then max: a span longer than the room starts at lo. Example lo = 0, room = 1920,
    // length = 800, start = 1500 gives min(1500, 1120) = 1120.
    return std::max(lo, std::min(start, lo + room - length));
}

} // namespace

QPoint ontoNearestScreen(const QPoint& at, const QSize& client, const QMargins& frame,
                         const QList<QRect>& screens) {
    // at is the frame's top-left corner, so the outer rectangle is the client size grown by the
    // frame.
    const QRect outer(at, client.grownBy(frame));
    const QRect* best = nullptr;
    // Starting from 0 means only a screen with positive overlap can win; a tie keeps the earlier
    // screen.
    int64_t most = 0;
    for (const QRect& s : screens) {
        const int64_t o = overlap(outer, s);
        if (o > most) {
            most = o;
            best = &s;
        }
    }
    if (!best) {
        int64_t nearest = std::numeric_limits<int64_t>::max();
        for (const QRect& s : screens) {
            // An empty geometry is never chosen as the nearest screen.
            if (s.isEmpty()) continue;
            const int64_t d = gap(outer, s);
            if (d < nearest) {
                nearest = d;
                best = &s;
            }
        }
    }
    // Reached with no screens, or only empty ones.
    if (!best) return at;
    return {into(outer.x(), outer.width(), best->x(), best->width()),
            into(outer.y(), outer.height(), best->y(), best->height())};
}

QMargins ownFrame(const QWidget& window) {
    const QWindow* handle = window.windowHandle();
    // A hidden window, or one without a native handle, reports no frame.
    return window.isVisible() && handle ? handle->frameMargins() : QMargins();
}

QMargins windowFrame(const QWidget& window) {
    if (const QMargins own = ownFrame(window); !own.isNull()) return own;
    // The first other top-level window with a known frame stands in.
    for (const QWidget* other : QApplication::topLevelWidgets())
        if (other != &window)
            if (const QMargins frame = ownFrame(*other); !frame.isNull()) return frame;
    return {};
}

void moveOntoNearestScreen(QWidget& window, const QPoint& at, const QMargins& frame) {
    QList<QRect> screens;
    for (const QScreen* s : QGuiApplication::screens())
        screens.append(s->availableGeometry());
    // A window's position is its frame's.
    const QPoint to = ontoNearestScreen(at, window.size(), frame, screens);
    // An unchanged position causes no move.
    if (to != window.pos()) window.move(to);
}

} // namespace controls
