#pragma once
// The strip chart keeps its own pixels: a repaint copies them to the screen
// instead of blackening the panels, so an expose or a restore from the
// taskbar never wipes the trace. The panels start black.
#include <QImage>
#include <QPainter>
#include <QPen>
#include <QRect>

#include "monitor/chart_step.h"

// A ChartRect (right and bottom excluded) as a QRect.
inline QRect ToQRect(const ChartRect& r) {
    return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top);
}

class CChartSurface {
public:
    // The client-area rectangle the surface covers: both panels and the
    // strip between them. Only the panels themselves are ever painted or shown.
    static QRect Area() { return ToQRect(kUpperPanel).united(ToQRect(kLowerPanel)); }
    static QRect UpperPanel() { return ToQRect(kUpperPanel); }
    static QRect LowerPanel() { return ToQRect(kLowerPanel); }

    CChartSurface();
    ~CChartSurface();
    CChartSurface(const CChartSurface&) = delete;
    CChartSurface& operator=(const CChartSurface&) = delete;

    // Paints chart steps. The surface keeps one QPainter on its pixels, with
    // its pens, brush and clip, from the first batch on: the window opens a
    // batch for every delivered batch of bytes, hundreds a second, and
    // setting up a painter cost more than the steps it drew. Drawing is
    // clipped to the two panels so a 2-pixel pen on a band edge never marks
    // the dialog around them. Only one batch may be open on a surface at a
    // time.
    class Batch {
    public:
        explicit Batch(CChartSurface& surface);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

        // Paints one step: the start-clear fill if any, the erase column,
        // the trace segment. Returns the client rectangle it may have changed
        // (empty if none), for QWidget::update(rect).
        QRect Step(const ChartStep& step);

        // Everything the batch's steps changed so far.
        QRect Dirty() const { return m_dirty; }
        // The same, panel by panel: a batch that runs off the end of the
        // upper panel onto the lower one changed two strips, not the whole
        // area between them.
        QRect DirtyUpper() const { return m_dirtyUpper; }
        QRect DirtyLower() const { return m_dirtyLower; }

    private:
        QPainter& m_painter;
        const CChartSurface& m_surface;
        QRect m_dirty;
        QRect m_dirtyUpper;
        QRect m_dirtyLower;
    };

    // One step on its own; a batch of one.
    QRect PaintStep(const ChartStep& step);

    // Copies the panels' pixels that fall inside exposed (client coordinates)
    // onto a widget's painter; meant for paintEvent.
    void PaintOnto(QPainter& painter, const QRect& exposed) const;

    // Colour of the client pixel (x, y) as 0xAARRGGBB; a point outside
    // Area() reads as 0.
    QRgb PixelAt(int x, int y) const;

    // The pixels of Area(); its top-left pixel is Area().topLeft().
    const QImage& Image() const { return m_image; }

private:
    // The kept painter, begun and set up at the first batch. QImage copies
    // an image with a painter on it in full, so a copy of Image() keeps what
    // it was given while the surface paints on.
    QPainter& BatchPainter();

    QImage m_image;
    QPen m_penTrace;
    QPen m_penErase;
    QBrush m_brushClear;
    QPainter m_painter;  // after m_image: ends before the pixels go
};
