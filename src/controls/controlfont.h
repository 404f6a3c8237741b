#pragma once
// Fonts of the drawn controls. The layouts name "tahoma" and "System"; both map to DejaVu
// Sans (semi-condensed) when it is installed, else to the application's default family. Sizes are
// pixels, so a key draws the same on every screen; size 0 is the system size.

#include <QFont>
#include <string>

namespace controls {

QString fontfamily(const std::string& name);
QFont controlfont(const std::string& name, int size, bool bold = false, bool underline = false,
                  bool italic = false);

// Group boxes with the title on the frame's top line, so controls laid out from 15 pixels
// down sit inside the frame as the layouts expect.
QString groupboxstyle();

} // namespace controls
