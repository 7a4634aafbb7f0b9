#pragma once
// A group box drawn once and then copied.
//
// The window's group boxes frame the chart panels and every reading, so each
// screen update of a reading or of the trace repaints a piece of one. The
// style draws a group box from scratch every time: it loads its frame pixmap
// (a resource lookup with a time-zone check), stretches it over the whole
// box, lays out the title. Here the box is drawn by the same style call into
// a transparent image, kept while its size, title, palette, font, state and
// pixel ratio stay the same, and a repaint copies the part it needs. Where
// the style leaves the inside of the box clear, a repaint there (a trace
// column, a reading's field) draws nothing.
// The class adds no meta-object of its own: to the rest of the program it is
// a QGroupBox.
#include <QGroupBox>
#include <QImage>
#include <QPalette>
#include <QStyle>

class QStyleOptionGroupBox;

class CStillGroupBox : public QGroupBox {
  public:
    using QGroupBox::QGroupBox;

    // How often the box was drawn by the style, and how often a repaint
    // reached beyond the box's even middle (tests).
    int Renders() const { return m_nRenders; }
    int Copies() const { return m_nCopies; }

    // The part of the box, in its own coordinates, where the picture is one
    // even shade; empty before the first paint.
    QRect UniformMiddle() const { return m_middle; }

  protected:
    void paintEvent(QPaintEvent* e) override;

  private:
    // Everything of the style's input that can change the picture.
    struct Key {
        QSize size;
        qreal ratio = 0;
        QString title;
        Qt::Alignment alignment;
        int features = 0;
        int lineWidth = 0;
        QStyle::SubControls subControls;
        QStyle::SubControls activeSubControls;
        QStyle::State state;
        qint64 palette = 0;
        QFont font;
        QStyle* style = nullptr;
        bool operator==(const Key&) const = default;
    };

    void Render(const Key& key, const QStyleOptionGroupBox& option);

    Key m_key;
    QImage m_image;
    QRect m_middle;
    QRgb m_middleColour = 0;
    int m_nRenders = 0;
    int m_nCopies = 0;
};
