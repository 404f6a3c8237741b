// Operating mode and description list. Placeholder bodies: the mode logic and the
// description are filled in with the mode radios' behaviour.

#include "mainwindow/mainwin.h"

namespace mainwindow {

void main::Mode_Action(Mode_t& element) {
    umode = element.Index;
    mode2config();
}

void main::rs422dir_action1() { mode2config(); }

void main::mode2config() { upddesc(); }

void main::upddesc() {}

} // namespace mainwindow
