#pragma once
// A configuration entry as a titled drop-down list. Every change of the chosen row, by the
// user or by code (QComboBox raises currentIndexChanged for both), writes the entry to the
// box with midisr::setconfig and then raises action1. A wheel over the closed list changes
// nothing: a row is chosen from the open list, or set by code.

#include <QWidget>
#include <cstdint>
#include <functional>

class QComboBox;
class QGroupBox;

class mselect : public QWidget {
  public:
    explicit mselect(QWidget* parent = nullptr);

    uint8_t Type = 5;   // configuration block: 5, 6 or 12
    uint8_t offset = 0; // the entry's byte offset in its block

    QGroupBox* GB1 = nullptr; // its title names the entry
    QComboBox* Cb1 = nullptr; // row n stands for option value n

    // Raised after every change, once the write has been issued.
    std::function<void()> action1;

    void Cb1_Change();
    void Event_Open();
    void setwidth(int32_t w);
    void setenabled(bool e);

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override;
};
