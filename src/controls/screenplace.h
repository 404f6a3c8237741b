#pragma once
// Keeping a window where it can be seen: a stored place may lie on a monitor that has gone
// since, or be one no screen ever had.

#include <QList>
#include <QPoint>
#include <QRect>

class QWidget;

namespace controls {

// Top-left corner for a window whose frame is `frame`, on the screen (of the available
// geometries `screens`) that holds most of it, or the nearest one when none holds any of it;
// moved only as far as needed for the whole frame to lie on that screen, and where it is
// larger than the screen, its top-left corner (with the title bar) stays on it. Without
// screens, the frame's own corner.
QPoint ontoNearestScreen(const QRect& frame, const QList<QRect>& screens);

// Moves a top-level window onto the nearest screen's available geometry as above.
void moveOntoNearestScreen(QWidget& window);

} // namespace controls
