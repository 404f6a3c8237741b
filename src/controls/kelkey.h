#pragma once
// The program's drawn key: a rounded face, lit or unlit (the key's lamp), a centred caption
// and, on request, a cursor block under one character. Every lamp and key the program draws
// itself is one of these.
//
// Use: create it as a child, set its geometry and any layout properties, then call
// Event_Open() once (text size from the height) before the placing window's own Open
// handler runs. Clicks go to the placing window through MouseDown; a control array captures
// the element's index in the hook. Setters redraw at once; properties written directly show
// at the next redraw or paint.

#include <QColor>
#include <QImage>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>

class kelkey : public QWidget {
  public:
    explicit kelkey(QWidget* parent = nullptr);
    ~kelkey() override = default;

    // Properties, public as the windows read and write them.
    QColor litcolor{0x00, 0xFF, 0x40};
    QColor offcolor{0xD0, 0xD0, 0xD0};
    bool lit = false;
    std::string caption = "Caption";
    std::string Textfont = "tahoma";
    QColor TextLitcolor{0x00, 0x00, 0x00};
    QColor TextOffColor{0x00, 0x00, 0x00};
    int32_t textsize = 12;
    bool Bold = true;
    bool underline = false;
    bool Italic = false;
    int32_t deltay = -5;
    bool highlight = false;
    int32_t kursor = 0;
    int32_t Tag = 0;

    // The design properties of a key placed in a window or panel layout: litcolor 80FF80,
    // Textfont "System", caption "Caption", bold, deltay -5, the given text size (14 or 0;
    // Event_Open replaces it), no keyboard focus.
    void layoutdesign(int32_t size);

    // The placing window's click handler: (x, y) in the key's coordinates. Without one the
    // press goes on to the parent widget.
    std::function<bool(int32_t x, int32_t y)> MouseDown;

    virtual void Event_Paint();
    virtual void Event_Open();
    virtual void redraw();
    virtual void setcaption(const std::string& text);
    virtual void setlit(bool on);
    virtual void setcolor(const std::string& name);
    virtual void setkursor(int32_t index);
    virtual void setheight(int32_t h);
    virtual void tag2caption();
    virtual void settag(int32_t code);
    virtual void settagnum(int32_t n);

    // The picture of the last redraw (logical size Width x Height), and how many redraws
    // there have been; for tests and renders.
    const QImage& picture() const { return picture_; }
    int redrawCount() const { return redraws_; }

    // Caption font as the redraw uses it.
    QFont captionfont() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

  private:
    QImage picture_;
    int redraws_ = 0;
    bool painting_ = false; // inside paintEvent: the caller copies the picture itself
    bool fresh_ = false;    // the picture was just drawn; the paint only copies it
};
