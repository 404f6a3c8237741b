// Firmware download keys. Placeholder bodies until the download controls are wired.

#include "mainwindow/mainwin.h"

namespace mainwindow {

void main::Download_Action() {}

void main::Firmware_Action() {}

void main::KReset_Action() {}

} // namespace mainwindow
