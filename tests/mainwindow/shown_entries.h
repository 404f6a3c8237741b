#pragma once
// Every configuration entry the main window shows, with a value of its own for each (within
// its selector's rows), so an entry wired to the wrong selector shows in a test.

#include <vector>

#include "mainwindow/mainwin.h"

namespace mainwintest {

struct ShownEntry {
    mselect* mainwindow::main::*selector;
    int block; // 5, 6 or 12
    int entry;
    int value;
};

// The direction is "Output", so a read that finds it shown already runs no mode logic.
inline const std::vector<ShownEntry>& distinctConfiguration() {
    using M = mainwindow::main;
    static const std::vector<ShownEntry> entries = {
        {&M::reference, 5, 0, 2}, {&M::tcsource, 5, 1, 3},  {&M::tcgstd, 5, 2, 1},
        {&M::devid, 5, 3, 9},     {&M::connector, 5, 4, 2}, {&M::mmididrv, 5, 6, 1},
        {&M::vidrate1, 5, 7, 5},  {&M::stopcmd, 6, 3, 1},   {&M::ireclen, 6, 5, 7},
        {&M::rs422dir, 6, 10, 0}, {&M::ireccmd, 6, 20, 2},  {&M::miditc, 12, 1, 1},
        {&M::onpoz, 12, 2, 3},    {&M::tallyrq, 12, 3, 2},  {&M::rxlocate, 12, 4, 1},
        {&M::mreccmd, 12, 5, 2},  {&M::midiid, 12, 6, 17}, // "7F-All"
    };
    return entries;
}

// The window's mirror of block 5, 6 or 12.
inline quorel::ConfigMirror& mirrorOf(mainwindow::main& w, int block) {
    return block == 5 ? w.Uconfig() : block == 6 ? w.iconfig() : w.mconfig();
}

} // namespace mainwintest
