#pragma once
// One byte as a row of eight lamps in a titled frame, lamp 0 (bit 0) leftmost; the title
// ends in the byte in hex. While mousenab is set a click on a lamp flips its bit. Every
// byte shown, from a click, from code or from testout, is reported through action.
//
// Use: create it, set its geometry (the width decides the lamp size), call Event_Open(),
// then setcaption().

#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <string>

class QGroupBox;
class kelkey;

class led8h : public QWidget {
  public:
    explicit led8h(QWidget* parent = nullptr);

    std::string caption; // title prefix; setcaption appends " = $"
    uint8_t databyte = 0;
    bool mousenab = true;

    QGroupBox* gb = nullptr;
    std::array<kelkey*, 8> bit{};

    // Raised by every display with the byte shown.
    std::function<void(uint8_t value)> action;

    bool bit_MouseDown(int32_t index, int32_t x, int32_t y);
    // Sizes the lamps, the row and its frame from the row's width.
    void Event_Open();
    void display(uint8_t v);
    void setcaption(const std::string& t);
    bool testout();
};
