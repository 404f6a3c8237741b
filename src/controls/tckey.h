#pragma once
// The position display: a key showing a tape position as timecode text, with a small model
// of a 9-pin tape machine's transport and status beside it. 9-pin message arrays come in as
// bytes (byte 0 CMD-1 with the data count in its low nibble, byte 1 CMD-2, then data);
// replies go out as byte strings, one char per byte. Arrays shorter than what an operation
// reads are used as far as they go; nothing is read or written outside them.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "controls/kelkey.h"

class tckey : public kelkey {
  public:
    explicit tckey(QWidget* parent = nullptr);

    int32_t tcstd = 0; // 0: 25 frames a second, 1: 30
    double frames = 0; // position in frames from 00:00:00:00, never wrapped
    int32_t speed = 0; // hundredths of a frame per adjpoz step
    int32_t tally = 0; // transport state as a transport code
    bool record = false;
    bool tallychange = true;  // set when the tally changes; cleared by the user of it
    bool statuschange = true; // set when new status data arrive; cleared by the user of it
    std::array<uint8_t, 16> statusarray{};
    std::string statstr = "\"\"";
    bool cued = false;

    // Frame model.
    virtual void setframes(double f);
    virtual void update();
    virtual void setstd(int32_t std);
    virtual void inc();
    virtual void dec();
    virtual void setpoz(const std::string& text);
    virtual void adjpoz();
    virtual void init();

    // Transport and status model.
    virtual void cmdin(int32_t code);
    virtual void settally(int32_t code);
    virtual void parsepoztally(std::span<const uint8_t> msg);
    virtual void parsestatus(std::span<const uint8_t> msg);
    virtual std::string buildpoztally(uint8_t request);
    virtual std::string buildstatustally(uint8_t request);
    virtual void updstatusarray();
    virtual void rec2status(std::span<const uint8_t> bytes);
    virtual void s9in2x(std::span<const uint8_t> msg);
    virtual void setrecord(bool on);
};
