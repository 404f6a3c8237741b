#pragma once
// The program's one menu bar, as a description every window builds its Qt bar from.

#include "platform/menudescription.h"

namespace quorel {

// Made on the first call and kept for the whole run; later calls return the same object.
const platform::MenuBarSpec& quorelMenu();

} // namespace quorel
