#include "still_group_box.h"

#include <QPaintEvent>
#include <QPainter>
#include <QStyleOptionGroupBox>
#include <cmath>

namespace {

bool UniformRow(const QImage& image, QRgb colour, int y, int left, int right) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = left; x <= right; ++x)
        if (line[x] != colour) return false;
    return true;
}

bool UniformColumn(const QImage& image, QRgb colour, int x, int top, int bottom) {
    for (int y = top; y <= bottom; ++y)
        if (reinterpret_cast<const QRgb*>(image.constScanLine(y))[x] != colour) return false;
    return true;
}

// The largest rectangle about the middle that is all of one colour, found by
// moving each edge inwards past whatever the style drew there (frame,
// title); kept only when everything inside is that colour too. In image
// pixels.
QRect UniformMiddleOf(const QImage& image, QRgb colour) {
    int left = 0, top = 0, right = image.width() - 1, bottom = image.height() - 1;
    for (bool moved = true; moved && left <= right && top <= bottom;) {
        moved = false;
        if (!UniformRow(image, colour, top, left, right)) ++top, moved = true;
        if (top <= bottom && !UniformRow(image, colour, bottom, left, right)) --bottom, moved = true;
        if (top <= bottom && !UniformColumn(image, colour, left, top, bottom)) ++left, moved = true;
        if (top <= bottom && left <= right && !UniformColumn(image, colour, right, top, bottom))
            --right, moved = true;
    }
    if (left > right || top > bottom) return {};
    for (int y = top; y <= bottom; ++y)
        if (!UniformRow(image, colour, y, left, right)) return {};
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

}  // namespace

void CStillGroupBox::Render(const Key& key, const QStyleOptionGroupBox& option) {
    const qreal ratio = key.ratio;
    m_image = QImage(key.size * ratio, QImage::Format_ARGB32_Premultiplied);
    m_image.setDevicePixelRatio(ratio);
    m_image.fill(Qt::transparent);
    QPainter painter(&m_image);
    // What QPainter takes from a widget it begins on.
    painter.setFont(font());
    painter.setPen(palette().color(foregroundRole()));
    painter.setBrush(palette().brush(backgroundRole()));
    painter.setLayoutDirection(layoutDirection());
    style()->drawComplexControl(QStyle::CC_GroupBox, &option, &painter, this);
    painter.end();
    // The style shades the inside of a box evenly, or leaves it clear.
    m_middleColour = m_image.isNull() ? 0 : m_image.pixel(m_image.width() / 2, m_image.height() / 2);
    const QRect clear = m_image.isNull() ? QRect() : UniformMiddleOf(m_image, m_middleColour);
    // In widget pixels, whole ones only.
    m_middle = clear.isEmpty() ? QRect()
                              : QRect(QPoint(static_cast<int>(std::ceil(clear.left() / ratio)),
                                             static_cast<int>(std::ceil(clear.top() / ratio))),
                                      QPoint(static_cast<int>(std::floor((clear.right() + 1) / ratio)) - 1,
                                             static_cast<int>(std::floor((clear.bottom() + 1) / ratio)) - 1));
    m_key = key;
    ++m_nRenders;
}

void CStillGroupBox::paintEvent(QPaintEvent* e) {
    QStyleOptionGroupBox option;
    initStyleOption(&option);
    const qreal ratio = devicePixelRatioF();
    const Key key{size(),
                  ratio,
                  option.text,
                  option.textAlignment,
                  static_cast<int>(option.features),
                  option.lineWidth,
                  option.subControls,
                  option.activeSubControls,
                  option.state,
                  palette().cacheKey(),
                  font(),
                  style()};
    if (m_image.isNull() || !(key == m_key)) Render(key, option);
    // Where the middle is clear there is nothing to draw. A shaded middle is
    // copied like the rest: a translucent fill as tall as a trace column
    // would be split over Qt's thread pool, and waking it costs more than
    // the copy.
    const QRegion needed =
        qAlpha(m_middleColour) == 0 ? e->region().subtracted(m_middle) : e->region();
    if (needed.isEmpty()) return;
    if (!needed.subtracted(m_middle).isEmpty()) ++m_nCopies;
    QPainter painter(this);
    for (const QRect& r : needed)
        painter.drawImage(r, m_image, QRectF(QPointF(r.topLeft()) * ratio, QSizeF(r.size()) * ratio));
}
