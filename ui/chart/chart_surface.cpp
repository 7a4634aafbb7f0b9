#include "chart_surface.h"

#include <QPainter>
#include <QRegion>
#include <algorithm>

namespace {

QColor ToQColor(uint32_t rgb) { return QColor::fromRgb(static_cast<QRgb>(rgb)); }

// A line of pen width w may touch pixels up to w away from its ideal end
// points; the rectangle errs on the large side and is trimmed to the panels.
QRect LineBounds(ChartPoint from, ChartPoint to, int w) {
    const int left = std::min(from.x, to.x) - w;
    const int top = std::min(from.y, to.y) - w;
    const int right = std::max(from.x, to.x) + w;
    const int bottom = std::max(from.y, to.y) + w;
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

}  // namespace

CChartSurface::CChartSurface()
    : m_image(Area().size(), QImage::Format_RGB32),
      m_penTrace(ToQColor(kTraceRgb), kChartPenWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin),
      // The erase pen's square caps reach one pixel past the band at both
      // ends: a 2-pixel trace on the band top or bottom (heights of 180 and
      // more, or 0) touches the row beyond it too, and with flat caps those
      // rows would keep the old sweeps' green for ever.
      m_penErase(ToQColor(kEraseRgb), kChartPenWidth, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin),
      m_brushClear(ToQColor(kClearRgb)) {
    m_image.fill(Qt::black);
}

CChartSurface::~CChartSurface() {
    if (m_painter.isActive()) m_painter.end();
}

QPainter& CChartSurface::BatchPainter() {
    if (m_painter.isActive()) return m_painter;
    m_painter.begin(&m_image);
    // Steps are given in client coordinates.
    m_painter.translate(-Area().topLeft());
    m_painter.setClipRegion(QRegion(UpperPanel()).united(LowerPanel()));
    m_painter.setRenderHint(QPainter::Antialiasing, false);
    return m_painter;
}

CChartSurface::Batch::Batch(CChartSurface& surface)
    : m_painter(surface.BatchPainter()), m_surface(surface) {}

CChartSurface::Batch::~Batch() = default;

QRect CChartSurface::Batch::Step(const ChartStep& step) {
    QRect changed;
    if (step.clear) {
        // Widened by the row above and the row below: like the erase column,
        // the fill must reach every row an old 2-pixel trace on a band edge
        // can have touched.
        const QRect fill = ToQRect(*step.clear).adjusted(0, -1, 0, 1);
        m_painter.fillRect(fill, m_surface.m_brushClear);
        changed = changed.united(fill);
    }
    if (step.eraseFrom.x == step.eraseTo.x) {
        // The erase column is always upright; a 2-pixel square-capped line
        // from (x, top) to (x, bottom) covers columns x-1 and x, rows top-1
        // to bottom, which a fill does without the stroker.
        static_assert(kChartPenWidth == 2, "the fill stands for a 2-pixel pen");
        const int top = std::min(step.eraseFrom.y, step.eraseTo.y);
        const int bottom = std::max(step.eraseFrom.y, step.eraseTo.y);
        m_painter.fillRect(QRect(step.eraseFrom.x - 1, top - 1, 2, bottom - top + 2),
                           m_surface.m_penErase.color());
    } else {
        m_painter.setPen(m_surface.m_penErase);
        m_painter.drawLine(QPoint(step.eraseFrom.x, step.eraseFrom.y),
                            QPoint(step.eraseTo.x, step.eraseTo.y));
    }
    changed = changed.united(LineBounds(step.eraseFrom, step.eraseTo, kChartPenWidth));

    // Flat caps end the trace at its ideal end points, so the end point
    // itself stays unpainted, as LineTo leaves it.
    m_painter.setPen(m_surface.m_penTrace);
    m_painter.drawLine(QPoint(step.traceFrom.x, step.traceFrom.y),
                        QPoint(step.traceTo.x, step.traceTo.y));
    changed = changed.united(LineBounds(step.traceFrom, step.traceTo, kChartPenWidth));

    const QRect upper = changed.intersected(UpperPanel());
    const QRect lower = changed.intersected(LowerPanel());
    m_dirtyUpper = m_dirtyUpper.united(upper);
    m_dirtyLower = m_dirtyLower.united(lower);
    changed = upper.united(lower);
    m_dirty = m_dirty.united(changed);
    return changed;
}

QRect CChartSurface::PaintStep(const ChartStep& step) {
    Batch batch(*this);
    return batch.Step(step);
}

void CChartSurface::PaintOnto(QPainter& painter, const QRect& exposed) const {
    const QPoint origin = Area().topLeft();
    for (const QRect& panel : {UpperPanel(), LowerPanel()}) {
        const QRect target = panel.intersected(exposed);
        if (target.isEmpty()) continue;
        painter.drawImage(target, m_image, target.translated(-origin));
    }
}

QRgb CChartSurface::PixelAt(int x, int y) const {
    const QPoint p = QPoint(x, y) - Area().topLeft();
    if (!m_image.rect().contains(p)) return 0;
    return m_image.pixel(p);
}
