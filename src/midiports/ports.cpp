/*
 * Finds a port list's chosen row: the current row counts only while the box's text still equals
 * that row's item text.
 */
#include "midiports/ports.h"

#include <QComboBox>

namespace midiports {

int Ports::chosenRow(const QComboBox* combo) {
    const int i = combo->currentIndex();
    return i >= 0 && combo->currentText() == combo->itemText(i) ? i : -1;
}

} // namespace midiports
