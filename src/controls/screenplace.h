#pragma once
// Keeping a window where it can be seen: a stored place may lie on a monitor that has gone
// since, or be one no screen ever had.

#include <QList>
#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

namespace controls {

// Where to move a window (its frame's top-left corner, as QWidget::move takes it) that stands
// at `at` with a client area of `client` and a window-manager frame of `frame` around that
// (the title bar included), so that the whole frame shows: on the screen (of the available
// geometries `screens`) that holds most of the frame, or the nearest one when none holds any of
// it, moved only as far as needed; where it is larger than the screen, its top-left corner
// (with the title bar) stays on it. Without screens, `at`.
QPoint ontoNearestScreen(const QPoint& at, const QSize& client, const QMargins& frame,
                         const QList<QRect>& screens);

// The frame the window manager has drawn around a shown top-level window; none while it has
// not framed it yet (Qt learns the frame only then), or where nothing frames windows.
QMargins ownFrame(const QWidget& window);
// The frame to reckon with for a window about to be shown or just shown: its own once known;
// before that Qt cannot tell it, and the frame of another shown window of the program stands
// in, since the same window manager draws it; none without either.
QMargins windowFrame(const QWidget& window);

// Moves a top-level window that was to stand at `at` onto the nearest screen's available
// geometry as above, taking `frame` for its frame.
void moveOntoNearestScreen(QWidget& window, const QPoint& at, const QMargins& frame);

} // namespace controls
