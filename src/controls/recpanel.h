#pragma once
// The track-arm panel: the arm bitmap (record-select bits in byte 0, then one bit a track)
// shown and edited on 24 track keys, a row of seven record-select keys and a row with
// Arm All, Edit Off and Edit On. The keys are laid out in rows of eight from the panel's
// own size; the two optional rows can be hidden. Beside the clicks, the bitmap travels in
// the 9-pin record command and record tally and in their MIDI Machine Control forms.
//
// Use: create it, set its geometry and showarec / showonoff, then call Event_Open(), which
// lays the keys out (and clears the bitmap) before the panel is first shown.

#include <QWidget>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/memoryblock.h"

class kelkey;

class recpanel : public QWidget {
  public:
    explicit recpanel(QWidget* parent = nullptr);

    static constexpr int designWidth = 352;
    static constexpr int designHeight = 133;
    static constexpr std::size_t bitmapBytes = 10;

    int32_t bank1 = 0; // track key i stands for track i + bank1 + 1, bit i + bank1 + 8
    std::array<uint8_t, bitmapBytes> reccmd{}; // the arm bitmap, bits 0..79
    bool newcmd = false;   // a local change not yet sent; tallies are ignored meanwhile
    bool showarec = true;  // the record-select row is shown
    bool showonoff = true; // the Arm All / Edit Off / Edit On row is shown
    bool tarmf = false;    // a record-select key was clicked
    bool editonf = false;  // Edit On was clicked
    bool editofff = false; // Edit Off was clicked
    std::array<uint8_t, 12> midicmd{};
    int32_t trackwidth = 48;
    std::optional<platform::MemoryBlock> midimb; // the last MIDI form built

    std::array<kelkey*, 24> kelk{}; // track keys
    std::array<kelkey*, 7> areck{}; // "A1" "A2" "A3" "A4" "V" "A" "I"
    kelkey* ArmAll = nullptr;
    kelkey* Editoff = nullptr;
    kelkey* editon = nullptr;

    // Click handlers: the pressed element's index and the click position.
    bool kelk_MouseDown(int32_t index, int32_t x, int32_t y);
    bool areck_MouseDown(int32_t index, int32_t x, int32_t y);
    bool ArmAll_MouseDown(int32_t x, int32_t y);
    bool Editoff_MouseDown(int32_t x, int32_t y);
    bool editon_MouseDown(int32_t x, int32_t y);

    void Event_Open();
    // Places, captions and colours every key from the panel's size; clears bytes 0..8.
    void alignsize();

    // 9-pin forms. A received message is a 9-pin message array: CMD-1 with the data count
    // in its low nibble, CMD-2, then the data. Counts, start indexes and message lengths
    // beyond the bitmap or the message use only the bytes that are there.
    void setreccmd(std::span<const uint8_t> bits, int32_t n);
    std::string buildcmd();
    void parsereccmd(std::span<const uint8_t> msg);
    void updrectally();
    void parserectally(std::span<const uint8_t> msg);
    std::string buildrectally(uint8_t q);

    void setwidth(int32_t w);
    void setheight(int32_t h);
    void setwh(int32_t w, int32_t h);

    // MIDI Machine Control forms of bytes 0..8 of the bitmap, kept in midimb as well.
    // Command: the Track Record Ready field in a WRITE command,
    //   F0 7F id 06 40 0C 4F 0A <10 bitmap bytes> F7 (19 bytes, bitmap at 8..17).
    // Tally: the Track Record Ready field in a response,
    //   F0 7F id 07 4F 0A <10 bitmap bytes> F7 (17 bytes, bitmap at 6..15).
    platform::MemoryBlock buildmidicmd();
    platform::MemoryBlock buildmiditally();

  private:
    // Bytes 0..8 as the 9-pin message array that midisr::p2midi reads.
    platform::MemoryBlock armsource() const;
    bool bitset(int32_t n) const;
};
