#pragma once
// Fonts of the drawn controls. The layouts name "tahoma" and "System"; both map to DejaVu
// Sans when it is installed, else to the application's default family. Sizes are pixels,
// so a key draws the same on every screen; size 0 is the system size.

#include <QFont>
#include <string>

namespace controls {

QString fontfamily(const std::string& name);
QFont controlfont(const std::string& name, int size, bool bold = false, bool underline = false,
                  bool italic = false);

} // namespace controls
